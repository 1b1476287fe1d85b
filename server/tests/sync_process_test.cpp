// The push path of the real server process: a batch cut short by SIGKILL or
// by the client hanging up leaves nothing behind, and everything committed
// before it is still served.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <pqxx/pqxx>

#include "api/json.h"
#include "auth/auth.h"
#include "support/http_client.h"
#include "support/pg_testdb.h"
#include "support/process_vault.h"
#include "support/server_process.h"
#include "support/sync_env.h"
#include "support/test_store.h"

namespace pelnik::testing {
namespace {

using api::ojson;
using testsupport::ChangeObj;
using testsupport::PushBody;

const char* kSecret = "process-tests-secret-0123456789abcdef";
constexpr int kBigBatch = 60000;

std::string Token(int64_t user) {
  auth::Manager m(kSecret);
  std::string t;
  EXPECT_TRUE(m.IssueAccess(user, &t).ok());
  return t;
}

HttpReply Push(int port, const std::string& token, const std::string& body) {
  HttpCall c;
  c.method = "POST";
  c.target = "/api/v1/sync/push";
  c.headers = {{"Authorization", "Bearer " + token},
               {"Content-Type", "application/json"},
               {"X-Device-Id", "dev"}};
  c.body = body;
  c.timeoutMs = 60000;
  return Http(port, c);
}

// Commits a few small batches; returns how many changes they hold.
size_t CommitBefore(int port, const std::string& token, int64_t vault) {
  size_t n = 0;
  for (int b = 0; b < 3; ++b) {
    std::vector<ojson> changes;
    for (int i = 0; i < 4; ++i)
      changes.push_back(ChangeObj("pre-" + std::to_string(b) + "-" + std::to_string(i),
                                  "pre/" + std::to_string(b * 4 + i) + ".md", "upsert", "h", 0));
    HttpReply r = Push(port, token, PushBody(vault, changes));
    EXPECT_EQ(r.status, 200) << r.body;
    n += changes.size();
  }
  return n;
}

std::string BigPushRequest(const std::string& token, int64_t vault) {
  std::vector<ojson> changes;
  changes.reserve(kBigBatch);
  for (int i = 0; i < kBigBatch; ++i)
    changes.push_back(ChangeObj("big-" + std::to_string(i), "big/" + std::to_string(i) + ".md", "upsert",
                                "h", 0));
  std::string body = PushBody(vault, changes);
  EXPECT_LT(body.size(), 8u * 1024 * 1024);
  return "POST /api/v1/sync/push HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nX-Device-Id: big\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void ExpectOnlyCommitted(int port, const std::string& token, int64_t vault, size_t committed) {
  std::vector<ojson> all = PullAll(port, token, vault, 1000);
  ASSERT_EQ(all.size(), committed);
  for (const auto& c : all) EXPECT_EQ(c["path"].get<std::string>().rfind("pre/", 0), 0u) << c.dump();
  // The batch's paths have no heads: a first write of one starts at version 1.
  HttpReply r = Push(port, token, PushBody(vault, {ChangeObj("after", "big/0.md", "upsert", "h", 0)}));
  EXPECT_EQ(r.body, R"({"results":[{"client_change_id":"after","status":"accepted","version":1}]})" "\n");
}

uintmax_t FileSize(const std::string& path) {
  std::error_code ec;
  uintmax_t n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

TEST(SyncProcess, KillDuringLargePushKeepsNoneOfIt) {
  TempDir data;
  SeededVault s = SeedVault(data.path(), "sync@example.test");
  std::string token = Token(s.user);
  ServerOptions opts;
  opts.dataDir = data.path();
  opts.env["PELNIK_SECRET"] = kSecret;
  size_t committed = 0;
  {
    ServerProcess srv(opts);
    ASSERT_TRUE(srv.Start()) << srv.Logs();
    committed = CommitBefore(srv.port(), token, s.vault);
    std::string req = BigPushRequest(token, s.vault);

    // SQLite: the batch's transaction spills pages into the write-ahead log
    // long before it commits: once the log has grown by 1 MiB the push is
    // under way and not yet committed, and that is when the server dies.
    // PostgreSQL: the push holds its vault's lock from its first head read
    // to its commit, and has written rows once the change sequence moved.
    const std::string wal = data.File("pelnik.db-wal");
    const uintmax_t before = FileSize(wal);
    std::string pgConn;
    if (srv.onPostgres()) {
      std::string err;
      ASSERT_TRUE(testsupport::DatabaseForDataDir(data.path(), false, &pgConn, &err)) << err;
    }
    auto pgUnderway = [&pgConn] {
      pqxx::connection c(pgConn);
      pqxx::nontransaction t(c);
      return t.exec("SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database"
                    " WHERE l.locktype = 'advisory' AND l.granted AND d.datname = current_database()"
                    " AND (SELECT last_value FROM changes_id_seq) > 1000")[0][0]
                 .as<int>() > 0;
    };
    HttpConn conn(srv.port());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.SendRaw(req));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool underway = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (srv.onPostgres() ? pgUnderway() : FileSize(wal) > before + 1024 * 1024) {
        underway = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(srv.onPostgres() ? 5 : 1));
    }
    ASSERT_TRUE(underway) << "the push never started writing";
    EXPECT_EQ(srv.StopWith(SIGKILL), 128 + SIGKILL);
    // No reply had come: the kill landed before the commit.
    // The process is gone, so its end of the connection closes: ReadAll
    // returns at that close.
    std::string got = conn.ReadAll(60000);
    EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos) << got.substr(0, 200);
  }
  ServerProcess again(opts);
  ASSERT_TRUE(again.Start()) << again.Logs();
  ExpectOnlyCommitted(again.port(), token, s.vault, committed);
}

