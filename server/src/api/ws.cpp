// GET /ws: checks the WebSocket handshake headers, then hands the connection
// to the hub. A request that is not a WebSocket handshake gets the plain
// refusal a WebSocket server gives, and nothing is registered.
#include "api/hub.h"
#include "api/server.h"

namespace pelnik::api {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// True when the comma-separated header value lists `token` (ASCII case-insensitive).
bool TokenListHas(const std::string& value, std::string_view token) {
  size_t i = 0;
  while (i <= value.size()) {
    size_t comma = value.find(',', i);
    if (comma == std::string::npos) comma = value.size();
    size_t b = i, e = comma;
    while (b < e && IsSpace(value[b])) b++;
    while (e > b && IsSpace(value[e - 1])) e--;
    if (EqualFoldASCII(std::string_view(value).substr(b, e - b), token)) return true;
    i = comma + 1;
  }
  return false;
}

bool HeaderListsToken(const Request& r, std::string_view name, std::string_view token) {
  for (const auto& [k, v] : r.headers)
    if (EqualFoldASCII(k, name) && TokenListHas(v, token)) return true;
  return false;
}

bool IsB64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The key must be the base64 form of 16 bytes: 22 characters and "==".
bool ValidChallengeKey(const std::string& key) {
  if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
  for (size_t i = 0; i < 22; i++)
    if (!IsB64Char(key[i])) return false;
  return true;
}

void Refuse(Response& w, int status, std::string text) {
  w.Set("Sec-Websocket-Version", "13");
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.body = std::move(text);
}

}  // namespace

void Server::handleWS(Request& r, Response& w, int64_t userID, const std::string& deviceID) {
  if (!HeaderListsToken(r, "Connection", "upgrade") || !HeaderListsToken(r, "Upgrade", "websocket")) {
    Refuse(w, 400, "Bad Request\n");
    return;
  }
  if (r.method != "GET") {
    Refuse(w, 405, "Method Not Allowed\n");
    return;
  }
  if (!HeaderListsToken(r, "Sec-Websocket-Version", "13") ||
      !ValidChallengeKey(r.Header("Sec-Websocket-Key"))) {
    Refuse(w, 400, "Bad Request\n");
    return;
  }
  if (hub == nullptr) {
    Refuse(w, 503, "Service Unavailable\n");
    return;
  }
  Hub* h = hub;
  w.upgrade = [h, userID, deviceID](UpgradeSocket& u) { h->Accept(u, userID, deviceID); };
}

}  // namespace pelnik::api
