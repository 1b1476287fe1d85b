#include "localserver/service_commands.h"

#include <nlohmann/json.hpp>
#include <cstdlib>
#include <thread>

#include "discover/discover.h"
#include "discover/net.h"
#include "firewall/firewall.h"
#include "lib/args.hpp"
#include "lib/local_server_state.hpp"
#include "localserver/local_server.h"

namespace larko {

namespace {

Outcome status_outcome(const LocalServerStatus& st) { return Outcome{true, st.json()}; }

// The settings for this application: its own data folder holds the server's.
LocalServerConfig config_for(App& app, const LocalServerConfig& base) {
  LocalServerConfig cfg = base;
  if (cfg.data_dir.empty() && !app.data_dir().empty()) cfg.data_dir = app.data_dir() + "/server";
  // A slow or busy machine may need longer for the server's first start.
  if (auto limit = ready_limit_setting(std::getenv("LARKO_LOCAL_SERVER_READY_SECONDS"))) cfg.ready_limit = *limit;
  return cfg;
}

}  // namespace

void install_service_commands(App& app) { install_service_commands(app, LocalServerConfig{}); }

void install_service_commands(App& app, const LocalServerConfig& base) {
  app.set_command("local_server_available", {false, [base](App&, Request& req) {
                    bool found = base.server_exe.empty() ? find_server_exe().index() == 0 : true;
                    req.reply(Outcome{true, found ? "true" : "false"});
                  }});
  // "Running" means this program's own server answers: any other program on
  // the port is not the user's sync server.
  app.set_command("local_server_status", {false, [base](App& app, Request& req) {
                    req.reply(status_outcome(server_status(own_server_running(config_for(app, base)), base.port)));
                  }});
  app.set_command("start_local_server", {false, [base](App& app, Request& req) {
                    auto email = arg_string(req, "email");
                    if (!email) return req.reply(Outcome::failure(email.error()));
                    auto password = arg_string(req, "password");
                    if (!password) return req.reply(Outcome::failure(password.error()));
                    auto ls = app.get<LocalServer>();
                    if (!ls) return req.reply(Outcome::failure("本机同步服务的状态不可用"));
                    auto r = start_local_server(*ls, *email, *password, config_for(app, base));
                    if (r.index() == 1) return req.reply(Outcome::failure(std::get<1>(r)));
                    req.reply(status_outcome(std::get<0>(r)));
                  }});
  app.set_command("stop_local_server", {false, [base](App& app, Request& req) {
                    auto ls = app.get<LocalServer>();
                    if (ls) stop_local_server_child(*ls);
                    req.reply(status_outcome(server_status(own_server_running(config_for(app, base)), base.port)));
                  }});
  // Each discovery gets a thread of its own rather than a worker of the
  // shared pool: several long discoveries must not hold up a PDF export.
  app.set_command("discover_servers", {false, [](App&, Request& req) {
                    std::thread([req = std::move(req)]() mutable {
                      auto timeout = arg_u64(req, "timeoutMs");
                      if (!timeout) return req.reply(Outcome::failure(timeout.error()));
                      auto r = discover_servers(*timeout);
                      if (r.index() == 1) return req.reply(Outcome::failure(std::get<1>(r)));
                      req.reply(Outcome{true, discovered_json(std::get<0>(r))});
                    }).detach();
                  }});
  app.set_command("firewall_status", {false, [](App&, Request& req) {
                    req.reply(Outcome{true, firewall_status().json()});
                  }});
  app.set_command("fix_firewall", {false, [](App&, Request& req) {
                    auto r = fix_firewall();
                    if (r.index() == 1) return req.reply(Outcome::failure(std::get<1>(r)));
                    req.reply(Outcome::success(std::get<0>(r)));
                  }});
  // The local server ends with the application.
  app.on_exit([&app] {
    if (auto ls = app.get<LocalServer>()) stop_local_server_child(*ls);
  });
}

}  // namespace larko
