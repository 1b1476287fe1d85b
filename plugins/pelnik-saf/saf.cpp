/*
 * Answers the storage-access commands on desktop, where even a call whose arguments read correctly
 * ends in a failure. make_saf_plugin gives the host a setup step that stores a shared Saf, and a
 * handler that looks the command up in a static table, reads its keys and replies. The handler
 * returns true once it has replied; false leaves the request unanswered for the caller.
 */
#include "pelnik-saf/saf.hpp"

#include <map>

#include "lib/args.hpp"
#include "pelnik-launcher/records.hpp"

namespace larko {

std::string saf_unsupported() { return "SAF 只在安卓上可用"; }

namespace {

const std::map<std::string, std::vector<const char*>, std::less<>>& commands() {
  static const std::map<std::string, std::vector<const char*>, std::less<>> table = {
      {"pick_vault_folder", {}},
      {"take_pending_pick", {}},
      {"list_entries", {"tree"}},
      {"read_text", {"tree", "path"}},
      {"read_binary", {"tree", "path"}},
      {"write_text", {"tree", "path", "content"}},
      {"write_binary", {"tree", "path", "base64"}},
      {"remove_entry", {"tree", "path"}},
      {"entry_exists", {"tree", "path"}},
  };
  return table;
}

bool saf_invoke_handler(App& app, Request& req) {
  auto it = commands().find(req.cmd);  // exact, case-sensitive
  if (it == commands().end()) return false;
  // The first key that can't be read ends the call, so the key order in the table decides which
  // error a call with several faults gets.
  for (const char* key : it->second) {
    auto v = arg_string(req, key);
    if (!v) {
      req.reply(Outcome::failure(v.error()));
      return true;
    }
  }
  (void)app.get<Saf>();
  req.reply(Outcome::failure(saf_unsupported()));
  return true;
}

}  // namespace

Plugin make_saf_plugin() {
  Plugin p;
  p.name = "pelnik-saf";
  p.setup = [](App& app) { app.state().manage<Saf>(std::make_shared<Saf>()); };
  p.invoke = saf_invoke_handler;
  return p;
}

std::string write_saf_entries(const std::vector<SafEntry>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); i++) {
    if (i) out += ',';
    out += "{\"path\":" + launcher::json_text(entries[i].path) + ",\"mtime\":" + std::to_string(entries[i].mtime) +
           ",\"size\":" + std::to_string(entries[i].size) + "}";
  }
  return out + "]";
}

}  // namespace larko
