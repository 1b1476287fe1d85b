#include "host/host.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "api/content_policy.h"
#include "api/webui_files.h"
#include "host/bridge_script.hpp"
#include "lib/base64.hpp"
#include "lib/fs_service.hpp"
#include "lib/json_reader.hpp"

namespace larko {

using json = nlohmann::json;

Host& host() {
  static Host h;
  return h;
}

void on_ui(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool is_app_uri(const char* uri) {
  return uri && std::strncmp(uri, "larko://app/", 12) == 0;
}

namespace {

std::string random_token() {
  unsigned char b[24];
  if (RAND_bytes(b, sizeof b) != 1) {
    FILE* f = std::fopen("/dev/urandom", "rb");
    if (!f || std::fread(b, 1, sizeof b, f) != sizeof b) std::abort();
    std::fclose(f);
  }
  std::string out;
  char hex[3];
  for (unsigned char c : b) {
    std::snprintf(hex, sizeof hex, "%02x", c);
    out += hex;
  }
  return out;
}

const char* mime_for(std::string_view name) {
  auto ends = [&](std::string_view ext) { return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext; };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json") || ends(".map")) return "application/json";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".wasm")) return "application/wasm";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".woff")) return "font/woff";
  if (ends(".ttf")) return "font/ttf";
  if (ends(".txt")) return "text/plain";
  return "application/octet-stream";
}

const pelnik::api::WebUIFile* find_file(std::string_view name) {
  using namespace pelnik::api::webui_embedded;
  for (size_t i = 0; i < kCount; i++)
    if (kFiles[i].name == name) return &kFiles[i];
  return nullptr;
}

void finish_plain(WebKitURISchemeRequest* req, int status, std::string body) {
  // The bytes are handed over without a copy; the stream frees them.
  auto* data = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(data->data(), data->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, data);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(data->size()));
  webkit_uri_scheme_response_set_content_type(resp, status == 200 ? "application/octet-stream" : "text/plain; charset=utf-8");
  webkit_uri_scheme_response_set_status(resp, status, status == 200 ? "OK" : "Refused");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// The web-process extension's file name (built from src/webext).
constexpr const char* kBytesExtension = "liblarko-page-bytes.so";

// Answers above this size reach the page as one message of ours instead of
// a response body: WebKit hands a scheme response's body to the page in
// 8 KiB pieces, one message and one fresh shared mapping each (a megabyte
// took over a hundred times a native read). Through the web-process
// extension anything over one piece gains (a 30 KB read measured 1-3 ms
// against 5-8 ms as a body); through a script call with Base64 the extra
// round trip costs more than a few pieces save (a 28 KB listing measured
// slower pushed), so that route starts at 64 KiB.
size_t push_min() { return host().bytes_extension ? 8 * 1024 : 64 * 1024; }

// A name the page gave its request for a pushed answer: short, plain.
bool valid_push_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!g_ascii_isalnum(c) && c != '-' && c != '_') return false;
  return true;
}

// Whether the page's bridge took a pushed answer (its function returned true).
bool page_took(GObject* view, GAsyncResult* res) {
  GError* err = nullptr;
  bool taken = false;
  if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err)) {
    taken = jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
    g_object_unref(v);
  }
  if (err) g_error_free(err);
  return taken;
}

// Hands `data` to the page's bridge in one call, under the name the page's
// request gave (`as_text`: a command's reply text, else Base64 file bytes);
// `done` learns from page_took whether the page took it.
void push_to_page(WebKitWebView* view, const std::string& push_id, const std::string& data, bool as_text,
                  GAsyncReadyCallback done, gpointer user) {
  gchar* copy = static_cast<gchar*>(g_malloc(data.size() + 1));
  std::memcpy(copy, data.data(), data.size());
  copy[data.size()] = '\0';
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "i", g_variant_new_string(push_id.c_str()));
  g_variant_builder_add(&b, "{sv}", "d", g_variant_new_take_string(copy));
  webkit_web_view_call_async_javascript_function(
      view,
      as_text ? "return window.__LARKO_SHELL_TAKE__ ? window.__LARKO_SHELL_TAKE__(i, d, true) : false;"
              : "return window.__LARKO_SHELL_TAKE__ ? window.__LARKO_SHELL_TAKE__(i, d) : false;",
      -1, g_variant_builder_end(&b), nullptr, nullptr, nullptr, done, user);
}

