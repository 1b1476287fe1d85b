#include "support/sync_env.h"

#include <gtest/gtest.h>

#include "support/test_store.h"

namespace pelnik::testsupport {

SyncEnv::SyncEnv() {
  Err e = OpenTestStore(dir.path(), &st);
  EXPECT_TRUE(e.ok()) << e.message();
  srv.st = st.get();
  srv.jwt = &jwt;
  handler = srv.Routes();
}

SyncEnv::~SyncEnv() {
  if (st) st->Close();
}

int64_t SyncEnv::NewUser() {
  int64_t id = 0;
  Err e = st->CreateUser(Ctx::Background(), "user" + std::to_string(++users_) + "@example.test",
                         "hash", &id);
  EXPECT_TRUE(e.ok()) << e.message();
  return id;
}

std::string SyncEnv::Token(int64_t userID) const {
  std::string t;
  Err e = jwt.IssueAccess(userID, &t);
  EXPECT_TRUE(e.ok()) << e.message();
  return t;
}

int64_t SyncEnv::NewVault(int64_t userID, const std::string& name) {
  int64_t id = 0;
  Err e = st->CreateVault(Ctx::Background(), userID, name, &id);
  EXPECT_TRUE(e.ok()) << e.message();
  return id;
}

api::Response SyncEnv::Do(const std::string& method, const std::string& target, int64_t userID,
                          std::string body, api::HeaderList headers, const Ctx* ctx) {
  api::Request r;
  r.method = method;
  r.target = target;
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.headers = std::move(headers);
  if (userID != 0) r.headers.emplace_back("Authorization", "Bearer " + Token(userID));
  r.body = std::move(body);
  r.remoteAddr = "127.0.0.1";
  if (ctx != nullptr) r.ctx = *ctx;
  api::Response w;
  handler(r, w);
  return w;
}

api::ojson SyncEnv::Body(const api::Response& w) {
  api::ojson v;
  if (!api::ParseJSONPrefix(w.body, &v)) return nullptr;
  return v;
}

void SyncEnv::PutBlob(int64_t userID, const std::string& hash, const std::string& content) {
  Err e = st->PutBlob(Ctx::Background(), hash, userID, content);
  EXPECT_TRUE(e.ok()) << e.message();
}

api::ojson ChangeObj(const std::string& id, const std::string& path, const std::string& op,
                     const std::string& blob, int64_t base) {
  api::ojson c = api::ojson::object();
  c["client_change_id"] = id;
  c["path"] = path;
  c["op"] = op;
  if (!blob.empty()) c["blob_hash"] = blob;
  c["base_version"] = base;
  return c;
}

std::string PushBody(int64_t vaultID, const std::vector<api::ojson>& changes) {
  api::ojson b = api::ojson::object();
  b["vault_id"] = vaultID;
  b["changes"] = api::ojson::array();
  for (const auto& c : changes) b["changes"].push_back(c);
  return b.dump();
}

}  // namespace pelnik::testsupport
