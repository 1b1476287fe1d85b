// The plugins that need the display: dialog, opener, process, window and
// event, in their Linux forms.
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/host.hpp"
#include "lib/args.hpp"
#include "lib/fs_scope.hpp"
#include "lib/opener_policy.hpp"

namespace larko {

using json = nlohmann::json;

namespace {

// Answers the page's requests for file choosers, message boxes, opening links and files, clipboard
// reads, window control, events and restart, using GTK, GIO and WebKit. Each invoke function
// returns false for a command it does not know and true once it has replied or taken charge of
// replying. Quick commands reply before returning, while dialogs and clipboard reads keep the
// request or its reply on the heap until a GTK callback answers and frees it. Paths picked in a
// chooser are added to the file scope before the page learns them. The argument list stored here
// must be saved at startup for restart to reuse it.
std::vector<std::string> g_argv;

// The call's options: flat, or nested under "options" as older callers send them.
const json& options_of(const Request& req) {
  // Static because a reference is returned; the other results point into the request's payload and
  // last only as long as that does.
  static const json empty = json::object();
  if (req.payload.is_bytes || !req.payload.value) return empty;
  const json& v = *req.payload.value;
  if (!v.is_object()) return empty;
  // A nested "options" counts only when it is an object. With {"options": 3, "title": "x"} the
  // outer object is used and the title is still found.
  auto it = v.find("options");
  if (it != v.end() && it->is_object()) return *it;
  return v;
}

// A missing key and a value of another type both give an empty string, which callers read as "not
// set"; {"title": 5} therefore leaves the default title.
std::string opt_string(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Only a JSON true counts. The number 1 and the text "true" give false.
bool opt_bool(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// Malformed filter entries are skipped one by one instead of failing the dialog. An extension is
// given without its dot: "md" becomes the pattern "*.md".
void add_filters(GtkFileChooser* fc, const json& o) {
  auto it = o.find("filters");
  if (it == o.end() || !it->is_array()) return;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, opt_string(f, "name").c_str());
    auto ex = f.find("extensions");
    if (ex != f.end() && ex->is_array())
      for (const auto& e : *ex)
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
    // The chooser takes over the new filter's floating reference, so nothing is released here.
    gtk_file_chooser_add_filter(fc, filter);
  }
}

// The user's choice is what widens the file scope. Call this before replying, since the page may
// use the path as soon as it gets it. Without a registered scope nothing is granted, but the path
// is still returned.
void allow_picked(const std::string& path, bool directory) {
  if (auto scope = host().app->get<FsScope>()) {
    if (directory) scope->allow_directory(path);
    else scope->allow_file(path);
  }
}

// Carries the request and the chooser's mode from showing the dialog to its response. It is
// allocated with new and belongs to chooser_response, which deletes it.
struct ChooserCtx {
  Request req;
  bool save = false, directory = false, multiple = false;
};

// Turns the user's answer into the reply: null when cancelled, an array for a multiple open,
// otherwise one path as a string. It frees both the context and the dialog at its end, so it must
// run only once per dialog.
void chooser_response(GtkNativeDialog* d, gint response, gpointer p) {
  auto* c = static_cast<ChooserCtx*>(p);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
  if (response != GTK_RESPONSE_ACCEPT) {
    c->req.reply(Outcome::success_null());
  } else if (c->multiple && !c->save) {
    json out = json::array();
    // Both the list and its strings belong to the caller and are freed together below. The result
    // is an array even for one file, such as ["/docs/a.md"].
    GSList* files = gtk_file_chooser_get_filenames(fc);
    for (GSList* l = files; l; l = l->next) {
      std::string p = static_cast<char*>(l->data);
      allow_picked(p, c->directory);
      out.push_back(p);
    }
    g_slist_free_full(files, g_free);
    c->req.reply(Outcome::success(out));
  } else {
    char* name = gtk_file_chooser_get_filename(fc);
    // GTK gives no name when the selection has no local path; the page then sees the same null as
    // for a cancelled dialog.
    if (!name) {
      c->req.reply(Outcome::success_null());
    } else {
      std::string p = name;
      g_free(name);
      allow_picked(p, c->directory);
      c->req.reply(Outcome::success(json(p)));
    }
  }
  delete c;
  // Drops the reference that gtk_file_chooser_native_new handed to the caller; a native dialog is
  // not destroyed by closing it.
  g_object_unref(d);
}

// Test hook, only while an end-to-end script drives the program
// (LARKO_E2E_SCRIPT): LARKO_E2E_SAVE_AS names the file a save dialog is
// answered with. The shown chooser is filled with it and accepted, as a user
// typing the name and pressing Enter would; the answer takes the usual path.
void answer_save_for_test(GtkFileChooserNative* d, ChooserCtx* c) {
  const char* script = g_getenv("LARKO_E2E_SCRIPT");
  const char* target = g_getenv("LARKO_E2E_SAVE_AS");
  // Both variables must be set and the target must be an absolute path; otherwise the dialog is
  // left to the user.
  if (!script || !*script || !target || *target != '/') return;
  struct Answer {
    GtkFileChooserNative* d;
    ChooserCtx* c;
    std::string target;
    int tries = 0;
  };
  g_timeout_add(
      100,
      [](gpointer p) -> gboolean {
        auto* a = static_cast<Answer*>(p);
        GtkFileChooser* fc = GTK_FILE_CHOOSER(a->d);
        // The folder is set on the first tick only, while the name is entered again on each tick
        // until the chooser reports the full path.
        if (a->tries++ == 0) {
          gchar* dir = g_path_get_dirname(a->target.c_str());
          gtk_file_chooser_set_current_folder(fc, dir);
          g_free(dir);
        }
        // Typed as a user types a whole path into the name field.
        gtk_file_chooser_set_current_name(fc, a->target.c_str());
        // The chooser enters the folder in its own time; accept once it
        // names the file (or after 10 s, with whatever it names).
        gchar* now = gtk_file_chooser_get_filename(fc);
        bool there = now && a->target == now;
        g_free(now);
        // The counter was already raised above, so the 100th tick sees 100 and stops waiting: 100
        // ticks of 100 ms make the 10 s limit.
        if (!there && a->tries < 100) return G_SOURCE_CONTINUE;
        // Hiding a native dialog emits no response signal, so the handler is called directly. It
        // frees the dialog and the context, and only the Answer remains to be deleted here.
        gtk_native_dialog_hide(GTK_NATIVE_DIALOG(a->d));
        chooser_response(GTK_NATIVE_DIALOG(a->d), GTK_RESPONSE_ACCEPT, a->c);
        delete a;
        return G_SOURCE_REMOVE;
      },
      new Answer{d, c, target});
}

bool dialog_invoke(App&, Request& req) {
  const json& o = options_of(req);
  if (req.cmd == "open" || req.cmd == "save") {
    // The request moves into the context because the reply comes after this function has returned.
    // From here on the command is read through c->req.
    auto* c = new ChooserCtx{std::move(req)};
    c->save = c->req.cmd == "save";
    // Saving ignores "directory", and "multiple" has effect only for opening, both here in the
    // chooser and in the shape of the reply.
    c->directory = !c->save && opt_bool(o, "directory");
    c->multiple = opt_bool(o, "multiple");
    std::string title = opt_string(o, "title");
    GtkFileChooserAction action = c->save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : c->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                 : GTK_FILE_CHOOSER_ACTION_OPEN;
    // The two null labels leave the accept and cancel buttons with GTK's default texts.
    GtkFileChooserNative* d = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), host().window, action,
                                                          nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_select_multiple(fc, c->multiple && !c->save);
    if (c->save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    std::string def = opt_string(o, "defaultPath");
    if (!def.empty()) {
      // For a save, "/docs/a.md" opens the folder /docs with "a.md" filled in, unless that path is
      // itself a folder, which is then simply entered. A relative "a.md" only fills in the name
      // when saving and is ignored when opening.
      if (def[0] == '/') {
        if (g_file_test(def.c_str(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(fc, def.c_str());
        else if (c->save) {
          gchar* dir = g_path_get_dirname(def.c_str());
          gchar* base = g_path_get_basename(def.c_str());
          gtk_file_chooser_set_current_folder(fc, dir);
          gtk_file_chooser_set_current_name(fc, base);
          g_free(dir);
          g_free(base);
        } else {
          gtk_file_chooser_set_filename(fc, def.c_str());
        }
      } else if (c->save) {
        gtk_file_chooser_set_current_name(fc, def.c_str());
      }
    }
    add_filters(fc, o);
    g_signal_connect(d, "response", G_CALLBACK(chooser_response), c);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
    if (c->save) answer_save_for_test(d, c);
    return true;
  }
  if (req.cmd == "message") {
    std::string text = opt_string(o, "message");
    std::string title = opt_string(o, "title");
    std::string kind = opt_string(o, "kind");
    // An unknown or missing kind shows an information box.
    GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    // The text goes through "%s" so that percent signs in it are shown and not read as format
    // directives.
    GtkWidget* d = gtk_message_dialog_new(host().window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                          GTK_BUTTONS_OK, "%s", text.c_str());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    auto* r = new Request(std::move(req));
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint, gpointer p) {
                       auto* rq = static_cast<Request*>(p);
                       // The answer is true however the box is dismissed, by its button or by
                       // closing it.
                       rq->reply(Outcome::success(true));
                       delete rq;
                       gtk_widget_destroy(GTK_WIDGET(dlg));
                     }),
                     r);
    gtk_widget_show(d);
    return true;
  }
  return false;
}

// ---- opener ----

bool reveal(const std::string& path) {
  // Needs an absolute path; no URI can be made from a relative one, and the result is then false.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return false;
  bool ok = false;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    const gchar* uris[] = {uri, nullptr};
    // This call blocks the calling thread for up to 2000 ms. A returned value means the file
    // manager accepted the request, while an error or timeout leads to the folder fallback below.
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                              "org.freedesktop.FileManager1", "ShowItems",
                                              g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
                                              nullptr, nullptr);
    if (r) {
      ok = true;
      g_variant_unref(r);
    }
    g_object_unref(bus);
  }
  g_free(uri);
  if (ok) return true;
  // No file manager service: open the folder holding the item.
  gchar* dir = g_path_get_dirname(path.c_str());
  // Here the item itself is not selected: for /docs/a.md the folder /docs is opened.
  gchar* duri = g_filename_to_uri(dir, nullptr, nullptr);
  ok = duri && g_app_info_launch_default_for_uri(duri, nullptr, nullptr);
  g_free(dir);
  g_free(duri);
  return ok;
}

