// Loaded into the web process of the desktop program's view: takes a large
// answer of the shell (file bytes, or a command's reply text) that arrives
// as a sealed memory file in one message, and hands it to the page's bridge
// as a Uint8Array (or a string) without Base64 or a chain of IPC pieces.
// The message comes from the shell only (a page cannot send one), and the
// bridge's own take function decides whether a request of this page load is
// waiting for it.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // memfd_create and file seals
#endif
#include <webkit2/webkit-web-extension.h>
#include <gio/gunixfdlist.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <errno.h>
#include <string.h>
#include <stdint.h>
#include <unistd.h>

#define APP_PREFIX "larko://app/"

// Reads `size` bytes at the start of `fd` into `dst`.
static gboolean read_all(int fd, guint8* dst, gsize size) {
  gsize done = 0;
  while (done < size) {
    ssize_t n = pread(fd, dst + done, size - done, (off_t)done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return FALSE;
    done += (gsize)n;
  }
  return TRUE;
}

// Makes the pages of a new array's memory present before it is filled. Its
// memory comes fresh from the engine, and filling it page by page took one
// fault per 4 KiB page: on a virtual machine where a fault is costly, a
// 10 MB read spent over 90 % of its time there (240-290 ms against 3 ms).
// Large pages where the range allows, then every page in one call.
static void prefault(guint8* p, gsize len) {
  const uintptr_t page = 4096, huge = 2u << 20;
  uintptr_t a = ((uintptr_t)p + page - 1) & ~(page - 1);
  uintptr_t e = ((uintptr_t)p + len) & ~(page - 1);
  if (e <= a) return;
  uintptr_t ha = (a + huge - 1) & ~(huge - 1), he = e & ~(huge - 1);
  if (he > ha) (void)madvise((void*)ha, he - ha, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  // Older kernels refuse it (EINVAL): the fill then faults as before.
  (void)madvise((void*)a, e - a, MADV_POPULATE_WRITE);
#endif
}

// Parameters: (s id, h fd index, t size, b as_text). Reply: (b taken).
static gboolean deliver(WebKitWebPage* page, WebKitUserMessage* msg) {
  GVariant* params = webkit_user_message_get_parameters(msg);
  GUnixFDList* fds = webkit_user_message_get_fd_list(msg);
  if (!params || !fds || !g_variant_is_of_type(params, G_VARIANT_TYPE("(shtb)"))) return FALSE;
  const char* id = NULL;
  gint32 fd_index = -1;
  guint64 size = 0;
  gboolean as_text = FALSE;
  g_variant_get(params, "(&shtb)", &id, &fd_index, &size, &as_text);
  const char* uri = webkit_web_page_get_uri(page);
  if (!uri || strncmp(uri, APP_PREFIX, strlen(APP_PREFIX)) != 0) return FALSE;
  if (size > (guint64)G_MAXUINT32 * 2) return FALSE;
  int fd = g_unix_fd_list_get(fds, fd_index, NULL);
  if (fd < 0) return FALSE;
  // The page's top frame (the call is marked deprecated for pages whose
  // frames live in other processes; the application's page has none).
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  JSCContext* ctx = frame ? webkit_frame_get_js_context(frame) : NULL;
  gboolean taken = FALSE;
  if (ctx) {
    JSCValue* take = jsc_context_get_value(ctx, "__LARKO_SHELL_TAKE__");
    JSCValue* data = NULL;
    if (as_text) {
      // A reply's text: UTF-8 the shell has checked.
      guint8* buf = g_malloc((gsize)size + 1);
      if (read_all(fd, buf, (gsize)size)) {
        GBytes* bytes = g_bytes_new_take(buf, (gsize)size);
        data = jsc_value_new_string_from_bytes(ctx, bytes);
        g_bytes_unref(bytes);
      } else {
        g_free(buf);
      }
    } else {
      // The page's own array, filled straight from the memory file. (An
      // array over a mapping of the file would save the fill and the copy,
      // but this engine refuses outside memory for array buffers: it ends
      // the web process.)
      JSCValue* array = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, (gsize)size);
      gsize len = 0;
      guint8* dst = array ? jsc_value_typed_array_get_data(array, &len) : NULL;
      if (dst && len == size && size >= 64 * 1024) prefault(dst, len);
      if (array && (size == 0 || (dst && len == size && read_all(fd, dst, (gsize)size)))) data = array;
      else if (array) g_object_unref(array);
    }
    if (take && data && jsc_value_is_function(take)) {
      JSCValue* r = jsc_value_function_call(take, G_TYPE_STRING, id, JSC_TYPE_VALUE, data, G_TYPE_BOOLEAN, as_text, G_TYPE_NONE);
      if (r) {
        taken = jsc_value_is_boolean(r) && jsc_value_to_boolean(r);
        g_object_unref(r);
      }
      // A throw inside take is the page's own; the answer is simply not taken.
      jsc_context_clear_exception(ctx);
    }
    if (data) g_object_unref(data);
    if (take) g_object_unref(take);
    g_object_unref(ctx);
  }
  close(fd);
  webkit_user_message_send_reply(msg, webkit_user_message_new("larko-bytes", g_variant_new("(b)", taken)));
  return TRUE;
}

static gboolean on_message(WebKitWebPage* page, WebKitUserMessage* msg, gpointer user) {
  (void)user;
  if (g_strcmp0(webkit_user_message_get_name(msg), "larko-bytes") != 0) return FALSE;
  if (!deliver(page, msg))
    webkit_user_message_send_reply(msg, webkit_user_message_new("larko-bytes", g_variant_new("(b)", FALSE)));
  return TRUE;
}

// Bytes the page writes go the other way the same way: the page's bridge
// hands them to __LARKO_SHELL_SEND__(id, op, query, bytes), which copies them
// into a sealed memory file and sends it to the shell in one message. A
// request body took WebKit a second and more for 10 MB on a loaded machine
// (copied into the request, then piece by piece through its messages), where
// the memory file takes one copy. The shell checks the token in `query` and
// the grants and scope exactly as for a file request, and its answer (status,
// text) reaches the bridge's take function as "STATUS TEXT".
struct Sent {
  WebKitWebPage* page;
  char* id;
};

static void call_take(WebKitWebPage* page, const char* id, const char* text, gsize len) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  JSCContext* ctx = frame ? webkit_frame_get_js_context(frame) : NULL;
  if (!ctx) return;
  JSCValue* take = jsc_context_get_value(ctx, "__LARKO_SHELL_TAKE__");
  GBytes* bytes = g_bytes_new(text, len);
  JSCValue* data = jsc_value_new_string_from_bytes(ctx, bytes);
  g_bytes_unref(bytes);
  if (take && jsc_value_is_function(take)) {
    JSCValue* r = jsc_value_function_call(take, G_TYPE_STRING, id, JSC_TYPE_VALUE, data, G_TYPE_BOOLEAN, TRUE, G_TYPE_NONE);
    if (r) g_object_unref(r);
    jsc_context_clear_exception(ctx);
  }
  g_object_unref(data);
  if (take) g_object_unref(take);
  g_object_unref(ctx);
}