TEST(SyncProcess, ClientHangingUpDuringPushKeepsNoneOfIt) {
  TempDir data;
  SeededVault s = SeedVault(data.path(), "sync@example.test");
  std::string token = Token(s.user);
  ServerOptions opts;
  opts.dataDir = data.path();
  opts.env["PELNIK_SECRET"] = kSecret;
  ServerProcess srv(opts);
  ASSERT_TRUE(srv.Start()) << srv.Logs();
  size_t committed = CommitBefore(srv.port(), token, s.vault);
  {
    HttpConn conn(srv.port());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.SendRaw(BigPushRequest(token, s.vault)));
    // Gone before any reply: the connection closes right after the body.
  }
  // The next push waits for the abandoned transaction to end (one writer at
  // a time), so what follows sees its outcome.
  ExpectOnlyCommitted(srv.port(), token, s.vault, committed);
  EXPECT_EQ(srv.StopWith(SIGTERM), 0);
}

TEST(SyncProcess, BlobSizeLimitOnTheWire) {
  TempDir data;
  SeededVault s = SeedVault(data.path(), "sync@example.test");
  std::string token = Token(s.user);
  ServerOptions opts;
  opts.dataDir = data.path();
  opts.env["PELNIK_SECRET"] = kSecret;
  ServerProcess srv(opts);
  ASSERT_TRUE(srv.Start()) << srv.Logs();
  const size_t kLimit = 50u * 1024 * 1024;
  struct Case {
    std::string name;
    size_t size;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"at-limit", kLimit, 201}, {"over", kLimit + 1, 413}}) {
    HttpCall put;
    put.method = "PUT";
    put.target = "/api/v1/blobs/" + c.name;
    put.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/octet-stream"}};
    put.body.assign(c.size, 'q');
    put.timeoutMs = 60000;
    HttpReply r = Http(srv.port(), put);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    HttpCall head;
    head.method = "HEAD";
    head.target = "/api/v1/blobs/" + c.name;
    head.headers = {{"Authorization", "Bearer " + token}};
    HttpReply h = Http(srv.port(), head);
    if (c.status == 201) {
      EXPECT_EQ(r.body, "{\"hash\":\"at-limit\",\"size\":52428800}\n");
      EXPECT_EQ(h.status, 200);
      EXPECT_EQ(h.Header("Content-Length"), "52428800");
      EXPECT_EQ(h.Header("Content-Type"), "application/octet-stream");
      EXPECT_TRUE(h.body.empty());
    } else {
      EXPECT_EQ(r.body, "{\"code\":\"too_large\",\"message\":\"单文件上限 50MB\"}\n");
      EXPECT_EQ(h.status, 404);
    }
  }
  // The server is still fine after refusing an oversize upload.
  EXPECT_EQ(Get(srv.port(), "/api/v1/blobs/h", token).body, "content");
}

}  // namespace
}  // namespace pelnik::testing