bool opener_invoke(App&, Request& req) {
  if (req.cmd == "open_url") {
    auto url = arg_string(req, "url");
    if (!url) return req.reply(Outcome::failure(url.error())), true;
    // The policy check must stay ahead of the launch, since the address comes from the page and
    // would otherwise reach whichever program handles its scheme.
    if (!opener_url_allowed(*url)) return req.reply(Outcome::failure("Not allowed to open url " + *url)), true;
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &err)) {
      std::string m = err ? err->message : "no handler";
      if (err) g_error_free(err);
      return req.reply(Outcome::failure("Failed to open url: " + m)), true;
    }
    return req.reply(Outcome::success_null()), true;
  }
  if (req.cmd == "open_path" || req.cmd == "reveal_item_in_dir") {
    auto path = arg_string(req, "path");
    if (!path) return req.reply(Outcome::failure(path.error())), true;
    // The checks and the launch use the normalized path, while error texts repeat the path as the
    // page gave it.
    auto norm = normalize_abs(*path);
    if (!norm) return req.reply(Outcome::failure("Not allowed to open path " + *path)), true;
    // Handled before the hidden-name and executable checks, because showing an item in its folder
    // does not open it. Those two checks therefore apply to open_path only.
    if (req.cmd == "reveal_item_in_dir") {
      if (!reveal(*norm)) return req.reply(Outcome::failure("Failed to reveal " + *path)), true;
      return req.reply(Outcome::success_null()), true;
    }
    // Hidden names are not matched by the opener's pattern.
    if (opener_path_hidden(*norm)) return req.reply(Outcome::failure("Not allowed to open path " + *path)), true;
    if (opener_would_execute(*norm)) {
      // Synced programs and launchers are shown, never run.
      reveal(*norm);
      // Replies with a failure although the item may now be visible, so the page can tell the user
      // why it was not opened. The outcome of the reveal itself is not reported.
      return req.reply(Outcome::failure("不会直接运行可执行文件，已在文件管理器中显示：" + *path)), true;
    }
    gchar* uri = g_filename_to_uri(norm->c_str(), nullptr, nullptr);
    GError* err = nullptr;
    bool ok = uri && g_app_info_launch_default_for_uri(uri, nullptr, &err);
    g_free(uri);
    if (!ok) {
      std::string m = err ? err->message : "no handler";
      if (err) g_error_free(err);
      return req.reply(Outcome::failure("Failed to open path: " + m)), true;
    }
    return req.reply(Outcome::success_null()), true;
  }
  return false;
}

