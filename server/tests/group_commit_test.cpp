// Pushes and blob uploads that reach the real server together: each request
// keeps its own outcome (a bad change or a bad request beside good ones in
// others), change ids are scoped per user, and a SIGKILL right after the
// first reply of a crowd (so between a shared commit and the other replies)
// loses nothing that was acknowledged. Runs on SQLite and, in the second
// pass of the test command, on PostgreSQL.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/json.h"
#include "support/http_client.h"
#include "support/process_vault.h"
#include "support/server_process.h"
#include "support/sync_env.h"

namespace pelnik::testing {
namespace {

using api::ojson;
using testsupport::ChangeObj;
using testsupport::PushBody;

const char* kSecret = "group-commit-secret-0123456789abcdef01";

std::string Token(int64_t user) { return AccessTokenFor(kSecret, user); }

HttpCall PushCall(const std::string& token, const std::string& device, const std::string& body) {
  HttpCall c;
  c.method = "POST";
  c.target = "/api/v1/sync/push";
  c.headers = {{"Authorization", "Bearer " + token},
               {"Content-Type", "application/json"},
               {"X-Device-Id", device}};
  c.body = body;
  c.timeoutMs = 120000;
  return c;
}

HttpCall BlobPut(const std::string& token, const std::string& hash, const std::string& bytes) {
  HttpCall c;
  c.method = "PUT";
  c.target = "/api/v1/blobs/" + hash;
  c.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/octet-stream"}};
  c.body = bytes;
  c.timeoutMs = 120000;
  return c;
}

ServerOptions Opts(const std::string& dir) { return SignedBy(kSecret, dir); }

// Runs every call at once from its own thread (released together) and gives
// the replies in order.
std::vector<HttpReply> AllAtOnce(int port, const std::vector<HttpCall>& calls) {
  std::vector<HttpReply> replies(calls.size());
  std::mutex mu;
  std::condition_variable cv;
  size_t ready = 0;
  bool go = false;
  std::vector<std::thread> ts;
  for (size_t i = 0; i < calls.size(); ++i)
    ts.emplace_back([&, i] {
      HttpConn conn(port);
      {
        std::unique_lock<std::mutex> l(mu);
        ++ready;
        cv.notify_all();
        cv.wait(l, [&] { return go; });
      }
      replies[i] = conn.Do(calls[i]);
    });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return ready == calls.size(); });
    go = true;
    cv.notify_all();
  }
  for (auto& t : ts) t.join();
  return replies;
}

std::string Statuses(const ojson& results) {
  std::string out;
  for (const auto& r : results) {
    out += out.empty() ? "" : " ";
    out += r["status"].get<std::string>();
    if (r.contains("reason")) out += ":" + r["reason"].get<std::string>();
    if (r.contains("version")) out += "@" + std::to_string(r["version"].get<int64_t>());
  }
  return out;
}