// Seals a memory file holding the bytes it was given.
int seal_memfd(int fd) {
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A sealed memory file holding `data` (its size and bytes fixed once sealed,
// so the web process reads exactly what was sent), or -1.
int sealed_memfd(std::string_view data) {
  int fd = memfd_create("larko-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return seal_memfd(fd);
}

// A sealed memory file holding the rest of the opened file `from`, copied
// inside the kernel (no buffer of ours, no copy through it), and its size;
// -1 when it cannot be made.
int memfd_from_file(int from, uint64_t& size) {
  int fd = memfd_create("larko-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  for (;;) {
    ssize_t n = sendfile(fd, from, nullptr, 1 << 30);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return -1;
    }
    if (n == 0) break;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  size = static_cast<uint64_t>(st.st_size);
  return seal_memfd(fd);
}

// A large answer on its way to the page: the file bytes or reply text (or
// only the memory file holding them), and the carrier made for it off the
// UI thread where it could be.
struct Handover {
  std::string data;
  std::string b64;  // the bytes as Base64, for the script-call route
  int fd = -1;      // a sealed memory file, for the extension's route
  uint64_t size = 0;
  Handover() = default;
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;
  ~Handover() {
    if (fd >= 0) close(fd);
  }
};

// Makes the carrier of a handover (on a worker thread): a memory file when
// the web process has our extension, else Base64 for bytes.
void prepare_handover(Handover& hv, bool as_text) {
  hv.size = hv.data.size();
  if (host().bytes_extension) hv.fd = sealed_memfd(hv.data);
  if (hv.fd < 0 && !as_text) hv.b64 = base64_encode(hv.data);
}

struct HandState {
  WebKitWebView* view;
  std::string push_id;
  bool as_text;
  std::shared_ptr<Handover> hv;
  std::function<void(bool taken, Handover& hv)> done;
};

void hand_by_script(HandState* st) {
  Handover& hv = *st->hv;
  if (hv.data.empty() && hv.fd >= 0 && hv.size > 0) {
    // Only the memory file holds the bytes.
    hv.data.resize(hv.size);
    size_t got = 0;
    while (got < hv.size) {
      ssize_t n = pread(hv.fd, hv.data.data() + got, hv.size - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    hv.data.resize(got);
  }
  if (st->as_text && hv.data.find('\0') != std::string::npos) {
    // A script call's text argument ends at its first NUL (a compact
    // listing has many): not handed over, so the caller answers otherwise.
    std::unique_ptr<HandState> own(st);
    own->done(false, *own->hv);
    return;
  }
  if (!st->as_text && st->hv->b64.empty()) st->hv->b64 = base64_encode(st->hv->data);
  push_to_page(
      st->view, st->push_id, st->as_text ? st->hv->data : st->hv->b64, st->as_text,
      [](GObject* o, GAsyncResult* res, gpointer u) {
        std::unique_ptr<HandState> own(static_cast<HandState*>(u));
        own->done(page_took(o, res), *own->hv);
      },
      st);
}

// Hands a large answer to the page's bridge under `push_id`: as one sealed
// memory file to our web-process extension, which gives the page the bytes
// as a Uint8Array (a reply as its text) with no Base64 and no 8 KiB pieces;
// without the extension, as one script call. `done` (UI thread) learns
// whether the page took it.
void hand_to_page(WebKitWebView* view, const std::string& push_id, std::shared_ptr<Handover> hv, bool as_text,
                  std::function<void(bool, Handover&)> done) {
  auto* st = new HandState{view, push_id, as_text, std::move(hv), std::move(done)};
  if (st->hv->fd < 0 && host().bytes_extension) {
    st->hv->size = st->hv->data.size();
    st->hv->fd = sealed_memfd(st->hv->data);
  }
  // The list gets its own descriptor; ours stays for the fallback.
  int fd = st->hv->fd >= 0 ? fcntl(st->hv->fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (fd < 0) {
    hand_by_script(st);
    return;
  }
  GUnixFDList* list = g_unix_fd_list_new_from_array(&fd, 1);  // owns the descriptor now
  WebKitUserMessage* msg = webkit_user_message_new_with_fd_list(
      "larko-bytes",
      g_variant_new("(shtb)", push_id.c_str(), static_cast<gint32>(0), static_cast<guint64>(st->hv->size),
                    static_cast<gboolean>(as_text)),
      list);
  g_object_unref(list);
  webkit_web_view_send_message_to_page(
      view, msg, nullptr,
      [](GObject* o, GAsyncResult* res, gpointer u) {
        auto* st = static_cast<HandState*>(u);
        GError* err = nullptr;
        WebKitUserMessage* r = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(o), res, &err);
        if (!r) {
          // Nobody in the web process answered (the extension did not load):
          // this and later answers take the script call.
          if (err) {
            g_printerr("larko: large answers go by script call: %s\n", err->message);
            g_error_free(err);
          }
          host().bytes_extension = false;
          hand_by_script(st);
          return;
        }
        bool taken = false;
        GVariant* p = webkit_user_message_get_parameters(r);
        if (p && g_variant_is_of_type(p, G_VARIANT_TYPE("(b)"))) {
          gboolean b = FALSE;
          g_variant_get(p, "(b)", &b);
          taken = b;
        }
        g_object_unref(r);
        std::unique_ptr<HandState> own(st);
        own->done(taken, *own->hv);
      },
      st);
}

// A file request's answer: when the page asked for a push and the answer is
// large (`hv`, its carrier made off this thread), the bytes are handed to the
// page's bridge under that name first, and the request then answers 204;
// only the page that made the request (same load) gets them.
void finish_fs(WebKitURISchemeRequest* req, int status, std::string body, std::shared_ptr<Handover> hv,
               const std::string& push_id, uint64_t serial) {
  Host& h = host();
  if (!hv || status != 200) {
    finish_plain(req, status, std::move(body));
    return;
  }
  if (!h.view || serial != h.page_serial) {
    finish_plain(req, 410, "read_file failed: the page that asked has gone");
    return;
  }
  g_object_ref(req);
  hand_to_page(h.view, push_id, std::move(hv), false, [req](bool taken, Handover&) {
    if (taken) finish_plain(req, 204, "");
    else finish_plain(req, 410, "read_file failed: the page did not take the answer");
    g_object_unref(req);
  });
}

// The query of a bridge request (larko://app/__fs, __reply) into `params`,
// and whether the caller may make it: only the application's own page in the
// main view holds the bridge's token. A refused request is answered here.
bool admit_bridge_request(WebKitURISchemeRequest* req, std::map<std::string, std::string>& params) {
  Host& h = host();
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  if (const char* q = std::strchr(uri, '?')) {
    if (GHashTable* table = g_uri_parse_params(q + 1, -1, "&", G_URI_PARAMS_NONE, nullptr)) {
      GHashTableIter it;
      gpointer k, v;
      g_hash_table_iter_init(&it, table);
      while (g_hash_table_iter_next(&it, &k, &v)) params[static_cast<const char*>(k)] = static_cast<const char*>(v);
      g_hash_table_unref(table);
    } else {
      // A query GLib will not decode (a NUL byte in a path, say) names nothing
      // that could be checked: refused as such, not as a token failure.
      finish_plain(req, 400, "refused: malformed request");
      return false;
    }
  }
  const std::string& token = params["t"];
  WebKitWebView* from = webkit_uri_scheme_request_get_web_view(req);
  if (!h.view || from != h.view || !is_app_uri(webkit_web_view_get_uri(h.view)) || token.empty() || token != h.token) {
    finish_plain(req, 403, "refused: the call carries no valid token");
    return false;
  }
  return true;
}

// The folders a tree listing leaves out: with `skip_dot`, those whose name
// starts with a dot, except the names in `keep` ('/'-separated).
std::function<bool(std::string_view)> tree_skip(bool skip_dot, std::string keep) {
  if (!skip_dot) return {};
  return [keep = std::move(keep)](std::string_view name) {
    if (name.empty() || name[0] != '.') return false;
    size_t at = 0;
    while (at <= keep.size()) {
      size_t end = keep.find('/', at);
      if (end == std::string::npos) end = keep.size();
      if (std::string_view(keep).substr(at, end - at) == name) return false;
      at = end + 1;
    }
    return true;
  };
}

// The work of a write request (write, append, writes) on the bytes the page
// sent: the status and text it answers. Runs on a worker.
std::pair<int, std::string> run_write(App& app, const std::string& op, const std::string& path, bool mkdirs,
                                      std::string_view body) {
  if (op == "writes") {
    auto files = parse_write_batch(body);
    if (!files) return {400, "write_file failed: malformed batch"};
    std::vector<std::string> stamps;
    auto errors = fs_write_batch(app, AppConfig::kWindowLabel, *files, mkdirs, &stamps);
    return {200, encode_write_answers(errors, stamps)};
  }
  BinaryOutcome r = fs_binary(app, AppConfig::kWindowLabel, op == "append" ? BinaryOp::Append : BinaryOp::Write, path, body);
  return {r.ok ? 200 : 400, std::move(r.body)};
}

// larko://app/__fs/{read,write,append,tree}?t=<token>&path=<absolute path>:
// file contents as raw bytes between the page and the file-system service
// (reads answer the bytes, writes take the request body), and a whole tree
// in one answer. __fs/{reads,writes}?t=<token>[&mkdirs=1]: many files in one
// request (the format is fs_service.hpp's), each path checked on its own. The token is the bridge's own, which only the top frame of
// the application's page holds; the grants and the scope are checked as for
// the fs commands.
void serve_fs(WebKitURISchemeRequest* req, const std::string& op_name) {
  Host& h = host();
  std::map<std::string, std::string> params;
  if (!admit_bridge_request(req, params)) return;
  std::string path = params["path"], keep = params["keep"];
  bool skip_dot = params["skipdot"] == "1";
  bool make_parents = params["mkdirs"] == "1";
  std::string push_id = valid_push_id(params["push"]) ? params["push"] : std::string();
  const uint64_t serial = h.page_serial;
  const bool batch = op_name == "reads" || op_name == "writes";
  BinaryOp op = BinaryOp::Read;
  if (op_name == "read" || op_name == "reads") op = BinaryOp::Read;
  else if (op_name == "write" || op_name == "writes") op = BinaryOp::Write;
  else if (op_name == "append") op = BinaryOp::Append;
  else if (op_name == "tree") op = BinaryOp::Tree;
  else {
    finish_plain(req, 404, "Command " + op_name + " not found");
    return;
  }
  std::string body;
  if (op == BinaryOp::Write || op == BinaryOp::Append || batch) {
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    if (!method || std::strcmp(method, "POST") != 0) {
      finish_plain(req, 405, batch ? "a batch needs its list as the body of a POST" : "write_file needs the bytes as the body of a POST");
      return;
    }
    if (GInputStream* in = webkit_uri_scheme_request_get_http_body(req)) {
      char buf[1 << 16];
      for (;;) {
        GError* err = nullptr;
        gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, &err);
        if (n < 0) {
          std::string why = err ? err->message : "read error";
          if (err) g_error_free(err);
          g_object_unref(in);
          finish_plain(req, 400, "write_file failed: " + why);
          return;
        }
        if (n == 0) break;
        body.append(buf, static_cast<size_t>(n));
      }
      g_object_unref(in);
    }
  }
  if (batch) {
    g_object_ref(req);
    App* app = h.app;
    bool mkdirs = make_parents;
    app->spawn([app, req, op, body = std::move(body), mkdirs, push_id, serial]() mutable {
      int status = 200;
      std::string answer;
      if (op == BinaryOp::Write) {
        auto files = parse_write_batch(body);
        if (!files) status = 400, answer = "write_file failed: malformed batch";
        else {
          std::vector<std::string> stamps;
          auto errors = fs_write_batch(*app, AppConfig::kWindowLabel, *files, mkdirs, &stamps);
          answer = encode_write_answers(errors, stamps);
        }
      } else {
        auto paths = parse_read_batch(body);
        if (!paths) status = 400, answer = "read_file failed: malformed batch";
        else answer = encode_read_answers(fs_read_batch(*app, AppConfig::kWindowLabel, *paths));
      }
      body.clear();
      body.shrink_to_fit();
      std::shared_ptr<Handover> hv;
      if (status == 200 && !push_id.empty() && answer.size() > push_min()) {
        hv = std::make_shared<Handover>();
        hv->data = std::move(answer);
        prepare_handover(*hv, false);
      }
      on_ui([req, status, answer = std::move(answer), hv = std::move(hv), push_id, serial]() mutable {
        finish_fs(req, status, std::move(answer), std::move(hv), push_id, serial);
        g_object_unref(req);
      });
    });
    return;
  }
  g_object_ref(req);
  App* app = h.app;
  app->spawn([app, req, op, path = std::move(path), body = std::move(body), skip_dot, keep = std::move(keep), push_id,
              serial]() mutable {
    std::function<bool(std::string_view)> skip = tree_skip(skip_dot, keep);
    BinaryOutcome r;
    std::shared_ptr<Handover> hv;
    if (op == BinaryOp::Read && !push_id.empty() && host().bytes_extension) {
      // A large file goes from the disk into the memory file the page gets,
      // by the kernel; the checks are fs_binary's own.
      OpenedRead opened = fs_open_for_read(*app, AppConfig::kWindowLabel, path);
      if (opened.fd < 0) {
        r = {false, std::move(opened.error)};
      } else {
        uint64_t size = 0;
        const size_t at_least = push_min();
        int mfd = opened.size > at_least ? memfd_from_file(opened.fd, size) : -1;
        if (mfd >= 0 && size > at_least) {
          hv = std::make_shared<Handover>();
          hv->fd = mfd;
          hv->size = size;
          r.ok = true;
        } else {
          if (mfd >= 0) close(mfd);
          // A copy made (or begun) moved the offset: the plain read starts over.
          if (opened.size > at_least && lseek(opened.fd, 0, SEEK_SET) != 0)
            r = {false, "read_file failed: " + std::string(g_strerror(errno))};
          else
            r = fs_read_opened(opened.fd, opened.size);
        }
        close(opened.fd);
      }
    } else {
      r = fs_binary(*app, AppConfig::kWindowLabel, op, path, body, skip);
    }
    body.clear();
    body.shrink_to_fit();
    if (!hv && r.ok && !push_id.empty() && r.body.size() > push_min()) {
      hv = std::make_shared<Handover>();
      hv->data = std::move(r.body);
      prepare_handover(*hv, false);
    }
    on_ui([req, r = std::move(r), hv = std::move(hv), push_id, serial]() mutable {
      finish_fs(req, r.ok ? 200 : 400, std::move(r.body), std::move(hv), push_id, serial);
      g_object_unref(req);
    });
  });
}

void serve_reply(WebKitURISchemeRequest* req);

// larko://app/app/<file>: the built interface; other paths under /app/ that
// name no file get the page itself (the interface routes on its own).
void serve_scheme(WebKitURISchemeRequest* req, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "/";
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  if (is_app_uri(uri) && path.rfind("/__fs/", 0) == 0) {
    serve_fs(req, path.substr(6));
    return;
  }
  if (is_app_uri(uri) && path == "/__reply") {
    serve_reply(req);
    return;
  }
  if (!is_app_uri(uri)) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  std::string name = path;
  if (name.rfind("/app/", 0) == 0) name = name.substr(5);
  else if (!name.empty() && name[0] == '/') name = name.substr(1);
  const pelnik::api::WebUIFile* f = name.empty() ? nullptr : find_file(name);
  if (!f && name.find("assets/") != 0 && name.find('.') == std::string::npos) f = find_file("index.html");
  if (!f) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(f->data.data(), static_cast<gssize>(f->data.size()), nullptr);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(f->data.size()));
  webkit_uri_scheme_response_set_content_type(resp, mime_for(f->name));
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kAppOrigin);
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  // The same policies as the server's /app/: the interface runs no injected
  // script; the page of running HTML notes is sandboxed on its own.
  static const std::string kPolicy = pelnik::api::InterfacePolicy(std::string(kAppScheme) + ":");
  if (f->name == pelnik::api::kHtmlFrameName)
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(pelnik::api::kHtmlFramePolicy).c_str());
  else
    soup_message_headers_append(headers, "Content-Security-Policy", kPolicy.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
  std::string push_id;   // the name under which the page takes a large reply
  uint64_t serial = 0;   // the page load that made the call
};

// Replies are made in a context of our own that lives as long as the
// program. The context a message arrives in is WebKit's shared one, which it
// lets go after a short idle time; a reply built in it after a slow command
// crashed WebKit when the value was released.
JSCContext* reply_context() {
  static JSCContext* ctx = jsc_context_new();
  return ctx;
}

// Replies larger than this are not handed to WebKit as a script value: a
// reply string of about a megabyte built in the context above made WebKit's
// allocator abort the program while it sent the reply (a few such replies in
// a row were enough). The page fetches those through the application's scheme
// instead, as plain bytes.
constexpr size_t kInlineReplyMax = 64 * 1024;

// Large replies waiting for the page to fetch them (UI thread only).
std::map<uint64_t, std::string>& parked_replies() {
  static std::map<uint64_t, std::string> m;
  return m;
}

// Hands `text` to the page as the call's reply; a large one is parked and
// the reply is "2" and the number under which larko://app/__reply holds it.
void finish_reply(PendingReply& p, std::string text) {
  if (text.size() > kInlineReplyMax) {
    static uint64_t next_id = 0;
    uint64_t id = ++next_id;
    parked_replies().emplace(id, std::move(text));
    text = "2" + std::to_string(id);
  }
  GBytes* bytes = g_bytes_new_take(g_memdup2(text.data(), text.size()), text.size());
  JSCValue* v = jsc_value_new_string_from_bytes(reply_context(), bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(p.reply, v);
  g_object_unref(v);
}

// Whether `text` is UTF-8 (NUL allowed: compact listings separate their
// entries with it, and g_utf8_validate refuses it).
bool utf8_text(std::string_view text) {
  while (!text.empty()) {
    size_t nul = text.find('\0');
    std::string_view piece = text.substr(0, nul);
    if (!piece.empty() && !g_utf8_validate(piece.data(), static_cast<gssize>(piece.size()), nullptr)) return false;
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  return true;
}

// Answers a page call with "1"/"0" followed by the JSON text (for a
// listing asked for in its compact form, that text itself). A large one
// goes to the page in one call under the name the page gave (reply "3"),
// or, when it cannot, is parked (reply "2…"). The text, its check and its
// memory file are made on the caller's thread (a worker, for a command or
// a listing): the window's thread only hands them over.
void send_reply(std::shared_ptr<PendingReply> p, Outcome o) {
  auto hv = std::make_shared<Handover>();
  hv->data.reserve(o.json.size() + 1);
  hv->data += o.ok ? '1' : '0';
  hv->data += o.json;
  o.json = std::string();
  const bool push = hv->data.size() > kInlineReplyMax && !p->push_id.empty() && utf8_text(hv->data);
  if (push) prepare_handover(*hv, true);
  on_ui([p, hv, push]() {
    Host& h = host();
    if (push && h.view && p->serial == h.page_serial) {
      // Handed to the page in one message (as for large file answers), then
      // the reply says "3": the page has it already. If the page does not
      // take it, the text itself is the reply.
      hand_to_page(h.view, p->push_id, hv, true, [p](bool taken, Handover& hv) {
        finish_reply(*p, taken ? std::string("3") : std::move(hv.data));
      });
      return;
    }
    finish_reply(*p, std::move(hv->data));
  });
}

// A tree listing the page asked for in columns (BinaryOp::TreeColumns): a
// large one handed over as bytes, then the reply says "3"; a small one, or
// one the page did not take, is the reply as the records' text, as for any
// listing.
void send_tree_columns(std::shared_ptr<PendingReply> p, std::string columns) {
  if (columns.size() <= kInlineReplyMax) {
    send_reply(p, Outcome{true, tree_records(columns)});
    return;
  }
  auto hv = std::make_shared<Handover>();
  hv->data = std::move(columns);
  prepare_handover(*hv, false);
  on_ui([p, hv]() {
    Host& h = host();
    if (!h.view || p->serial != h.page_serial) {
      finish_reply(*p, "1" + tree_records(hv->data));
      return;
    }
    hand_to_page(h.view, p->push_id, hv, false, [p](bool taken, Handover& hv) {
      finish_reply(*p, taken ? std::string("3") : "1" + tree_records(hv.data));
    });
  });
}

// larko://app/__reply?t=<token>&id=<n>: a large reply, once; the token is
// the bridge's own, as for __fs.
void serve_reply(WebKitURISchemeRequest* req) {
  std::map<std::string, std::string> params;
  if (!admit_bridge_request(req, params)) return;
  std::string id_text = params["id"];
  uint64_t id = std::strtoull(id_text.c_str(), nullptr, 10);
  auto it = parked_replies().find(id);
  if (it == parked_replies().end()) {
    finish_plain(req, 404, "no such reply");
    return;
  }
  std::string body = std::move(it->second);
  parked_replies().erase(it);
  finish_plain(req, 200, std::move(body));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  Host& h = host();
  auto refuse = [&](const char* why) {
    webkit_script_message_reply_return_error_message(reply, why);
    return TRUE;
  };
  if (!h.view || !is_app_uri(webkit_web_view_get_uri(h.view))) return refuse("refused: not the application's page");
  if (!jsc_value_is_string(value)) return refuse("refused: malformed message");
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize len = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &len));
  auto parsed = jr::parse(std::string_view(data ? data : "", len));
  g_bytes_unref(bytes);
  if (!parsed) return refuse("refused: malformed message");
  json& msg = *parsed;
  if (!msg.is_object()) return refuse("refused: malformed message");
  auto tok = msg.find("token");
  // A frame never has the token: it is injected into the top frame only.
  if (tok == msg.end() || !tok->is_string() || tok->get_ref<const std::string&>() != h.token)
    return refuse("refused: the call carries no valid token");
  auto cmd = msg.find("cmd");
  const bool listing = msg.contains("files");
  if (!listing && (cmd == msg.end() || !cmd->is_string())) return refuse("refused: malformed message");

  auto pending = std::make_shared<PendingReply>();
  pending->reply = webkit_script_message_reply_ref(reply);
  // The last holder may be a worker thread (a command, a listing): WebKit's
  // reply object is let go on the UI thread only; released on a worker it
  // crashed the engine, and the call was never answered.
  std::shared_ptr<PendingReply> keep(pending.get(), [pending](PendingReply* p) {
    WebKitScriptMessageReply* r = p->reply;
    if (g_main_context_is_owner(g_main_context_default())) webkit_script_message_reply_unref(r);
    else on_ui([pending, r] { webkit_script_message_reply_unref(r); });
  });

  Request req;
  auto pl = msg.find("plugin");
  if (pl != msg.end() && pl->is_string()) req.plugin = pl->get<std::string>();
  if (!listing) req.cmd = cmd->get<std::string>();
  auto push = msg.find("push");
  if (push != msg.end() && push->is_string() && valid_push_id(push->get_ref<const std::string&>())) {
    pending->push_id = push->get<std::string>();
    pending->serial = h.page_serial;
  }
  req.window_label = AppConfig::kWindowLabel;
  if (listing) {
    auto f = msg.find("files");
    // A listing in its compact form (fs_service.hpp), as the reply's text
    // after "1" rather than JSON: one message each way, where a file request
    // to the scheme costs a round trip of its own and JSON objects per entry
    // cost more than the folder's read. Checked as read_dir is.
    auto text = [&](const char* key) {
      auto v = msg.find(key);
      return v != msg.end() && v->is_string() ? v->get<std::string>() : std::string();
    };
    const std::string what = f->is_string() ? f->get<std::string>() : std::string();
    auto p = msg.find("path");
    if ((what != "list" && what != "tree") || p == msg.end() || !p->is_string()) {
      send_reply(keep, Outcome::failure("refused: malformed message"));
      return TRUE;
    }
    std::string path = p->get<std::string>();
    auto skip = tree_skip(text("skipdot") == "1", text("keep"));
    // A large tree goes as columns of bytes where the page asked for them.
    const bool cols = what == "tree" && text("cols") == "1" && !pending->push_id.empty();
    App* app = h.app;
    app->spawn([app, keep, cols, tree = what == "tree", path = std::move(path), skip = std::move(skip)] {
      BinaryOutcome r = tree ? fs_binary(*app, AppConfig::kWindowLabel, cols ? BinaryOp::TreeColumns : BinaryOp::Tree,
                                         path, {}, skip)
                             : fs_list(*app, AppConfig::kWindowLabel, path);
      if (r.ok && cols) {
        send_tree_columns(keep, std::move(r.body));
        return;
      }
      Outcome o;
      if (r.ok) o = {true, std::move(r.body)};
      else o = Outcome::failure(r.body);
      send_reply(keep, std::move(o));
    });
    return TRUE;
  }
  auto b = msg.find("bytes");
  if (b != msg.end() && b->is_string()) {
    req.payload.is_bytes = true;
    req.payload.bytes = b->get<std::string>();
  } else {
    auto a = msg.find("args");
    req.payload.value = std::make_shared<const json>(a == msg.end() ? json::object() : std::move(*a));
  }
  req.reply = Reply([keep](Outcome o) { send_reply(keep, std::move(o)); });
  msg = json();  // the arguments now live in the request only
  h.app->handle(std::move(req));
  return TRUE;
}

// Bytes the page writes, sent by our web-process extension as a sealed
// memory file with the query a file request would carry ("larko-send": op,
// query, descriptor). Admitted and checked exactly as that request
// (token, grants, scope); the answer is its status and text.
gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* msg, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(msg), "larko-send") != 0) return FALSE;
  auto answer = [](WebKitUserMessage* m, guint32 status, std::string_view text) {
    GVariant* body = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1);
    webkit_user_message_send_reply(m, webkit_user_message_new("larko-send", g_variant_new("(u@ay)", status, body)));
  };
  GVariant* p = webkit_user_message_get_parameters(msg);
  GUnixFDList* fds = webkit_user_message_get_fd_list(msg);
  if (!p || !fds || !g_variant_is_of_type(p, G_VARIANT_TYPE("(ssh)"))) {
    answer(msg, 400, "refused: malformed request");
    return TRUE;
  }
  const char* op_c = nullptr;
  const char* query = nullptr;
  gint32 index = -1;
  g_variant_get(p, "(&s&sh)", &op_c, &query, &index);
  const std::string op = op_c;
  int fd = g_unix_fd_list_get(fds, index, nullptr);  // our own copy
  std::map<std::string, std::string> params;
  GHashTable* table = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr);
  if (table) {
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, table);
    while (g_hash_table_iter_next(&it, &k, &v)) params[static_cast<const char*>(k)] = static_cast<const char*>(v);
    g_hash_table_unref(table);
  }
  Host& h = host();
  // Only a memory file sealed against writes and resizing: its bytes stay
  // what was sent while the worker reads them.
  const int seals = fd >= 0 ? fcntl(fd, F_GET_SEALS) : -1;
  const int need = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  if (!table || fd < 0 || seals < 0 || (seals & need) != need) {
    if (fd >= 0) close(fd);
    answer(msg, 400, "refused: malformed request");
    return TRUE;
  }
  const std::string& token = params["t"];
  if (!h.view || view != h.view || !is_app_uri(webkit_web_view_get_uri(view)) || token.empty() || token != h.token) {
    close(fd);
    answer(msg, 403, "refused: the call carries no valid token");
    return TRUE;
  }
  if (op != "write" && op != "append" && op != "writes") {
    close(fd);
    answer(msg, 404, "Command " + op + " not found");
    return TRUE;
  }
  g_object_ref(msg);
  App* app = h.app;
  app->spawn([app, msg, fd, op, path = params["path"], mkdirs = params["mkdirs"] == "1", answer]() {
    std::pair<int, std::string> out;
    struct stat st {};
    void* map = nullptr;
    size_t size = 0;
    if (fstat(fd, &st) != 0) {
      out = {400, "write_file failed: " + std::string(g_strerror(errno))};
    } else {
      size = static_cast<size_t>(st.st_size);
      // Mapped with its pages present: one call instead of a fault per page.
      if (size > 0) map = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
      if (map == MAP_FAILED) out = {400, "write_file failed: " + std::string(g_strerror(errno))};
      else out = run_write(*app, op, path, mkdirs, std::string_view(static_cast<const char*>(map), map ? size : 0));
    }
    if (map && map != MAP_FAILED) munmap(map, size);
    close(fd);
    on_ui([msg, out = std::move(out), answer]() {
      answer(msg, static_cast<guint32>(out.first), out.second);
      g_object_unref(msg);
    });
  });
  return TRUE;
}

