// MCP tokens: long-lived secrets a user creates for an AI agent. The plain
// token is shown once, in the create reply; the store keeps only its hash.
#include <charconv>

#include "api/json.h"
#include "api/mcp.h"
#include "api/mcp_text.h"
#include "api/server.h"
#include "auth/auth.h"

namespace pelnik::api {
namespace {

// UTC with whole seconds: 2026-10-17T01:46:26Z (the fraction is cut, not rounded).
std::string FormatSeconds(Time t) {
  std::string s = FormatMillis(t);  // ...:SS.mmmZ
  return s.substr(0, s.size() - 5) + "Z";
}

// Base-10 signed 64-bit integer: optional sign, digits only, no overflow.
bool ParseID(const std::string& text, int64_t* out) {
  std::string_view s = text;
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s[0] == '+' || (plus && s[0] == '-')) return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  *out = v;
  return true;
}

}  // namespace

Err newMCPToken(std::string* token) {
  std::string bytes;
  if (!auth::RandomBytes(24, &bytes)) return Err("crypto/rand: no random bytes");
  *token = std::string(kMCPTokenPrefix) + auth::HexLower(bytes);
  return Err();
}

std::string hashToken(std::string_view token) { return auth::Sha256Hex(mcptext::Trim(token)); }

void Server::handleMCPTokenCreate(Request& r, Response& w) {
  // A missing, empty or malformed body is an unnamed token, not an error.
  std::string name;
  ojson doc;
  if (ParseJSONPrefix(r.body, &doc)) {
    Fields f(&doc);
    name = f.Str("name");
  }
  name = mcptext::Trim(name);
  // A name no store can keep counts as malformed too.
  if (name.empty() || !StorableText(name)) name = "未命名";

  std::string token;
  if (newMCPToken(&token)) {
    writeErr(w, 500, "internal", "生成令牌失败");
    return;
  }
  if (st == nullptr || st->CreateMCPToken(r.ctx, hashToken(token), r.userID, name)) {
    writeErr(w, 500, "internal", "保存令牌失败");
    return;
  }
  json body = json::object();
  body["name"] = name;
  body["note"] = "这串明文只显示这一次，请立刻保存。丢了就重新签发一张。";
  body["token"] = token;
  writeJSON(w, 200, body);
}

void Server::handleMCPTokenList(Request& r, Response& w) {
  std::vector<store::MCPToken> tokens;
  if (st == nullptr || st->ListMCPTokens(r.ctx, r.userID, &tokens)) {
    writeErr(w, 500, "internal", "读取失败");
    return;
  }
  json list = json::array();
  for (const auto& t : tokens) {
    json item = json::object();
    item["created_at"] = FormatSeconds(t.CreatedAt);
    item["id"] = t.ID;
    if (t.LastUsedAt) item["last_used_at"] = FormatSeconds(*t.LastUsedAt);
    item["name"] = t.Name;
    item["prefix"] = t.Prefix;
    list.push_back(std::move(item));
  }
  json body = json::object();
  body["tokens"] = std::move(list);
  writeJSON(w, 200, body);
}

void Server::handleMCPTokenDelete(Request& r, Response& w) {
  int64_t id = 0;
  if (!ParseID(r.Param("id"), &id)) {
    writeErr(w, 400, "bad_request", "id 不合法");
    return;
  }
  // Someone else's token and a store failure look the same: nothing deleted.
  if (st == nullptr || st->DeleteMCPToken(r.ctx, r.userID, id)) {
    writeErr(w, 404, "not_found", "没有这张令牌");
    return;
  }
  json body = json::object();
  body["deleted"] = id;
  writeJSON(w, 200, body);
}

}  // namespace pelnik::api
