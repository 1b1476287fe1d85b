// Loaded into the web process of the desktop program's view: takes a large
// answer of the shell (file bytes, or a command's reply text) that arrives
// as a sealed memory file in one message, and hands it to the page's bridge
// as a Uint8Array (or a string) without Base64 or a chain of IPC pieces.
// The message comes from the shell only (a page cannot send one), and the
// bridge's own take function decides whether a request of this page load is
// waiting for it.
#include <webkit2/webkit-web-extension.h>
#include <gio/gunixfdlist.h>

#include <errno.h>
#include <string.h>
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

static void on_page_created(WebKitWebExtension* ext, WebKitWebPage* page, gpointer user) {
  (void)ext;
  (void)user;
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), NULL);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* ext) {
  g_signal_connect(ext, "page-created", G_CALLBACK(on_page_created), NULL);
}