// ---- window ----

// How long after the user's last key press or click in the view the page may
// read the clipboard (the paste menu's click comes just before its read).
constexpr int64_t kClipboardGestureUs = 5 * G_USEC_PER_SEC;

// The clipboard's text (null when it holds none) or, with `image`, its
// picture as PNG in Base64; read for the app's paste menu only. The calls
// reach here only from the application's own top frame (token, page and
// frame checked by the bridge), and only right after the user acted.
void read_clipboard(Request& req, bool image) {
  // Both times are in microseconds on the monotonic clock, so changing the system time has no
  // effect. Input 3 s ago passes and input 6 s ago is refused.
  if (g_get_monotonic_time() - host().last_user_input > kClipboardGestureUs) {
    req.reply(Outcome::failure("剪贴板只在用户操作时读取"));
    return;
  }
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // GTK delivers the clipboard later, when the request may be gone, so a copy of the reply goes to
  // the heap. The callback's unique_ptr frees it on each way out.
  auto* reply = new Reply(req.reply);
  if (image) {
    gtk_clipboard_request_image(
        cb,
        [](GtkClipboard*, GdkPixbuf* pix, gpointer p) {
          std::unique_ptr<Reply> r(static_cast<Reply*>(p));
          gchar* buf = nullptr;
          gsize len = 0;
          // No picture and a failed PNG encoding are both answered with null. The test order
          // matters, because the encoder must not be given a null picture.
          if (!pix || !gdk_pixbuf_save_to_buffer(pix, &buf, &len, "png", nullptr, nullptr))
            return (*r)(Outcome::success(nullptr));
          gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(buf), len);
          (*r)(Outcome::success(std::string(b64)));
          g_free(b64);
          g_free(buf);
        },
        reply);
  } else {
    gtk_clipboard_request_text(
        cb,
        [](GtkClipboard*, const gchar* text, gpointer p) {
          // Takes over the heap copy of the reply. An empty text is still answered as a string,
          // and only a null pointer becomes null.
          std::unique_ptr<Reply> r(static_cast<Reply*>(p));
          (*r)(text ? Outcome::success(std::string(text)) : Outcome::success(nullptr));
        },
        reply);
  }
}

