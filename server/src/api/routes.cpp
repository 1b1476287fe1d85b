// The route table, the wrappers around the handlers and the health check.
#include "api/blob_batch.h"
#include "api/json.h"
#include "api/router.h"
#include "api/server.h"
#include "api/version.h"

namespace pelnik::api {

namespace {
constexpr size_t kMCPBodyLimit = 1024 * 1024 + 1;  // one past 1 MiB, so oversize is seen
// Routes anyone may call without a token carry a few short texts: a small
// bound keeps a crowd of them from filling memory before any check.
constexpr size_t kOpenBodyLimit = 64 * 1024;
}  // namespace

// Builds the table and returns the handler for all requests. The table is shared between that
// handler and the router member, through which BodyLimit and admitBody look up the same routes.
// The lambdas capture this, so the Server must outlive the returned handler.
Handler Server::Routes() {
  auto rt = std::make_shared<Router>();
  auto h = [this](void (Server::*fn)(Request&, Response&)) -> Handler {
    return [this, fn](Request& r, Response& w) { (this->*fn)(r, w); };
  };
  // Routes wrapped in A also pass true as the last argument of Add. The two belong together: A
  // enforces the token when the handler runs, the flag lets admitBody refuse earlier. The flag
  // alone does not protect a handler reached through Handle.
  auto A = [this](Handler inner) { return authed(std::move(inner)); };
  const size_t J = kMaxJSONBody;
  const size_t O = kOpenBodyLimit;

  rt->Add("GET", "/healthz", h(&Server::handleHealthz), J);
  rt->Add("GET", "/api/v1/local/proof", h(&Server::handleLocalProof), O);
  rt->Add("GET", "/", h(&Server::handleStatusPage), J);
  rt->Add("GET", "/admin", h(&Server::handleAdminPage), J);
  // The "/app/" pattern needs at least one segment after "app", even an empty one, so the bare
  // "/app" has its own route that redirects.
  rt->Add("GET", "/app", [](Request&, Response& w) {
    w.status = 301;
    w.Set("Location", "/app/");
    w.Set("Content-Type", "text/html; charset=utf-8");
    w.body = "<a href=\"/app/\">Moved Permanently</a>.\n\n";
  }, J);
  rt->Add("*", "/app/", h(&Server::handleWebUI), J);
  rt->Add("POST", "/api/v1/auth/register", h(&Server::handleRegister), O);
  rt->Add("POST", "/api/v1/auth/login", h(&Server::handleLogin), O);
  rt->Add("POST", "/api/v1/auth/refresh", h(&Server::handleRefresh), O);
  rt->Add("GET", "/api/v1/vaults", A(h(&Server::handleVaultList)), J, true);
  rt->Add("POST", "/api/v1/vaults", A(h(&Server::handleVaultCreate)), J, true);
  rt->Add("POST", "/api/v1/devices", A(h(&Server::handleDeviceRegister)), J, true);
  rt->Add("DELETE", "/api/v1/vaults/{id}", A(h(&Server::handleVaultDelete)), J, true);
  rt->Add("PATCH", "/api/v1/vaults/{id}", A(h(&Server::handleVaultRename)), J, true);
  rt->Add("POST", "/api/v1/sync/push", A(h(&Server::handlePush)), J, true);
  rt->Add("GET", "/api/v1/sync/changes", A(h(&Server::handlePull)), J, true);
  rt->Add("GET", "/api/v1/sync/history", A(h(&Server::handleHistory)), J, true);
  rt->Add("GET", "/api/v1/sync/deleted", A(h(&Server::handleDeleted)), J, true);
  rt->Add("PUT", "/api/v1/blobs/{hash}", A(h(&Server::handleBlobPut)), kMaxBlobBody, true);
  rt->Add("GET", "/api/v1/blobs/{hash}", A(h(&Server::handleBlobGet)), J, true);
  rt->Add("POST", "/api/v1/blobs", A(h(&Server::handleBlobBatchUpload)), kMaxBlobBatchBody, true);
  rt->Add("POST", "/api/v1/blobs/fetch", A(h(&Server::handleBlobBatchFetch)), J, true);
  // A goes outside requireAdmin, so r.userID is already set when the inner handler runs.
  rt->Add("GET", "/api/v1/admin/users", A(requireAdmin(h(&Server::handleAdminUsers))), J, true);
  rt->Add("DELETE", "/api/v1/admin/users/{id}", A(requireAdmin(h(&Server::handleAdminDeleteUser))), J, true);
  rt->Add("POST", "/api/v1/pairing/create", A(h(&Server::handlePairCreate)), J, true);
  rt->Add("POST", "/api/v1/pairing/claim", h(&Server::handlePairClaim), O);
  rt->Add("POST", "/mcp", h(&Server::handleMCP), kMCPBodyLimit);
  rt->Add("POST", "/api/v1/mcp/tokens", A(h(&Server::handleMCPTokenCreate)), J, true);
  rt->Add("GET", "/api/v1/mcp/tokens", A(h(&Server::handleMCPTokenList)), J, true);
  rt->Add("DELETE", "/api/v1/mcp/tokens/{id}", A(h(&Server::handleMCPTokenDelete)), J, true);
  // Not flagged as needing a token: authedWS also takes it from the query, and admitBody, which
  // reads only the header, would turn such clients away.
  rt->Add("GET", "/ws", authedWS(), J);

  router = rt;
  // CORS wraps the whole router, so 404, 405 and 401 replies carry the headers too, and a
  // pre-flight is answered before the router could reject OPTIONS.
  return withCORS([rt](Request& r, Response& w) { rt->Handle(r, w); });
}

// Until Routes has run there is no table, and every request gets kMaxJSONBody.
size_t Server::BodyLimit(std::string_view method, std::string_view path) const {
  return router ? router->BodyLimit(method, path, kMaxJSONBody) : kMaxJSONBody;
}

// Returns false once a refusal has been written to w. True only admits the request: authed parses
// the token again and sets r.userID, which is why uid is dropped here.
bool Server::admitBody(Request& r, Response& w) {
  if (r.method == "POST" && r.path == "/api/v1/auth/login") return admitLogin(r, w);
  if (r.method == "OPTIONS" || !router || !router->NeedsToken(r.method, r.path)) return true;
  // A refusal here does not pass through withCORS, and without these headers a browser would hide
  // the 401 from the calling page.
  applyCORS(r, w);
  int64_t uid = 0;
  return parseBearer(w, r.Header("Authorization"), &uid);
}

void applyCORS(const Request& r, Response& w) {
    std::string origin = r.Header("Origin");
    if (!origin.empty()) {
      w.Set("Access-Control-Allow-Origin", origin);
      // The reply depends on the caller's origin, so caches must keep a copy for each one.
      w.Add("Vary", "Origin");
      w.Set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      // The headers the interface sends, never what a pre-flight asks for:
      // an echo would let any page have a browser send forwarding headers
      // (X-Real-IP) that a loopback peer is believed on.
      w.Set("Access-Control-Allow-Headers", "Authorization, Content-Type, X-Device-Id");
      // Scripts from another origin can read this header, set by handleHealthz, only if it is
      // listed.
      w.Set("Access-Control-Expose-Headers", "X-Larko-Version");
      w.Set("Access-Control-Max-Age", "86400");
    }
}

Handler withCORS(Handler inner) {
  return [inner = std::move(inner)](Request& r, Response& w) {
    applyCORS(r, w);
    if (r.method == "OPTIONS") {
      w.status = 204;
      w.body.clear();
      return;
    }
    inner(r, w);
  };
}

bool Server::parseBearer(Response& w, const std::string& authorization, int64_t* userID) {
  static constexpr std::string_view kPrefix = "Bearer ";
  // The match is case-sensitive. A header shorter than the prefix fails here too, so the substr
  // below starts within the string.
  if (authorization.compare(0, kPrefix.size(), kPrefix) != 0) {
    writeErr(w, 401, "unauthorized", "缺少 Bearer token");
    return false;
  }
  int64_t uid = 0;
  // ParseAccess gives a true value on failure. Without a jwt object every token is refused.
  if (jwt == nullptr || jwt->ParseAccess(authorization.substr(kPrefix.size()), &uid)) {
    writeErr(w, 401, "token_invalid", "token 无效或已过期");
    return false;
  }
  *userID = uid;
  return true;
}

Handler Server::authed(Handler inner) {
  return [this, inner = std::move(inner)](Request& r, Response& w) {
    int64_t uid = 0;
    if (!parseBearer(w, r.Header("Authorization"), &uid)) return;
    r.userID = uid;
    inner(r, w);
  };
}

Handler Server::authedWS() {
  return [this](Request& r, Response& w) {
    std::string token = r.Query("token");
    // The query comes first because browser scripts cannot set an Authorization header on a
    // WebSocket; the header serves other clients.
    if (token.empty()) {
      std::string auth = r.Header("Authorization");
      if (auth.rfind("Bearer ", 0) == 0) token = auth.substr(7);
    }
    int64_t uid = 0;
    // The prefix is put back to reuse parseBearer. With no token at all the text is just "Bearer
    // ", which passes the prefix test and goes on to ParseAccess as an empty token.
    if (!parseBearer(w, "Bearer " + token, &uid)) return;
    r.userID = uid;
    handleWS(r, w, uid, r.Query("device"));
  };
}

int64_t userIDFrom(const Request& r) { return r.userID; }

void Server::handleHealthz(Request&, Response& w) {
  w.Set("X-Larko-Version", kServerVersion);
  json body = json::object();
  body["status"] = "ok";
  writeJSON(w, 200, body);
}

}  // namespace pelnik::api
