// The Server record that every HTTP handler works on, and the handlers.
// Routes() builds the router and wraps it in withCORS; it is the HTTP
// server's only handler.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "api/http.h"
#include "auth/auth.h"
#include "auth/hash_gate.h"
#include "store/store.h"
#include "util/timefmt.h"

namespace pelnik::api {

class Hub;      // change notices (hub.h)
class Pairing;  // pairing codes (pairing.h)
class Router;
class AddressLimiter;  // rate_limit.h

// Bodies above these sizes are cut off (the connection closes after the
// reply). JSON bodies: 8 MiB. Blob uploads: one byte past 50 MiB so the
// handler can tell an oversize upload.
constexpr size_t kMaxJSONBody = 8 * 1024 * 1024;
constexpr size_t kMaxBlobBody = 50 * 1024 * 1024 + 1;

// The answer of the local-server proof to `challenge` under `key`: the
// lower-case hex HMAC-SHA256 of "larko-local-server-proof:" + challenge.
std::string LocalProof(const std::string& key, const std::string& challenge);

struct Server {
  store::Store* st = nullptr;
  const auth::Manager* jwt = nullptr;
  Hub* hub = nullptr;
  Pairing* pairing = nullptr;
  AddressLimiter* loginFailures = nullptr;  // failed logins per client address
  bool openRegistration = false;
  std::string adminEmail;
  // Set when a desktop program runs this server as its local server: the key
  // of the loopback-only proof that this is the server it started.
  std::string localProofKey;
  Clock clock = Now;
  std::shared_ptr<const Router> router;  // built by Routes()

  // The whole request handler: withCORS around the router.
  Handler Routes();
  // Asked by the HTTP layer before a body is read: a route that needs a
  // token refuses a request without a valid one on its header alone (the
  // 401 reply, with CORS headers, is written); a login from an address out
  // of attempts is refused likewise (429).
  bool admitBody(Request& r, Response& w);
  bool admitLogin(Request& r, Response& w);
  // Body limit of the route that (method, path) reaches, for the HTTP layer.
  size_t BodyLimit(std::string_view method, std::string_view path) const;

  // --- handlers (one file per area) ---
  void handleHealthz(Request& r, Response& w);
  void handleStatusPage(Request& r, Response& w);
  void handleAdminPage(Request& r, Response& w);
  void handleWebUI(Request& r, Response& w);
  void handleLocalProof(Request& r, Response& w);

  void handleRegister(Request& r, Response& w);
  void handleLogin(Request& r, Response& w);
  void handleRefresh(Request& r, Response& w);
  void handleDeviceRegister(Request& r, Response& w);

  void handleVaultList(Request& r, Response& w);
  void handleVaultCreate(Request& r, Response& w);
  void handleVaultDelete(Request& r, Response& w);
  void handleVaultRename(Request& r, Response& w);

  void handlePush(Request& r, Response& w);
  void handlePull(Request& r, Response& w);
  void handleHistory(Request& r, Response& w);
  void handleDeleted(Request& r, Response& w);
  void handleBlobPut(Request& r, Response& w);
  void handleBlobGet(Request& r, Response& w);
  void handleBlobBatchUpload(Request& r, Response& w);
  void handleBlobBatchFetch(Request& r, Response& w);

  void handleAdminUsers(Request& r, Response& w);
  void handleAdminDeleteUser(Request& r, Response& w);

  void handlePairCreate(Request& r, Response& w);
  void handlePairClaim(Request& r, Response& w);

  void handleMCP(Request& r, Response& w);
  void handleMCPTokenCreate(Request& r, Response& w);
  void handleMCPTokenList(Request& r, Response& w);
  void handleMCPTokenDelete(Request& r, Response& w);

  // GET /ws behind authedWS.
  void handleWS(Request& r, Response& w, int64_t userID, const std::string& deviceID);

  // --- wrappers ---
  Handler authed(Handler inner);
  Handler requireAdmin(Handler inner);
  Handler authedWS();
  // Maps a hashing queue outcome to a reply; false when one was written.
  static bool hashed(Response& w, auth::HashStatus s);
  // The address a client is counted under for rate limits.
  std::string clientAddress(const Request& r) const;
  // Checks "Bearer <token>"; on failure the 401 reply is already written.
  bool parseBearer(Response& w, const std::string& authorization, int64_t* userID);
};

Handler withCORS(Handler inner);
// The CORS headers withCORS adds, for replies written outside it.
void applyCORS(const Request& r, Response& w);
int64_t userIDFrom(const Request& r);

}  // namespace pelnik::api
