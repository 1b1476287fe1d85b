/*
 * Answers the launcher commands on the desktop, where none of them can succeed. The handler looks
 * the command up in a table of argument readers, reports a reading error if there is one, and
 * otherwise replies with the Android-only message. A bad argument is thus reported ahead of the
 * missing platform support.
 */
#include "pelnik-launcher/launcher.hpp"

#include <map>

#include "lib/args.hpp"
#include "pelnik-launcher/records.hpp"

namespace larko {

using json = nlohmann::json;

std::string launcher_unsupported() { return "桌面快捷方式与小部件只在安卓上可用"; }

namespace {

// Reads the argument under `key` with `reader`; the record is dropped, only
// whether it read matters on the desktop.
template <typename T>
std::optional<std::string> read_arg(const Request& req, const char* key, Result<T> (*reader)(const json&)) {
  auto v = arg_value(req, key);
  if (!v) return v.error();
  auto r = reader(**v);
  // The reader's message names neither argument nor command, so both are added here.
  if (!r) return arg_error(key, req.cmd, r.error());
  return std::nullopt;
}

Result<bool> read_live(const json& v) { return jr::read_bool(v); }

using Reader = std::function<std::optional<std::string>(const Request&)>;

// A reader returns nothing when its argument is good. The three commands without arguments return
// that at once and go straight to the Android-only reply.
const std::map<std::string, Reader, std::less<>>& commands() {
  static const std::map<std::string, Reader, std::less<>> table = {
      {"bound_notes", [](const Request&) { return std::optional<std::string>(); }},
      {"take_launch_action", [](const Request&) { return std::optional<std::string>(); }},
      {"take_pending_toggles", [](const Request&) { return std::optional<std::string>(); }},
      {"rebind_notes", [](const Request& r) { return read_arg(r, "ops", &launcher::read_rebind_ops); }},
      {"set_shortcuts", [](const Request& r) { return read_arg(r, "shortcuts", &launcher::read_shortcut_specs); }},
      {"set_note_list", [](const Request& r) { return read_arg(r, "list", &launcher::read_note_list); }},
      {"set_todo_live", [](const Request& r) { return read_arg(r, "live", &read_live); }},
      {"pin_note_widget", [](const Request& r) { return read_arg(r, "snapshot", &launcher::read_note_snapshot); }},
      {"set_note_snapshot", [](const Request& r) { return read_arg(r, "snapshot", &launcher::read_note_snapshot); }},
      {"set_recent_notes", [](const Request& r) { return read_arg(r, "items", &launcher::deserialize_recent_note); }},
      {"set_todo_snapshot", [](const Request& r) { return read_arg(r, "snapshot", &launcher::read_todo_snapshot); }},
  };
  return table;
}

bool launcher_invoke_handler(App& app, Request& req) {
  auto it = commands().find(req.cmd);  // exact, case-sensitive
  // False leaves the request unanswered for the caller to deal with; each path below replies
  // exactly once and returns true.
  if (it == commands().end()) return false;
  if (auto err = it->second(req)) {
    req.reply(Outcome::failure(*err));
    return true;
  }
  (void)app.get<Launcher>();
  req.reply(Outcome::failure(launcher_unsupported()));
  return true;
}

}  // namespace

Plugin make_launcher_plugin() {
  Plugin p;
  p.name = "pelnik-launcher";
  // The state is registered here because the handler fetches Launcher from the app for every
  // command whose argument reads well.
  p.setup = [](App& app) { app.state().manage<Launcher>(std::make_shared<Launcher>()); };
  p.invoke = launcher_invoke_handler;
  return p;
}

}  // namespace larko