// Twenty pushes and twenty blob uploads at once, from two users. Requests
// with bad changes, and one whose batch is the other user's device and ids,
// sit beside good ones: every request gets exactly its own answer and only
// accepted changes are stored.
TEST(GroupCommit, RequestsArrivingTogetherKeepTheirOwnOutcomes) {
  TempDir data;
  SeededVault a = SeedVault(data.path(), "a@example.test");
  SeededVault b = SeedVault(data.path(), "b@example.test");
  ServerProcess srv(Opts(data.path()));
  ASSERT_TRUE(srv.Start()) << srv.Logs();
  const std::string ta = Token(a.user), tb = Token(b.user);

  // The earlier request that some of the crowd replays.
  HttpConn setup(srv.port());
  HttpReply first = setup.Do(PushCall(ta, "dev-0", PushBody(a.vault, {ChangeObj("early", "early.md", "upsert", "h", 0)})));
  ASSERT_EQ(first.status, 200) << first.body;

  struct Want {
    std::string statuses;          // of the reply's results
    std::vector<std::string> kept;  // paths stored by this request
  };
  std::vector<HttpCall> calls;
  std::vector<Want> wants;
  std::vector<std::pair<std::string, std::string>> blobs;  // hash, bytes (user a)
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    std::vector<ojson> ch;
    Want w;
    switch (i % 5) {
      case 0:  // all good
        ch = {ChangeObj("r" + n + "-1", "r" + n + "/1.md", "upsert", "h", 0),
              ChangeObj("r" + n + "-2", "r" + n + "/2.md", "upsert", "h", 0)};
        w = {"accepted@1 accepted@1", {"r" + n + "/1.md", "r" + n + "/2.md"}};
        calls.push_back(PushCall(ta, "dev-" + n, PushBody(a.vault, ch)));
        break;
      case 1:  // bad changes among good ones
        ch = {ChangeObj("r" + n + "-1", "r" + n + "/1.md", "upsert", "h", 0),
              ChangeObj("r" + n + "-2", "r" + n + "/../x.md", "upsert", "h", 0),
              ChangeObj("r" + n + "-3", "r" + n + "/3.md", "upsert", "never-uploaded", 0),
              ChangeObj("r" + n + "-4", "early.md", "upsert", "h", 0),
              ChangeObj("r" + n + "-1", "r" + n + "/again.md", "upsert", "h", 0)};
        w = {"accepted@1 rejected:invalid_path rejected:unknown_blob conflict rejected:duplicate_change_id",
             {"r" + n + "/1.md"}};
        calls.push_back(PushCall(ta, "dev-" + n, PushBody(a.vault, ch)));
        break;
      case 2: {  // the other user with user a's device and change ids: changes of its own
        const std::string prev = std::to_string(i - 1);
        ch = {ChangeObj("r" + prev + "-1", "b" + n + ".md", "upsert", "h", 0)};
        if (i == 2) ch.push_back(ChangeObj("early", "b-early.md", "upsert", "h", 0));
        w = {i == 2 ? "accepted@1 accepted@1" : "accepted@1", {"b" + n + ".md"}};
        if (i == 2) w.kept.push_back("b-early.md");
        calls.push_back(PushCall(tb, "dev-" + (i == 2 ? std::string("0") : prev), PushBody(b.vault, ch)));
        break;
      }
      case 3:  // a replay of the earlier request under another path: accepted, not stored again
        ch = {ChangeObj("early", "elsewhere-" + n + ".md", "upsert", "h", 0),
              ChangeObj("r" + n + "-1", "r" + n + "/1.md", "upsert", "h", 0)};
        w = {"accepted accepted@1", {"r" + n + "/1.md"}};
        calls.push_back(PushCall(ta, "dev-0", PushBody(a.vault, ch)));
        break;
      case 4:  // a vault that is not the user's: refused whole
        ch = {ChangeObj("r" + n + "-1", "r" + n + "/1.md", "upsert", "h", 0)};
        w = {"forbidden", {}};
        calls.push_back(PushCall(ta, "dev-" + n, PushBody(b.vault, ch)));
        break;
    }
    wants.push_back(w);
    std::string bytes = "blob " + n + std::string(static_cast<size_t>(i) * 100, 'x');
    blobs.emplace_back("up-" + n, bytes);
    calls.push_back(BlobPut(ta, "up-" + n, bytes));
  }
  std::vector<HttpReply> replies = AllAtOnce(srv.port(), calls);

  std::set<std::string> keptA, keptB;
  for (size_t i = 0; i < wants.size(); ++i) {
    const HttpReply& push = replies[2 * i];
    const HttpReply& put = replies[2 * i + 1];
    EXPECT_EQ(put.status, 201) << i << ": " << put.body;
    if (wants[i].statuses == "forbidden") {
      EXPECT_EQ(push.status, 403) << i << ": " << push.body;
      continue;
    }
    ASSERT_EQ(push.status, 200) << i << ": " << push.body;
    ojson body;
    ASSERT_TRUE(api::ParseJSONPrefix(push.body, &body)) << push.body;
    EXPECT_EQ(Statuses(body["results"]), wants[i].statuses) << "request " << i;
    for (const auto& p : wants[i].kept) (i % 5 == 2 ? keptB : keptA).insert(p);
  }
  keptA.insert("early.md");
  auto paths = [&](const std::string& token, int64_t vault) {
    std::multiset<std::string> out;
    for (const auto& c : PullAll(srv.port(), token, vault, 500)) out.insert(c["path"].get<std::string>());
    return out;
  };
  EXPECT_EQ(paths(ta, a.vault), std::multiset<std::string>(keptA.begin(), keptA.end()));
  EXPECT_EQ(paths(tb, b.vault), std::multiset<std::string>(keptB.begin(), keptB.end()));
  for (const auto& [hash, bytes] : blobs) {
    HttpReply r = Get(srv.port(), "/api/v1/blobs/" + hash, ta);
    EXPECT_EQ(r.status, 200) << hash;
    EXPECT_EQ(r.body, bytes) << hash;
  }
}

