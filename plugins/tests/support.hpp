// Calls a plugin command through the application as the bridge does.
#pragma once
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "bridge_plugins.hpp"
#include "lib/json_reader.hpp"
#include "lib/setup.hpp"

namespace larko::testing {

inline App& app() {
  static App* a = [] {
    auto* x = new App();
    BridgePlugins b;
    b.saf = make_saf_plugin();
    b.launcher = make_launcher_plugin();
    setup_app(*x, {}, std::move(b));
    return x;
  }();
  return *a;
}

inline Outcome send(Request req) {
  auto p = std::make_shared<std::promise<Outcome>>();
  auto fut = p->get_future();
  req.reply = Reply([p](Outcome o) { p->set_value(std::move(o)); });
  app().handle(std::move(req));
  return fut.get();
}

// The error text of a call whose payload is the JSON text `args`.
inline std::string answer(const std::string& plugin, const std::string& cmd, const std::string& args) {
  auto v = jr::parse(args);
  if (!v) return "<bad test JSON: " + v.error() + ">";
  Outcome o = send(make_request(plugin, cmd, *v));
  if (o.ok) return "<ok " + o.json + ">";
  return nlohmann::json::parse(o.json).get<std::string>();
}

// The same, handed to the plugin's own dispatcher without the grants check
// (a name outside the grants never reaches it through the shell). A call the
// dispatcher gives back gets the shell's "Command {name} not found".
inline std::string answer_direct(const std::string& plugin, const std::string& cmd, const std::string& args) {
  auto v = jr::parse(args);
  if (!v) return "<bad test JSON: " + v.error() + ">";
  for (const auto& p : app().plugins()) {
    if (p.name != plugin) continue;
    std::string text;
    Request req = make_request(plugin, cmd, *v, Reply([&text](Outcome o) { text = o.ok ? "<ok>" : nlohmann::json::parse(o.json).get<std::string>(); }));
    if (!p.invoke(app(), req)) return "Command " + cmd + " not found";
    return text;
  }
  return "<no plugin>";
}

inline std::string answer_bytes(const std::string& plugin, const std::string& cmd) {
  Outcome o = send(make_bytes_request(plugin, cmd, "\x00\xff"));
  if (o.ok) return "<ok " + o.json + ">";
  return nlohmann::json::parse(o.json).get<std::string>();
}

}  // namespace larko::testing
