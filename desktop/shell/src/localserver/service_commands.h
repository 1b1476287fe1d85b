// The application commands backed by the desktop services: the local server
// (available, status, start, stop), LAN discovery and the firewall rule; and
// the updater plugin.
#pragma once

#include "lib/app.hpp"

namespace larko {

struct LocalServerConfig;

/** Fills the dispatcher's entries of the service commands. */
void install_service_commands(App& app);

/** The same, with the local server's settings replaced (tests use another port and a stand-in server). */
void install_service_commands(App& app, const LocalServerConfig& cfg);

/** The "updater" plugin: check, download, install, download_and_install. */
Plugin make_updater_plugin();

}  // namespace larko
