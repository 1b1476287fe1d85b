// SIGKILL at random moments while several clients push: after a restart on
// the same data folder every batch answered "accepted" is there, a batch is
// either wholly present or wholly absent, and log sequence numbers are never
// handed out twice. A blob batch answered before a kill is kept whole.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "api/blob_batch.h"
#include "api/json.h"
#include "store/sqlite.h"
#include "support/http_client.h"
#include "support/process_vault.h"
#include "support/server_process.h"
#include "support/test_store.h"
#include "support/sync_env.h"

namespace pelnik::testing {
namespace {

using api::ojson;
using testsupport::ChangeObj;
using testsupport::PushBody;

const char* kSecret = "fault-tests-secret-0123456789abcdef012";
constexpr int kClients = 4;
constexpr int kBatch = 25;
constexpr int kRounds = 6;

// Batch names are "r<round>c<client>b<n>"; each change's path is "<batch>/<i>.md".
std::string BatchOf(const std::string& path) { return path.substr(0, path.find('/')); }

TEST(FaultKill, RandomKillsDuringConcurrentPushes) {
  TempDir data;
  SeededVault s = SeedVault(data.path(), "fault@example.test");
  const std::string token = AccessTokenFor(kSecret, s.user);
  ServerOptions opts = SignedBy(kSecret, data.path());

  std::mt19937 rng(4242);
  std::set<std::string> accepted;       // batches answered "accepted"
  std::map<int64_t, std::string> seen;  // seq -> path, across restarts
  size_t answeredTotal = 0;
  std::mutex acceptedMu;
  // After each restart: the log so far, checked against what earlier
  // restarts saw (a sequence number keeps its entry for good).
  auto verify = [&](int port) {
    std::vector<ojson> all = PullAll(port, token, s.vault, 500);
    std::map<std::string, int> perBatch;
    int64_t last = 0;
    for (const auto& c : all) {
      int64_t seq = c["seq"].get<int64_t>();
      std::string path = c["path"].get<std::string>();
      EXPECT_GT(seq, last) << "sequence numbers must rise";
      last = seq;
      auto it = seen.emplace(seq, path).first;
      EXPECT_EQ(it->second, path) << "seq " << seq << " handed out twice";
      EXPECT_EQ(c["version"], 1) << path;
      perBatch[BatchOf(path)]++;
    }
    EXPECT_EQ(all.size(), seen.size()) << "entries vanished after a restart";
    for (const auto& [batch, n] : perBatch) EXPECT_EQ(n, kBatch) << batch << " is half-applied";
    std::lock_guard<std::mutex> lock(acceptedMu);
    for (const auto& batch : accepted) EXPECT_EQ(perBatch.count(batch), 1u) << batch << " lost";
  };

  for (int round = 0; round < kRounds; ++round) {
    ServerProcess srv(opts);
    ASSERT_TRUE(srv.Start()) << srv.Logs();
    if (round > 0) verify(srv.port());
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int b = 0; b < 400 && !stop; ++b) {
          std::string batch =
              "r" + std::to_string(round) + "c" + std::to_string(c) + "b" + std::to_string(b);
          std::vector<ojson> changes;
          for (int i = 0; i < kBatch; ++i)
            changes.push_back(ChangeObj(batch + "-" + std::to_string(i),
                                        batch + "/" + std::to_string(i) + ".md", "upsert", "h", 0));
          HttpCall call;
          call.method = "POST";
          call.target = "/api/v1/sync/push";
          call.headers = {{"Authorization", "Bearer " + token},
                          {"Content-Type", "application/json"},
                          {"X-Device-Id", "dev" + std::to_string(c)}};
          call.body = PushBody(s.vault, changes);
          call.timeoutMs = 120000;  // the kill ends the wait at once
          HttpReply r = Http(srv.port(), call);
          if (r.status == 0) return;  // the server is gone
          ASSERT_EQ(r.status, 200) << r.body;
          ojson body;
          ASSERT_TRUE(api::ParseJSONPrefix(r.body, &body));
          ASSERT_EQ(body["results"].size(), static_cast<size_t>(kBatch));
          for (const auto& res : body["results"]) ASSERT_EQ(res["status"], "accepted") << r.body;
          std::lock_guard<std::mutex> lock(acceptedMu);
          accepted.insert(batch);
        }
      });
    }
    // Kill somewhere between the first commits and well into the stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 400));
    EXPECT_EQ(srv.StopWith(SIGKILL), 128 + SIGKILL);
    stop = true;
    for (auto& t : clients) t.join();
    if (::testing::Test::HasFatalFailure()) return;
  }

  ServerProcess again(opts);
  ASSERT_TRUE(again.Start()) << again.Logs();
  verify(again.port());
  answeredTotal = accepted.size();
  EXPECT_GT(answeredTotal, 0u) << "no push was answered before the kills";
}

// A batch of blobs answered 201 is committed: a SIGKILL right after the
// reply loses none of it.
TEST(FaultKill, AcknowledgedBlobBatchSurvivesKill) {
  TempDir data;
  SeededVault s = SeedVault(data.path(), "batch@example.test");
  const std::string token = AccessTokenFor(kSecret, s.user);
  ServerOptions opts = SignedBy(kSecret, data.path());

  std::vector<std::pair<std::string, std::string>> blobs;
  std::string body;
  for (int i = 0; i < 200; ++i) {
    blobs.emplace_back("kept-" + std::to_string(i), std::string(static_cast<size_t>(i) * 97, static_cast<char>('a' + i % 26)));
    ojson h = ojson::object();
    h["hash"] = blobs.back().first;
    h["size"] = blobs.back().second.size();
    api::AppendBlobFrame(&body, h, blobs.back().second);
  }
  {
    ServerProcess srv(opts);
    ASSERT_TRUE(srv.Start()) << srv.Logs();
    HttpCall call;
    call.method = "POST";
    call.target = "/api/v1/blobs";
    call.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", std::string(api::kBlobFramesType)}};
    call.body = body;
    HttpReply r = Http(srv.port(), call);
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(srv.StopWith(SIGKILL), 128 + SIGKILL);
  }
  ServerProcess again(opts);
  ASSERT_TRUE(again.Start()) << again.Logs();
  for (const auto& [hash, bytes] : blobs) {
    HttpReply g = Get(again.port(), "/api/v1/blobs/" + hash, token);
    EXPECT_EQ(g.status, 200) << hash << " was acknowledged and is lost";
    EXPECT_TRUE(g.body == bytes) << hash;
  }
}

}  // namespace
}  // namespace pelnik::testing