void emit_to_page(const std::string& event, const std::string& payload) {
  on_ui([event, payload] {
    Host& h = host();
    if (!h.view) return;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "e", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&b, "{sv}", "p", g_variant_new_string(payload.c_str()));
    webkit_web_view_call_async_javascript_function(
        h.view, "if (window.__LARKO_SHELL_EMIT__) window.__LARKO_SHELL_EMIT__(e, p);", -1, g_variant_builder_end(&b),
        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(d);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nd);
  WebKitURIRequest* r = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(r);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // The app's own pages, and frames' own documents (HTML notes).
    if (is_app_uri(uri) || (uri && (g_str_has_prefix(uri, "about:") || g_str_has_prefix(uri, "blob:larko://app/") ||
                                    g_str_has_prefix(uri, "data:")))) {
      webkit_policy_decision_use(d);
      return TRUE;
    }
    bool main_frame = webkit_navigation_action_get_frame_name(action) == nullptr;
    if (main_frame && webkit_navigation_action_is_user_gesture(action)) open_url_external(uri ? uri : "");
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  // A new window: never inside the app; outside links go to the opener.
  open_url_external(uri ? uri : "");
  webkit_policy_decision_ignore(d);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  WebKitURIRequest* r = webkit_navigation_action_get_request(action);
  if (const char* uri = webkit_uri_request_get_uri(r)) open_url_external(uri);
  return nullptr;
}

void start_close_handshake();

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  Host& h = host();
  if (!h.view) return FALSE;
  if (h.closing) return TRUE;
  h.closing = true;
  // The process stays until the page has written what was typed (and pushed
  // it), however long a loaded machine takes, 30 s at most. Cutting the wait short left the disk with the text of an
  // earlier save. The page stays alive until the process ends: replies to
  // calls still in flight may land after the close, and WebKit crashes
  // releasing script values of a page that was already torn down.
  // Keys already on their way (typed just before the close) reach the page
  // first: the page is asked once the event queue is empty. The window stays
  // until the page has answered: a hidden one drops keys still queued for it.
  g_idle_add_full(G_PRIORITY_LOW, [](gpointer) -> gboolean {
    start_close_handshake();
    return G_SOURCE_REMOVE;
  }, nullptr, nullptr);
  return TRUE;
}

