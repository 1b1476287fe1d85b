// The "updater" plugin of the page: network work runs on a thread of its own
// and answers when done; download progress goes to the page as events.
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/args.hpp"
#include "localserver/service_commands.h"
#include "updater/updater.h"

namespace larko {

namespace {

constexpr const char* kProgressEvent = "updater://download-progress";

// `installHint` tells the page, before any download, that this build cannot
// install the package itself and what the user does instead.
nlohmann::json info_json(const UpdateInfo& u, const UpdaterConfig& cfg) {
  return {{"version", u.version},           {"currentVersion", cfg.current_version}, {"notes", u.notes},
          {"date", u.date},                 {"canInstall", false},                   {"installHint", install_update_error()}};
}

void check_cmd(Request req) {
  auto cfg = updater_config_from_env();
  auto r = check_for_update(cfg, curl_http_get());
  if (r.index() == 1) return req.reply(Outcome::failure(std::get<1>(r)));
  const auto& u = std::get<0>(r);
  req.reply(u ? Outcome::success(info_json(*u, cfg)) : Outcome::success_null());
}

// Downloads and verifies; installing needs an installer format this build
// does not have, so a verified package ends in that message.
void download_cmd(App& app, Request req, bool install) {
  auto cfg = updater_config_from_env();
  auto get = curl_http_get();
  auto r = check_for_update(cfg, get);
  if (r.index() == 1) return req.reply(Outcome::failure(std::get<1>(r)));
  const auto& u = std::get<0>(r);
  if (!u) return req.reply(Outcome::failure("没有可用的更新"));
  DownloadEvents ev;
  ev.started = [&app](uint64_t len) {
    nlohmann::json p = {{"event", "Started"}, {"contentLength", len}};
    app.emit(kProgressEvent, p.dump());
  };
  ev.chunk = [&app](uint64_t n) {
    nlohmann::json p = {{"event", "Progress"}, {"chunkLength", n}};
    app.emit(kProgressEvent, p.dump());
  };
  ev.finished = [&app] { app.emit(kProgressEvent, R"({"event":"Finished"})"); };
  auto d = download_update(cfg, *u, get, ev);
  if (d.index() == 1) return req.reply(Outcome::failure(std::get<1>(d)));
  if (install) return req.reply(Outcome::failure(install_update_error()));
  req.reply(Outcome::success_null());
}

}  // namespace

Plugin make_updater_plugin() {
  Plugin p;
  p.name = "updater";
  p.invoke = [](App& app, Request& req) {
    if (req.cmd == "check") {
      std::thread(check_cmd, std::move(req)).detach();
    } else if (req.cmd == "download" || req.cmd == "download_and_install") {
      bool install = req.cmd == "download_and_install";
      std::thread([&app, install](Request r) { download_cmd(app, std::move(r), install); }, std::move(req)).detach();
    } else if (req.cmd == "install") {
      req.reply(Outcome::failure(install_update_error()));
    } else {
      return false;
    }
    return true;
  };
  return p;
}

}  // namespace larko
