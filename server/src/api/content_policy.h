// The content security policies of the web interface, shared by the server
// (/app/) and the desktop program (its own scheme), so both hosts keep the
// interface under the same rules.
#pragma once
#include <string>
#include <string_view>

namespace pelnik::api {

// The page that hosts HTML notes whose scripts run (its own document, framed
// by the interface).
inline constexpr std::string_view kHtmlFrameName = "html-frame.html";

// The interface: its own scripts only (no inline script, no eval; WebAssembly
// may compile), no plugins, no <base>, no form submissions. Pictures and media
// may come from anywhere a note points to, and from blob:/data: addresses the
// interface makes; connections go to whichever sync server and assistant
// endpoint the user configured. `extra` sources (a host's own schemes) are
// added to pictures, media and connections.
inline std::string InterfacePolicy(std::string_view extra = {}) {
  std::string x = extra.empty() ? std::string() : " " + std::string(extra);
  return "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' blob: data: http: https:" + x + "; media-src 'self' blob: data: http: https:" + x +
         "; font-src 'self' data:; connect-src 'self' http: https: ws: wss: blob: data:" + x +
         "; worker-src 'self' blob:; frame-src 'self' blob: data:; object-src 'none'; base-uri 'none'; "
         "form-action 'none'; frame-ancestors 'none'";
}

// The HTML-note page: sandboxed without same-origin rights even when opened
// on its own, so whatever it runs never acts as the interface; inside that
// sandbox the note's page may do what a web page does.
inline constexpr std::string_view kHtmlFramePolicy =
    "sandbox allow-scripts allow-forms allow-modals allow-downloads; "
    "default-src * data: blob: 'unsafe-inline' 'unsafe-eval'; frame-ancestors 'self'";

}  // namespace pelnik::api