bool window_invoke(App&, Request& req) {
  GtkWindow* w = host().window;
  // Checked ahead of the command name, so without a window even an unknown command gets this
  // failure.
  if (!w) return req.reply(Outcome::failure("window not found")), true;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  const std::string& c = req.cmd;
  if (c == "read_clipboard_text" || c == "read_clipboard_image") {
    read_clipboard(req, c == "read_clipboard_image");
    // read_clipboard replies itself, at once when refused or later from its callback, so the
    // shared null reply at the end must be skipped.
    return true;
  }
  if (c == "close") {
    // Asks for a close as the title bar button would, so delete-event handlers still run and may
    // hold the window open.
    gtk_window_close(w);
  } else if (c == "minimize") {
    gtk_window_iconify(w);
  } else if (c == "toggle_maximize" || c == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
    else gtk_window_maximize(w);
  } else if (c == "is_maximized") {
    // The only window command here with a value to return, hence its own reply and early return.
    return req.reply(Outcome::success(json(static_cast<bool>(gtk_window_is_maximized(w))))), true;
  } else if (c == "start_dragging" || c == "start_resize_dragging") {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* ptr = seat ? gdk_seat_get_pointer(seat) : nullptr;
    gint x = 0, y = 0;
    // The drag calls need the pointer's position on the screen, which the request does not carry,
    // so it is read from the seat. Without a pointer device it stays at 0, 0.
    if (ptr) gdk_device_get_position(ptr, nullptr, &x, &y);
    if (c == "start_dragging") {
      // The 1 is the primary mouse button, the one whose release ends the drag.
      gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
    } else {
      std::string dir = opt_string(options_of(req), "value");
      // "East" has no test of its own: it is the last case, which a missing or unknown direction
      // also reaches.
      GdkWindowEdge edge = dir == "North"       ? GDK_WINDOW_EDGE_NORTH
                           : dir == "South"     ? GDK_WINDOW_EDGE_SOUTH
                           : dir == "West"      ? GDK_WINDOW_EDGE_WEST
                           : dir == "NorthEast" ? GDK_WINDOW_EDGE_NORTH_EAST
                           : dir == "NorthWest" ? GDK_WINDOW_EDGE_NORTH_WEST
                           : dir == "SouthEast" ? GDK_WINDOW_EDGE_SOUTH_EAST
                           : dir == "SouthWest" ? GDK_WINDOW_EDGE_SOUTH_WEST
                                                : GDK_WINDOW_EDGE_EAST;
      gtk_window_begin_resize_drag(w, edge, 1, x, y, GDK_CURRENT_TIME);
    }
    (void)gw;
  } else {
    return false;
  }
  req.reply(Outcome::success_null());
  return true;
}

