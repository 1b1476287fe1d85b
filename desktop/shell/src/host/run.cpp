#include "host/run.hpp"

#include <gtk/gtk.h>

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "host/host.hpp"
#include "host/instance.hpp"
#include "lib/setup.hpp"
#include "printpdf/print_pdf.hpp"
#if LARKO_HAVE_BRIDGE_PLUGINS
#include "bridge_plugins.hpp"
#endif

namespace larko {

namespace {

// Test hook: LARKO_E2E_SCRIPT names a file holding the body of an async
// function; once the interface has loaded it runs in the page and its JSON
// result is printed on standard output as one line "E2E-RESULT <json>",
// then the program closes its window. A script that reloads the page (it
// can keep its progress in sessionStorage) runs again once the new page has
// loaded; what the page it left behind answers is ignored.
struct E2EScript {
  std::string body;
  uint64_t ran_in = 0;  // the page load it last started in (0: none yet)
  bool done = false;
};

void run_e2e_script(WebKitWebView* view, E2EScript* script) {
  const uint64_t serial = host().page_serial;
  if (script->done || script->ran_in == serial) return;
  script->ran_in = serial;
  webkit_web_view_call_async_javascript_function(
      view, script->body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* o, GAsyncResult* res, gpointer p) {
        auto* script = static_cast<E2EScript*>(p);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(o), res, &err);
        // WebKit's word for a call whose page went away (a reload can end
        // the call before the new load is under way).
        const bool page_gone = !v && err && err->message && std::strstr(err->message, "no longer reachable");
        if (script->done || script->ran_in != host().page_serial || page_gone) {
          // The page it ran in has gone; the next load runs it again.
          if (v) g_object_unref(v);
          if (err) g_error_free(err);
          return;
        }
        script->done = true;
        if (v) {
          char* text = jsc_value_to_json(v, 0);
          std::printf("E2E-RESULT %s\n", text ? text : "null");
          g_free(text);
          g_object_unref(v);
        } else {
          std::printf("E2E-ERROR %s\n", err ? err->message : "unknown");
        }
        if (err) g_error_free(err);
        std::fflush(stdout);
        if (host().window) gtk_window_close(host().window);
      },
      script);
}

}  // namespace

// The application context (built-in configuration and interface files) is
// made on a thread of its own with 8 MiB of stack.
bool build_context_on_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t t;
  static std::atomic<bool> built{false};
  int rc = pthread_create(
      &t, &attr,
      [](void*) -> void* {
        pthread_setname_np(pthread_self(), "larko-context");
        built = check_embedded_interface();
        return nullptr;
      },
      nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return false;
  }
  pthread_join(t, nullptr);
  if (!built) {
    std::fprintf(stderr, "larko-note-desktop: creating the generated application context failed\n");
    return false;
  }
  return true;
}

int run(int argc, char** argv) {
  save_argv(argc, argv);
  if (!build_context_on_thread()) return 101;
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr,
                 "larko-note-desktop: error while running the application: cannot open the display (is DISPLAY "
                 "set?)\n");
    return 101;
  }
  static App app;
  if (auto r = ensure_private_dir(app.data_dir()); !r) {
    std::fprintf(stderr, "larko-note-desktop: error while running the application: data folder %s: %s\n",
                 app.data_dir().c_str(), r.error().c_str());
    return 101;
  }
  // A second start on the same profile brings the running window to the
  // front and ends: two copies would write the same vault and state.
  std::string instance_error;
  switch (claim_instance(app.data_dir(), instance_error)) {
    case InstanceRole::Primary:
      break;
    case InstanceRole::HandedOver:
      std::fprintf(stderr, "larko-note-desktop: already running on this profile; its window was brought to the front\n");
      return 0;
    case InstanceRole::Failed:
      std::fprintf(stderr, "larko-note-desktop: error while running the application: %s\n", instance_error.c_str());
      return 101;
  }
  HostPlugins hp;
  hp.dialog = make_dialog_plugin();
  hp.opener = make_opener_plugin();
  hp.process = make_process_plugin();
  hp.window = make_window_plugin();
  hp.event = make_event_plugin();
  BridgePlugins bp;
#if LARKO_HAVE_BRIDGE_PLUGINS
  bp.saf = make_saf_plugin();
  bp.launcher = make_launcher_plugin();
#endif
  setup_app(app, std::move(hp), std::move(bp));
  install_pdf_commands(app);

  Host& h = host();
  h.app = &app;
  if (!create_main_window(h)) {
    std::fprintf(stderr, "larko-note-desktop: error while running the application: cannot create the window\n");
    return 101;
  }
  present_if_asked();
  if (const char* script = std::getenv("LARKO_E2E_SCRIPT"); script && *script) {
    std::ifstream in(script);
    std::stringstream ss;
    ss << in.rdbuf();
    auto* e2e = new E2EScript{ss.str()};
    g_signal_connect(h.view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer p) {
                       if (ev == WEBKIT_LOAD_FINISHED) run_e2e_script(v, static_cast<E2EScript*>(p));
                     }),
                     e2e);
  }
  gtk_main();
  app.run_exit_hooks();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace larko