void start_close_handshake() {
  Host& h = host();
  if (!h.view) return;
  auto finish = [] {
    Host& hh = host();
    if (hh.close_allowed) return;
    hh.close_allowed = true;
    if (hh.window) gtk_widget_hide(GTK_WIDGET(hh.window));
    gtk_main_quit();
  };
  g_timeout_add(
      30000, [](gpointer f) -> gboolean {
        (*static_cast<std::function<void()>*>(f))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(finish));
  webkit_web_view_call_async_javascript_function(
      h.view, "return window.__LARKO_SHELL_BEFORE_CLOSE__ ? await window.__LARKO_SHELL_BEFORE_CLOSE__() : true;", -1,
      nullptr, nullptr, nullptr, nullptr,
      [](GObject* o, GAsyncResult* res, gpointer f) {
        GError* err = nullptr;
        if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(o), res, &err)) g_object_unref(v);
        if (err) g_error_free(err);
        auto* fn = static_cast<std::function<void()>*>(f);
        (*fn)();
        delete fn;
      },
      new std::function<void()>(finish));
}

void enable_features(WebKitSettings* s) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); i++) {
    WebKitFeature* f = webkit_feature_list_get(all, i);
    const char* id = webkit_feature_get_identifier(f);
    for (const char* want : {"FileSystem", "FileSystemWritableStream", "StorageAPI", "StorageAPIEstimate", "IndexedDBAPI",
                             "LocalStorage"})
      if (std::strcmp(id, want) == 0) webkit_settings_set_feature_enabled(s, f, TRUE);
  }
  webkit_feature_list_unref(all);
}

