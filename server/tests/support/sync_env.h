// An in-process server over a real store in a temporary folder (SQLite, or
// PostgreSQL with PELNIK_TEST_DB=postgres: see test_store.h), for
// tests of the sync, vault, history and trash endpoints: requests go straight
// to Routes(), tokens are minted with an auth::Manager (no login).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/http.h"
#include "api/json.h"
#include "api/server.h"
#include "auth/auth.h"
#include "store/store.h"
#include "support/tempdir.h"

namespace pelnik::testsupport {

struct SyncEnv {
  SyncEnv();
  ~SyncEnv();

  TempDir dir;
  std::unique_ptr<store::Store> st;
  auth::Manager jwt{"sync-tests-secret-0123456789abcdef0123"};
  api::Server srv;
  api::Handler handler;

  // A new user (unique e-mail) and a bearer token for them.
  int64_t NewUser();
  std::string Token(int64_t userID) const;
  int64_t NewVault(int64_t userID, const std::string& name = "v");

  // One request through the whole handler chain. `ctx` lets a test cancel.
  api::Response Do(const std::string& method, const std::string& target, int64_t userID,
                   std::string body = "", api::HeaderList headers = {},
                   const Ctx* ctx = nullptr);
  // Decoded JSON body (null when it is no JSON).
  static api::ojson Body(const api::Response& w);

  // Uploads content under `hash` (any name).
  void PutBlob(int64_t userID, const std::string& hash, const std::string& content = "x");

 private:
  int users_ = 0;
};

// {"client_change_id":..,"path":..,"op":..,"blob_hash":..,"base_version":..}
// blob "" leaves the member out.
api::ojson ChangeObj(const std::string& id, const std::string& path, const std::string& op,
                     const std::string& blob, int64_t base);
std::string PushBody(int64_t vaultID, const std::vector<api::ojson>& changes);

}  // namespace pelnik::testsupport