// ---- event ----

bool event_invoke(App& app, Request& req) {
  // Nothing to register on this side: the bridge script keeps the page's listeners itself, so
  // these two are simply acknowledged.
  if (req.cmd == "listen" || req.cmd == "unlisten") return req.reply(Outcome::success_null()), true;
  if (req.cmd == "emit" || req.cmd == "emit_to") {
    auto ev = arg_string(req, "event");
    if (!ev) return req.reply(Outcome::failure(ev.error())), true;
    const json& o = options_of(req);
    auto it = o.find("payload");
    // An event without a payload is sent with null, so listeners still get a value that parses as
    // JSON.
    json payload = it == o.end() ? json(nullptr) : *it;
    // The payload travels as compact JSON text. Invalid UTF-8 is replaced because dump would
    // otherwise throw on it.
    app.emit(*ev, payload.dump(-1, ' ', false, json::error_handler_t::replace));
    return req.reply(Outcome::success_null()), true;
  }
  return false;
}

// ---- process ----

bool process_invoke(App& app, Request& req) {
  if (req.cmd != "restart") return false;
  // The reply must come first: a successful execv replaces the process and nothing after it runs.
  req.reply(Outcome::success_null());
  // execv skips destructors and atexit handlers, so cleanup that must happen before the new
  // program starts has to run here.
  app.run_exit_hooks();
  std::vector<char*> argv;
  // These pointers refer to the strings in g_argv, which must not change before execv. The list
  // ends with a null pointer, as execv requires.
  for (auto& a : g_argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  // /proc/self/exe names the running program whatever argv[0] or the current folder is. execv
  // returns only when it fails.
  execv("/proc/self/exe", argv.data());
  return true;
}

}  // namespace

// Copies the arguments, so later changes to the original array do not matter. A restart before
// this call would pass an empty argument list.
void save_argv(int argc, char** argv) {
  g_argv.assign(argv, argv + argc);
}

// Stricter than the open_url command: after the shared policy it also refuses one app scheme,
// compared in any letter case over the 11 characters of its prefix. False means either refused or
// not launched.
bool open_url_external(const std::string& url) {
  if (!opener_url_allowed(url) || g_ascii_strncasecmp(url.c_str(), "obsidian://", 11) == 0) return false;
  return g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr);
}

Plugin make_dialog_plugin() { return {"dialog", nullptr, dialog_invoke}; }
// The bridge script names "opener" when it hands over outside links, so the two spellings must
// stay the same.
Plugin make_opener_plugin() { return {"opener", nullptr, opener_invoke}; }
Plugin make_process_plugin() { return {"process", nullptr, process_invoke}; }
Plugin make_window_plugin() { return {"window", nullptr, window_invoke}; }
Plugin make_event_plugin() { return {"event", nullptr, event_invoke}; }

// Replaces WebKit's own boxes for alert and confirm. The handler returns TRUE for these two, and
// FALSE leaves other kinds, such as prompt, to WebKit's default.
void install_script_dialogs(WebKitWebView* view) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* d, gpointer) -> gboolean {
                     auto type = webkit_script_dialog_get_dialog_type(d);
                     const char* msg = webkit_script_dialog_get_message(d);
                     if (type == WEBKIT_SCRIPT_DIALOG_ALERT) {
                       // alert() returns at once; the message box stays until dismissed.
                       GtkWidget* m = gtk_message_dialog_new(host().window, GTK_DIALOG_DESTROY_WITH_PARENT,
                                                             GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", msg ? msg : "");
                       // The box destroys itself on its response, so no pointer to it has to be
                       // kept.
                       g_signal_connect(m, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
                       gtk_widget_show(m);
                       return TRUE;
                     }
                     if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
                       // confirm() keeps its boolean answer, so a declined
                       // question never reads as "yes".
                       GtkWidget* m = gtk_message_dialog_new(host().window, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                                             GTK_BUTTONS_OK_CANCEL, "%s", msg ? msg : "");
                       // Runs a nested main loop until the box is answered, so other events are
                       // still handled meanwhile. Cancel and closing the box both count as not
                       // confirmed.
                       gint r = gtk_dialog_run(GTK_DIALOG(m));
                       gtk_widget_destroy(m);
                       webkit_script_dialog_confirm_set_confirmed(d, r == GTK_RESPONSE_OK);
                       return TRUE;
                     }
                     return FALSE;
                   }),
                   nullptr);
}

}  // namespace larko