static void on_sent(GObject* source, GAsyncResult* res, gpointer user) {
  struct Sent* sent = user;
  GError* err = NULL;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), res, &err);
  GString* text = g_string_new(NULL);
  GVariant* p = reply ? webkit_user_message_get_parameters(reply) : NULL;
  if (p && g_variant_is_of_type(p, G_VARIANT_TYPE("(uay)"))) {
    guint32 status = 0;
    GVariant* body = NULL;
    g_variant_get(p, "(u@ay)", &status, &body);
    gsize n = 0;
    const char* b = g_variant_get_fixed_array(body, &n, 1);
    g_string_append_printf(text, "%u ", status);
    g_string_append_len(text, b, (gssize)n);
    g_variant_unref(body);
  } else {
    g_string_append_printf(text, "500 write_file failed: the shell did not answer%s%s", err ? ": " : "", err ? err->message : "");
  }
  if (err) g_error_free(err);
  if (reply) g_object_unref(reply);
  call_take(sent->page, sent->id, text->str, text->len);
  g_string_free(text, TRUE);
  g_object_unref(sent->page);
  g_free(sent->id);
  g_free(sent);
}

// (id, op, query, bytes) -> whether the bytes are on their way.
static gboolean send_bytes(const char* id, const char* op, const char* query, JSCValue* bytes, gpointer user) {
  WebKitWebPage* page = user;
  const char* uri = webkit_web_page_get_uri(page);
  if (!id || !op || !query || !bytes || !uri || strncmp(uri, APP_PREFIX, strlen(APP_PREFIX)) != 0) return FALSE;
  if (!jsc_value_is_typed_array(bytes) || jsc_value_typed_array_get_type(bytes) != JSC_TYPED_ARRAY_UINT8) return FALSE;
  gsize len = 0;
  const guint8* data = jsc_value_typed_array_get_data(bytes, &len);
  if (!data && len > 0) return FALSE;
  int fd = memfd_create("larko-write", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return FALSE;
  gsize done = 0;
  while (done < len) {
    ssize_t n = write(fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return FALSE;
    }
    done += (gsize)n;
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    close(fd);
    return FALSE;
  }
  GUnixFDList* list = g_unix_fd_list_new_from_array(&fd, 1);  // owns the descriptor now
  WebKitUserMessage* msg = webkit_user_message_new_with_fd_list("larko-send", g_variant_new("(ssh)", op, query, 0), list);
  g_object_unref(list);
  struct Sent* sent = g_new0(struct Sent, 1);
  sent->page = g_object_ref(page);
  sent->id = g_strdup(id);
  webkit_web_page_send_message_to_view(page, msg, NULL, on_sent, sent);
  return TRUE;
}

// A new document in the application's top frame gets the send function, fixed
// on its window (neither writable nor configurable: no script of the page
// can put another in its place to see what is sent).
static void on_window_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer user) {
  (void)user;
  if (!webkit_frame_is_main_frame(frame)) return;
  const char* uri = webkit_frame_get_uri(frame);
  if (!uri || strncmp(uri, APP_PREFIX, strlen(APP_PREFIX)) != 0) return;
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!ctx) return;
  JSCValue* fn = jsc_value_new_function(ctx, "send", G_CALLBACK(send_bytes), page, NULL, G_TYPE_BOOLEAN, 4, G_TYPE_STRING,
                                        G_TYPE_STRING, G_TYPE_STRING, JSC_TYPE_VALUE);
  JSCValue* global = jsc_context_get_global_object(ctx);
  jsc_value_object_define_property_data(global, "__LARKO_SHELL_SEND__", (JSCValuePropertyFlags)0, fn);
  g_object_unref(global);
  g_object_unref(fn);
  g_object_unref(ctx);
}

static void on_page_created(WebKitWebExtension* ext, WebKitWebPage* page, gpointer user) {
  (void)ext;
  (void)user;
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), NULL);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* ext) {
  g_signal_connect(ext, "page-created", G_CALLBACK(on_page_created), NULL);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_cleared), NULL);
}