// A crowd of pushes and uploads; the server is killed as soon as the first
// of them is answered, so others of the same commit are still unanswered.
// After a restart every acknowledged request is there, every push is whole
// or absent, and sending everything again stores each change exactly once.
TEST(GroupCommit, KillBetweenCommitAndRepliesLosesNothingAcknowledged) {
  TempDir data;
  SeededVault s = SeedVault(data.path(), "kill@example.test");
  const std::string token = Token(s.user);
  constexpr int kMinRounds = 3, kMaxRounds = 12, kPushes = 24, kPerBatch = 100, kUploads = 24;

  auto batchOf = [](int round, int p) { return "k" + std::to_string(round) + "p" + std::to_string(p); };
  auto pushOf = [&](int round, int p) {
    std::vector<ojson> ch;
    for (int i = 0; i < kPerBatch; ++i)
      ch.push_back(ChangeObj(batchOf(round, p) + "-" + std::to_string(i),
                             batchOf(round, p) + "/" + std::to_string(i) + ".md", "upsert", "h", 0));
    return PushCall(token, "dev-" + std::to_string(p), PushBody(s.vault, ch));
  };
  auto blobOf = [](int round, int u) {
    return std::make_pair("kb" + std::to_string(round) + "-" + std::to_string(u),
                          std::string(65536 + u, static_cast<char>('a' + u % 26)));
  };

  std::set<std::string> ackedBatches;
  std::vector<std::pair<std::string, std::string>> ackedBlobs;
  int unanswered = 0;
  int rounds = 0;
  // Until the kill has cut off some replies (at least a few rounds).
  for (int round = 0; round < kMinRounds || (unanswered == 0 && round < kMaxRounds); ++round) {
    rounds = round + 1;
    ServerProcess srv(Opts(data.path()));
    ASSERT_TRUE(srv.Start()) << srv.Logs();
    std::vector<HttpCall> calls;
    for (int p = 0; p < kPushes; ++p) calls.push_back(pushOf(round, p));
    for (int u = 0; u < kUploads; ++u) {
      auto [hash, bytes] = blobOf(round, u);
      calls.push_back(BlobPut(token, hash, bytes));
    }
    // The replies as they come; the first success triggers the kill.
    std::vector<HttpReply> replies(calls.size());
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false, go = false;
    size_t ready = 0;
    std::vector<std::thread> ts;
    for (size_t i = 0; i < calls.size(); ++i)
      ts.emplace_back([&, i] {
        HttpConn conn(srv.port());
        {
          std::unique_lock<std::mutex> l(mu);
          ++ready;
          cv.notify_all();
          cv.wait(l, [&] { return go; });
        }
        HttpReply r = conn.Do(calls[i]);
        std::lock_guard<std::mutex> l(mu);
        replies[i] = r;
        if (r.status == 200 || r.status == 201) answered = true;
        cv.notify_all();
      });
    {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return ready == calls.size(); });
      go = true;
      cv.notify_all();
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(120), [&] { return answered; }));
    }
    kill(srv.pid(), SIGKILL);
    for (auto& t : ts) t.join();
    for (int p = 0; p < kPushes; ++p) {
      const HttpReply& r = replies[p];
      if (r.status == 0) {
        ++unanswered;
        continue;
      }
      ASSERT_EQ(r.status, 200) << r.body;
      ojson body;
      ASSERT_TRUE(api::ParseJSONPrefix(r.body, &body)) << r.body;
      for (const auto& res : body["results"]) EXPECT_EQ(res["status"], "accepted") << r.body;
      ackedBatches.insert(batchOf(round, p));
    }
    for (int u = 0; u < kUploads; ++u) {
      const HttpReply& r = replies[kPushes + u];
      if (r.status == 0) {
        ++unanswered;
        continue;
      }
      ASSERT_EQ(r.status, 201) << r.body;
      ackedBlobs.push_back(blobOf(round, u));
    }
  }
  // The kill came before every reply was out, at least once.
  EXPECT_GT(unanswered, 0);

  ServerProcess srv(Opts(data.path()));
  ASSERT_TRUE(srv.Start()) << srv.Logs();
  std::map<std::string, int> perBatch;
  for (const auto& c : PullAll(srv.port(), token, s.vault, 500)) {
    const std::string path = c["path"].get<std::string>();
    perBatch[path.substr(0, path.find('/'))]++;
    EXPECT_EQ(c["version"], 1) << path;
  }
  for (const auto& [batch, n] : perBatch) EXPECT_EQ(n, kPerBatch) << batch << " is half there";
  for (const auto& batch : ackedBatches) EXPECT_EQ(perBatch.count(batch), 1u) << batch << " was acknowledged and is lost";
  for (const auto& [hash, bytes] : ackedBlobs) {
    HttpReply r = Get(srv.port(), "/api/v1/blobs/" + hash, token);
    EXPECT_EQ(r.status, 200) << hash << " was acknowledged and is lost";
    EXPECT_EQ(r.body, bytes) << hash;
  }
  // Every push sent once more: all accepted (new or replayed), and the log
  // then holds each change exactly once.
  HttpConn conn(srv.port());
  for (int round = 0; round < rounds; ++round)
    for (int p = 0; p < kPushes; ++p) {
      HttpReply r = conn.Do(pushOf(round, p));
      ASSERT_EQ(r.status, 200) << r.body;
      ojson body;
      ASSERT_TRUE(api::ParseJSONPrefix(r.body, &body));
      for (const auto& res : body["results"]) EXPECT_EQ(res["status"], "accepted") << r.body;
    }
  EXPECT_EQ(PullAll(srv.port(), token, s.vault, 500).size(), size_t(rounds) * kPushes * kPerBatch);
}

}  // namespace
}  // namespace pelnik::testing
