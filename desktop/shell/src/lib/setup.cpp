#include "lib/setup.hpp"

#include "lib/commands.hpp"
#include "lib/fs_service.hpp"
#include "lib/local_server_state.hpp"
#include "localserver/service_commands.h"

namespace larko {

Plugin empty_plugin(const std::string& name) {
  Plugin p;
  p.name = name;
  p.invoke = [](App&, Request&) { return false; };
  return p;
}

void setup_app(App& app, HostPlugins host, BridgePlugins bridge) {
  // A plugin that already has a name is passed on as it came; the given name is not compared with
  // it.
  auto named = [](Plugin p, const char* name) {
    if (p.name.empty()) p = empty_plugin(name);
    return p;
  };
  app.register_plugin(make_fs_plugin());
  app.register_plugin(named(std::move(host.dialog), "dialog"));
  app.register_plugin(named(std::move(host.opener), "opener"));
  if (host.updater.name.empty()) host.updater = make_updater_plugin();
  app.register_plugin(named(std::move(host.updater), "updater"));
  app.register_plugin(named(std::move(host.process), "process"));
  app.register_plugin(named(std::move(bridge.saf), "pelnik-saf"));
  app.register_plugin(named(std::move(bridge.launcher), "pelnik-launcher"));
  // The shell's own registries, always present.
  app.register_plugin(named(std::move(host.window), "window"));
  app.register_plugin(named(std::move(host.event), "event"));
  app.register_plugin(make_resources_plugin());
  app.state().manage<LocalServer>(std::make_shared<LocalServer>());
  install_app_commands(app);
}

}  // namespace larko
