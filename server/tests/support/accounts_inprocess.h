// An in-process API for handler tests: a Server built with Routes() over a
// real SQLite store in a temporary folder, an access-token Manager and the
// server sharing one adjustable clock.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "api/http.h"
#include "api/server.h"
#include "auth/auth.h"
#include "store/sqlite.h"
#include "support/server_process.h"

namespace pelnik::testing {

class InProcessAPI {
 public:
  explicit InProcessAPI(const std::string& adminEmail = "admin@larko.example");

  // Seconds added to the real clock for the server and its token manager.
  std::atomic<int64_t> clockOffset{0};

  TempDir dir;
  std::string dbPath;
  std::unique_ptr<store::SQLiteStore> st;
  std::unique_ptr<auth::Manager> jwt;
  api::Server srv;
  api::Handler handler;
  Ctx ctx;

  // One request through the whole handler (CORS, router, wrappers).
  api::Response Do(const std::string& method, const std::string& target,
                   const std::string& body = "", const std::string& bearer = "");
  // An access token for the user, signed by this server's manager.
  std::string Token(int64_t userID);
  // A user made directly in the store with the given hash text (no hashing).
  int64_t MakeUser(const std::string& email, const std::string& hash = "not-a-hash");

  // Moves every stored refresh-token expiry `days` into the past: as if that
  // many days had gone by (the store compares expiries with its own clock).
  void AgeRefreshTokens(int days);
  // The stored expiry text of the token, "" when there is no such token.
  std::string RefreshExpiry(const std::string& token);
  // Rows of a table (via a separate connection to the same file).
  int64_t CountRows(const std::string& table);
  // Runs SQL on a separate connection; false on error.
  bool Exec(const std::string& sql);
};

}  // namespace pelnik::testing
