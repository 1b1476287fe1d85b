// The GTK side of the desktop program: the main window, its web view with
// persistent website data, the embedded interface served from the "larko"
// scheme, and the command bridge (top frame only, per-process token, replies
// and events on the UI thread).
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <string>

#include "lib/app.hpp"

namespace larko {

inline constexpr const char* kAppScheme = "larko";
inline constexpr const char* kAppOrigin = "larko://app";
inline constexpr const char* kStartUrl = "larko://app/app/index.html";

struct Host {
  App* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string token;
  uint64_t page_serial = 0;   // counts page loads: answers never reach a later page
  // The web process loads our extension: large answers go as memory files
  // (read on worker threads; cleared on the UI thread if it does not answer).
  std::atomic<bool> bytes_extension{false};
  int64_t last_user_input = 0; // monotonic time (µs) of the last key press or click in the view
  bool closing = false;       // the close handshake has started
  bool close_allowed = false; // the page has written what was typed (or the wait ran out)
};

Host& host();

// Creates the window and web view and loads the interface.
bool create_main_window(Host& h);
// Runs `fn` on the UI thread (from any thread).
void on_ui(std::function<void()> fn);
// True when `uri` belongs to the application's own pages.
bool is_app_uri(const char* uri);

// Plugins that need GTK.
Plugin make_dialog_plugin();
Plugin make_opener_plugin();
Plugin make_process_plugin();
Plugin make_window_plugin();
Plugin make_event_plugin();
// Alert and confirm of the page as native dialogs.
void install_script_dialogs(WebKitWebView* view);
// Opens a URL with the system's handler when its scheme is allowed.
bool open_url_external(const std::string& url);

// True when the embedded interface holds its page (index.html).
bool check_embedded_interface();

// The process's saved arguments, for restart.
void save_argv(int argc, char** argv);

}  // namespace larko