// The folder holding our web-process extension: beside the program (the
// build tree), else where it is installed.
std::string web_extensions_dir() {
  std::string candidates[2];
  if (gchar* exe = g_file_read_link("/proc/self/exe", nullptr)) {
    gchar* dir = g_path_get_dirname(exe);
    candidates[0] = std::string(dir) + "/web-extensions";
    g_free(dir);
    g_free(exe);
  }
#ifdef LARKO_WEB_EXTENSIONS_DIR
  candidates[1] = LARKO_WEB_EXTENSIONS_DIR;
#endif
  for (const std::string& d : candidates) {
    if (d.empty()) continue;
    std::string lib = d + "/" + kBytesExtension;
    if (g_file_test(lib.c_str(), G_FILE_TEST_IS_REGULAR)) return d;
  }
  return {};
}

}  // namespace

bool check_embedded_interface() { return find_file("index.html") != nullptr; }

bool create_main_window(Host& h) {
  h.token = random_token();
  std::string base = h.app->data_dir() + "/webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (base + "/data").c_str(), "base-cache-directory", (base + "/cache").c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(ctx, kAppScheme, serve_scheme, nullptr, nullptr);
  // Large answers reach the page through our extension when it is there;
  // LARKO_NO_WEB_EXTENSION=1 keeps the script-call route (for comparison).
  const char* no_ext = g_getenv("LARKO_NO_WEB_EXTENSION");
  if (std::string dir = web_extensions_dir(); !dir.empty() && !(no_ext && *no_ext == '1')) {
    webkit_web_context_set_web_extensions_directory(ctx, dir.c_str());
    h.bytes_extension = true;
  }
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kAppScheme);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string script = kBridgeScript;
  script.replace(script.find("@TOKEN@"), 7, h.token);
  // Only the application's own pages get the bridge and its token.
  const gchar* const app_pages[] = {"larko://app/*", nullptr};
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, app_pages, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  g_signal_connect(ucm, "script-message-with-reply-received::larko", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "larko", nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_html5_local_storage(settings, TRUE);
  webkit_settings_set_enable_html5_database(settings, TRUE);
  // Scripts get no clipboard of their own beyond what a user's gesture allows
  // (a note's frame may write, never read); the app's paste menu reads
  // through the window commands, for the top frame only.
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  if (const char* dev = g_getenv("LARKO_DEVTOOLS"); dev && *dev == '1') webkit_settings_set_enable_developer_extras(settings, TRUE);
  enable_features(settings);

  h.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                        "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  g_object_unref(ctx);
  g_signal_connect(h.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(h.view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(h.view, "user-message-received", G_CALLBACK(on_user_message), nullptr);
  // A new page cannot fetch the large replies parked for the one it replaces.
  g_signal_connect(h.view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer) {
                     // Only the main frame's loads come here: it holds the
                     // application's own pages and nothing else (frames may
                     // hold data:, blob: and about: documents).
                     if (!is_app_uri(webkit_web_view_get_uri(v))) {
                       if (ev == WEBKIT_LOAD_STARTED) webkit_web_view_stop_loading(v);
                       else if (ev == WEBKIT_LOAD_COMMITTED) webkit_web_view_load_uri(v, kStartUrl);
                     }
                     if (ev != WEBKIT_LOAD_STARTED) return;
                     parked_replies().clear();
                     host().page_serial++;
                   }),
                   nullptr);
  install_script_dialogs(h.view);
  // Runs before the view's own handlers: when the user last pressed a key or
  // clicked (the clipboard is read only right after they did).
  g_signal_connect(h.view, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     host().last_user_input = g_get_monotonic_time();
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(h.view, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     host().last_user_input = g_get_monotonic_time();
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(h.view, "button-release-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     host().last_user_input = g_get_monotonic_time();
                     return FALSE;
                   }),
                   nullptr);

  h.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(h.window, AppConfig::kWindowTitle);
  gtk_window_set_default_size(h.window, AppConfig::kWidth, AppConfig::kHeight);
  GdkGeometry geo{};
  geo.min_width = AppConfig::kMinWidth;
  geo.min_height = AppConfig::kMinHeight;
  gtk_window_set_geometry_hints(h.window, nullptr, &geo, GDK_HINT_MIN_SIZE);
  // System decorations stay: the interface draws window buttons only on Windows.
  gtk_window_set_decorated(h.window, TRUE);
  gtk_container_add(GTK_CONTAINER(h.window), GTK_WIDGET(h.view));
  g_signal_connect(h.window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(h.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     host().view = nullptr;
                     host().window = nullptr;
                     gtk_main_quit();
                   }),
                   nullptr);
  h.app->set_event_sink(emit_to_page);
  webkit_web_view_load_uri(h.view, kStartUrl);
  gtk_widget_show_all(GTK_WIDGET(h.window));
  return true;
}

}  // namespace larko
