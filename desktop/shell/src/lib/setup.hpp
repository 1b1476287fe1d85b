// Application set-up: the plugins in their fixed order (file system, dialog,
// opener, updater, process, pelnik-saf, pelnik-launcher), then the shell's
// own handle registries (window, event, resources), the LocalServer state
// and the application commands. The GTK host supplies the plugins that need
// a display; tests supply stand-ins.
#pragma once
#include <functional>

#include "lib/app.hpp"

namespace larko {

struct HostPlugins {
  Plugin dialog, opener, updater, process, window, event;
};

// The two bridge plugins; empty stand-ins until they are linked in.
struct BridgePlugins {
  Plugin saf, launcher;
};

void setup_app(App& app, HostPlugins host, BridgePlugins bridge);

// A plugin of that name that knows no command.
Plugin empty_plugin(const std::string& name);

}  // namespace larko
