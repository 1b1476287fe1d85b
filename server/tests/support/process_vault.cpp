#include "support/process_vault.h"

#include <gtest/gtest.h>

#include <memory>

#include "store/store.h"
#include "support/http_client.h"
#include "support/test_store.h"

namespace pelnik::testing {

SeededVault SeedVault(const std::string& dataDir, const std::string& email) {
  SeededVault s;
  // The store a server on this data folder will use (SQLite, or PostgreSQL
  // in the second pass of the test command).
  std::unique_ptr<store::Store> st;
  Ctx bg;
  Err e = testsupport::OpenTestStore(dataDir, &st);
  EXPECT_TRUE(e.ok()) << e.message();
  if (!st) return s;
  EXPECT_TRUE(st->CreateUser(bg, email, "x", &s.user).ok());
  EXPECT_TRUE(st->CreateVault(bg, s.user, "v", &s.vault).ok());
  EXPECT_TRUE(st->PutBlob(bg, "h", s.user, "content").ok());
  st->Close();
  return s;
}

std::vector<api::ojson> PullAll(int port, const std::string& token, int64_t vault, int limit) {
  std::vector<api::ojson> out;
  int64_t cursor = 0;
  // A log that never ends (a cursor that does not move) stops the test, not the run.
  for (int guard = 0; guard < 100000; ++guard) {
    HttpReply r = Get(port, "/api/v1/sync/changes?limit=" + std::to_string(limit) + "&vault_id=" + std::to_string(vault) +
                                "&cursor=" + std::to_string(cursor), token);
    EXPECT_EQ(r.status, 200) << r.body;
    api::ojson b;
    if (r.status != 200 || !api::ParseJSONPrefix(r.body, &b) || b["changes"].empty()) break;
    for (auto& c : b["changes"]) out.push_back(c);
    cursor = b["next_cursor"].get<int64_t>();
  }
  return out;
}

}  // namespace pelnik::testing
