// The sync rules against a real SQLite store: path validation, the ten push
// rules in order, pulling, and a model-based property test over many devices.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "api/sync_json.h"
#include "util/log.h"
#include "support/sync_env.h"
#include "sync/engine.h"

namespace pelnik::testsupport {
namespace {

using sync::PushChange;
using sync::PushResult;

TEST(ValidatePath, Table) {
  struct Case {
    std::string path;
    bool ok;
  };
  std::vector<Case> cases = {
      {"", false},          {"/a.md", false},        {"a//b.md", false},
      {"a/", false},        {"./a.md", false},       {"a/../b.md", false},
      {"..", false},        {".", false},            {"a\\b.md", false},
      {std::string("a\0b.md", 6), false},            {"a/./b", false},
      {"a.md", true},       {"...", true},           {".hidden/x.md", true},
      {"a b/c.md", true},   {"C:/x.md", true},       {"笔记/日记.md", true},
      {"A.MD", true},       {"a/.../b", true},       {"\xff\xfe", true},
  };
  for (const auto& c : cases) {
    Err e = sync::ValidatePath(c.path);
    EXPECT_EQ(e.ok(), c.ok) << Quote(c.path);
    if (!c.ok) {
      EXPECT_TRUE(e.Is(sync::ErrInvalidPath));
    }
  }
}

struct Engine : ::testing::Test {
  SyncEnv env;
  int64_t user = env.NewUser();
  int64_t other = env.NewUser();
  int64_t vault = env.NewVault(user);
  int64_t vault2 = env.NewVault(user);
  Ctx ctx;

  void SetUp() override {
    env.PutBlob(user, "h1");
    env.PutBlob(user, "h2");
    env.PutBlob(other, "hb");
  }

  // Applies one change in its own committed transaction.
  PushResult Apply(const std::string& device, const PushChange& c, int64_t v = 0) {
    std::unique_ptr<store::Tx> tx;
    Err e = env.st->BeginTx(ctx, &tx);
    EXPECT_TRUE(e.ok()) << e.message();
    PushResult res;
    e = sync::ApplyPush(ctx, *tx, v ? v : vault, user, device, c, &res);
    EXPECT_TRUE(e.ok()) << e.message();
    e = tx->Commit();
    EXPECT_TRUE(e.ok()) << e.message();
    return res;
  }
  std::string Wire(const PushResult& r) { return api::PushResultJSON(r).dump(); }

  store::Head Head(const std::string& path, int64_t v = 0) {
    std::unique_ptr<store::Tx> tx;
    EXPECT_TRUE(env.st->BeginTx(ctx, &tx).ok());
    store::Head h;
    h.Path = path;
    EXPECT_TRUE(tx->CurrentVersion(ctx, v ? v : vault, path, &h.Version, &h.BlobHash).ok());
    tx->Rollback();
    return h;
  }
  std::vector<store::Change> Log(int64_t v = 0) {
    std::vector<store::Change> out;
    int64_t next = 0;
    EXPECT_TRUE(env.st->Pull(ctx, v ? v : vault, 0, 1000, &out, &next).ok());
    return out;
  }
};

PushChange Up(std::string id, std::string path, std::optional<std::string> blob, int64_t base) {
  return PushChange{std::move(id), std::move(path), "upsert", std::move(blob), base};
}
PushChange Del(std::string id, std::string path, int64_t base,
               std::optional<std::string> blob = std::nullopt) {
  return PushChange{std::move(id), std::move(path), "delete", std::move(blob), base};
}

TEST_F(Engine, RulesInOrder) {
  // Each step runs against the state the earlier steps left; the expected
  // reply is the wire form.
  struct Step {
    std::string device;
    PushChange change;
    std::string wire;
  };
  std::vector<Step> steps = {
      // 1. path before op before hash.
      {"d1", {"c0", "/a.md", "Upsert", std::nullopt, 0},
       R"({"client_change_id":"c0","status":"rejected","reason":"invalid_path"})"},
      {"d1", {"c0", "a.md", "Upsert", "h1", 0},
       R"({"client_change_id":"c0","status":"rejected","reason":"invalid_op"})"},
      {"d1", {"c0", "a.md", "", "h1", 0},
       R"({"client_change_id":"c0","status":"rejected","reason":"invalid_op"})"},
      {"d1", Up("c0", "a.md", std::nullopt, 0),
       R"({"client_change_id":"c0","status":"rejected","reason":"missing_blob_hash"})"},
      {"d1", Up("c0", "a.md", "", 0),
       R"({"client_change_id":"c0","status":"rejected","reason":"missing_blob_hash"})"},
      // An unknown blob, and another user's blob, are unknown.
      {"d1", Up("c0", "a.md", "nope", 0),
       R"({"client_change_id":"c0","status":"rejected","reason":"unknown_blob"})"},
      {"d1", Up("c0", "a.md", "hb", 0),
       R"({"client_change_id":"c0","status":"rejected","reason":"unknown_blob"})"},
      // First accepted write; the rejected tries of c0 were no replays.
      {"d1", Up("c0", "a.md", "h1", 0), R"({"client_change_id":"c0","status":"accepted","version":1})"},
      // Replay: same device and id, whatever else it says.
      {"d1", Up("c0", "a.md", "h2", 7),
       R"({"client_change_id":"c0","status":"accepted","version":1,"server_blob_hash":"h1"})"},
      // A missing hash is rejected before the replay rule.
      {"d1", Up("c0", "a.md", "", 1),
       R"({"client_change_id":"c0","status":"rejected","reason":"missing_blob_hash"})"},
      // The same id from another device is a new change: stale base → conflict.
      {"d2", Up("c0", "a.md", "h2", 0),
       R"({"client_change_id":"c0","status":"conflict","server_version":1,"server_blob_hash":"h1"})"},
      // A stale base wins over an unknown blob.
      {"d2", Up("c1", "a.md", "never-uploaded", 0),
       R"({"client_change_id":"c1","status":"conflict","server_version":1,"server_blob_hash":"h1"})"},
      {"d2", Up("c1", "a.md", "h2", 1), R"({"client_change_id":"c1","status":"accepted","version":2})"},
      // The replay of c0 now answers the path's current state.
      {"d1", Up("c0", "a.md", "h1", 0),
       R"({"client_change_id":"c0","status":"accepted","version":2,"server_blob_hash":"h2"})"},
      // Conflict against a path without head: no server members.
      {"d1", Up("c2", "new.md", "h1", 5), R"({"client_change_id":"c2","status":"conflict"})"},
      // Delete of a never-pushed path.
      {"d1", Del("c3", "gone.md", 0), R"({"client_change_id":"c3","status":"accepted","version":1})"},
      // Delete with a hash that no one uploaded: no blob check.
      {"d1", Del("c4", "a.md", 2, "not-a-blob"),
       R"({"client_change_id":"c4","status":"accepted","version":3})"},
      // A stale delete is a conflict like any other change.
      {"d2", Del("c9", "a.md", 1),
       R"({"client_change_id":"c9","status":"conflict","server_version":3,"server_blob_hash":"not-a-blob"})"},
      // Re-creation needs the delete's version as base.
      {"d1", Up("c5", "gone.md", "h1", 0),
       R"({"client_change_id":"c5","status":"conflict","server_version":1})"},
      {"d1", Up("c5", "gone.md", "h1", 1), R"({"client_change_id":"c5","status":"accepted","version":2})"},
      // Replay of a delete.
      {"d1", Del("c4", "a.md", 0),
       R"({"client_change_id":"c4","status":"accepted","version":3,"server_blob_hash":"not-a-blob"})"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    EXPECT_EQ(Wire(Apply(s.device, s.change)), s.wire) << "step " << i;
  }
  store::Head a = Head("a.md");
  EXPECT_EQ(a.Version, 3);
  EXPECT_EQ(a.BlobHash, std::optional<std::string>("not-a-blob"));
  store::Head gone = Head("gone.md");
  EXPECT_EQ(gone.Version, 2);
  EXPECT_EQ(Head("new.md").Version, 0);

  std::vector<store::Change> log = Log();
  ASSERT_EQ(log.size(), 5u);
  std::vector<std::tuple<std::string, std::string, std::string, int64_t, int64_t>> want = {
      {"c0", "a.md", "upsert", 1, 0},   {"c1", "a.md", "upsert", 2, 1},
      {"c3", "gone.md", "delete", 1, 0}, {"c4", "a.md", "delete", 3, 2},
      {"c5", "gone.md", "upsert", 2, 1},
  };
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].ClientID, std::get<0>(want[i]));
    EXPECT_EQ(log[i].Path, std::get<1>(want[i]));
    EXPECT_EQ(log[i].Op, std::get<2>(want[i]));
    EXPECT_EQ(log[i].Version, std::get<3>(want[i]));
    EXPECT_EQ(log[i].BaseVer, std::get<4>(want[i]));
    if (i > 0) {
      EXPECT_GT(log[i].ID, log[i - 1].ID);
    }
  }
  EXPECT_EQ(log[3].BlobHash, std::optional<std::string>("not-a-blob"));
  EXPECT_EQ(log[2].BlobHash, std::nullopt);
  EXPECT_EQ(log[0].DeviceID, "d1");
  EXPECT_EQ(log[1].DeviceID, "d2");
}

// A batch applies its changes one after another: the replay check and the
// head reads happen once for the whole batch, yet every change sees what the
// earlier ones of the batch did.
TEST_F(Engine, BatchSeesItsOwnEarlierChanges) {
  struct Step {
    std::string device;
    std::vector<std::pair<PushChange, std::string>> batch;  // change, wire reply
  };
  const std::string acc = R"({"client_change_id":")";
  const std::string dup = R"(","status":"rejected","reason":"duplicate_change_id"})";
  std::vector<Step> steps = {
      {"d1",
       {
           {Up("c1", "a.md", "h1", 0), acc + R"(c1","status":"accepted","version":1})"},
           // The same path again meets the first change's version.
           {Up("c2", "a.md", "h2", 1), acc + R"(c2","status":"accepted","version":2})"},
           // One id names one change of a batch: a second change under it is
           // refused, never taken for a replay.
           {Up("c1", "a.md", "h1", 0), "{\"client_change_id\":\"c1" + dup},
           {Up("c3", "a.md", "h1", 0),
            acc + R"(c3","status":"conflict","server_version":2,"server_blob_hash":"h2"})"},
           {Del("c4", "b.md", 0), acc + R"(c4","status":"accepted","version":1})"},
           // Also after a change under it was rejected.
           {Up("c5", "b.md", "nope", 1),
            R"({"client_change_id":"c5","status":"rejected","reason":"unknown_blob"})"},
           {Up("c5", "b.md", "h1", 1), "{\"client_change_id\":\"c5" + dup},
           {Up("c6", "/c.md", "h1", 0),
            R"({"client_change_id":"c6","status":"rejected","reason":"invalid_path"})"},
           {Up("c6", "c.md", "h1", 0), "{\"client_change_id\":\"c6" + dup},
           // Changes without an id are never replays, also inside one batch.
           {Up("", "d.md", "h1", 0), acc + R"(","status":"accepted","version":1})"},
           {Up("", "d.md", "h2", 1), acc + R"(","status":"accepted","version":2})"},
       }},
      // The batch once more: every change that took effect is a replay with
      // the current state; the others are decided afresh.
      {"d1",
       {
           {Up("c1", "a.md", "h1", 0),
            acc + R"(c1","status":"accepted","version":2,"server_blob_hash":"h2"})"},
           {Up("c2", "a.md", "h2", 1),
            acc + R"(c2","status":"accepted","version":2,"server_blob_hash":"h2"})"},
           {Up("c3", "a.md", "h1", 0),
            acc + R"(c3","status":"conflict","server_version":2,"server_blob_hash":"h2"})"},
           {Del("c4", "b.md", 0), acc + R"(c4","status":"accepted","version":1})"},
           {Up("c5", "b.md", "nope", 1),
            R"({"client_change_id":"c5","status":"rejected","reason":"unknown_blob"})"},
           {Up("c6", "c.md", "h1", 0), acc + R"(c6","status":"accepted","version":1})"},
       }},
      // New and replayed changes mixed; a replay later in the batch sees the
      // new change before it.
      {"d1",
       {
           {Up("c2", "a.md", "h1", 0),
            acc + R"(c2","status":"accepted","version":2,"server_blob_hash":"h2"})"},
           {Up("c7", "a.md", "h1", 2), acc + R"(c7","status":"accepted","version":3})"},
           {Up("c1", "a.md", "h2", 0),
            acc + R"(c1","status":"accepted","version":3,"server_blob_hash":"h1"})"},
           {Del("c8", "c.md", 1), acc + R"(c8","status":"accepted","version":2})"},
           {Up("c8", "c.md", "h2", 9), "{\"client_change_id\":\"c8" + dup},
       }},
      // Another device's id c1 is its own change.
      {"d2",
       {
           {Up("c1", "a.md", "h2", 3), acc + R"(c1","status":"accepted","version":4})"},
           {Up("c1", "a.md", "h1", 0), "{\"client_change_id\":\"c1" + dup},
       }},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    std::vector<PushChange> changes;
    for (const auto& [c, wire] : steps[i].batch) changes.push_back(c);
    std::unique_ptr<store::Tx> tx;
    ASSERT_TRUE(env.st->BeginTx(ctx, &tx).ok());
    std::vector<PushResult> results;
    Err e = sync::ApplyPushBatch(ctx, *tx, vault, user, steps[i].device, changes, &results);
    ASSERT_TRUE(e.ok()) << e.message();
    ASSERT_TRUE(tx->Commit().ok());
    ASSERT_EQ(results.size(), changes.size());
    for (size_t j = 0; j < results.size(); ++j)
      EXPECT_EQ(Wire(results[j]), steps[i].batch[j].second) << "batch " << i << " change " << j;
  }
  // Only the accepted new changes were written, once each, in order.
  std::vector<std::tuple<std::string, std::string, int64_t>> want = {
      {"c1", "a.md", 1}, {"c2", "a.md", 2}, {"c4", "b.md", 1}, {"", "d.md", 1}, {"", "d.md", 2},
      {"c6", "c.md", 1}, {"c7", "a.md", 3}, {"c8", "c.md", 2}, {"c1", "a.md", 4},
  };
  std::vector<store::Change> log = Log();
  ASSERT_EQ(log.size(), want.size());
  for (size_t i = 0; i < log.size(); ++i) {
    if (!std::get<0>(want[i]).empty()) {
      EXPECT_EQ(log[i].ClientID, std::get<0>(want[i])) << i;
    }
    EXPECT_EQ(log[i].Path, std::get<1>(want[i])) << i;
    EXPECT_EQ(log[i].Version, std::get<2>(want[i])) << i;
  }
  EXPECT_EQ(log.back().DeviceID, "d2");
  EXPECT_EQ(Head("a.md").Version, 4);
  EXPECT_EQ(Head("c.md").BlobHash, std::nullopt);
}

// Two devices push batches that share their paths, listed in opposite
// orders, at the same time: no batch fails (no deadlock between them), and
// every accepted change is in the log once, versions running without gaps.
TEST_F(Engine, ConcurrentBatchesInOppositeOrders) {
  std::vector<std::string> paths;
  for (int i = 0; i < 24; ++i) paths.push_back("shared/" + std::to_string(i) + ".md");
  const int rounds = 25;
  std::atomic<int> failures{0};
  std::atomic<long> accepted{0};
  auto device = [&](const std::string& dev, bool reverse) {
    std::map<std::string, int64_t> known;
    for (int round = 0; round < rounds; ++round) {
      std::vector<PushChange> batch;
      for (size_t k = 0; k < paths.size(); ++k) {
        const std::string& p = reverse ? paths[paths.size() - 1 - k] : paths[k];
        batch.push_back(Up(dev + "-" + std::to_string(round) + "-" + std::to_string(k), p,
                           round % 2 ? "h1" : "h2", known[p]));
      }
      std::unique_ptr<store::Tx> tx;
      std::vector<PushResult> results;
      Err e = env.st->BeginTx(Ctx::Background(), &tx);
      if (!e) e = sync::ApplyPushBatch(Ctx::Background(), *tx, vault, user, dev, batch, &results);
      if (!e) e = tx->Commit();
      if (e) {
        ADD_FAILURE() << dev << " round " << round << ": " << e.message();
        failures++;
        return;
      }
      for (size_t k = 0; k < results.size(); ++k) {
        const PushResult& r = results[k];
        if (r.status == "accepted") {
          known[batch[k].path] = r.version;
          accepted++;
        } else if (r.status == "conflict") {
          known[batch[k].path] = r.server_version;
        } else {
          ADD_FAILURE() << Wire(r);
        }
      }
    }
  };
  std::thread a(device, "up", false), b(device, "down", true);
  a.join();
  b.join();
  ASSERT_EQ(failures.load(), 0);
  std::vector<store::Change> log;
  int64_t cursor = 0;
  while (true) {
    std::vector<store::Change> page;
    int64_t next = 0;
    ASSERT_TRUE(env.st->Pull(ctx, vault, cursor, 1000, &page, &next).ok());
    if (page.empty()) break;
    log.insert(log.end(), page.begin(), page.end());
    cursor = next;
  }
  EXPECT_EQ(static_cast<long>(log.size()), accepted.load());
  EXPECT_GE(accepted.load(), rounds * static_cast<long>(paths.size()));
  std::map<std::string, int64_t> last;
  for (const auto& c : log) EXPECT_EQ(c.Version, ++last[c.Path]) << c.Path;
  for (const auto& p : paths) EXPECT_EQ(Head(p).Version, last[p]) << p;
}

TEST_F(Engine, ReplayCoversEveryVault) {
  EXPECT_EQ(Apply("d1", Up("x", "a.md", "h1", 0)).version, 1);
  // Same device and id into another vault: a replay, answered with that
  // vault's (empty) head, and nothing written there.
  EXPECT_EQ(Wire(Apply("d1", Up("x", "b.md", "h1", 0), vault2)),
            R"({"client_change_id":"x","status":"accepted"})");
  EXPECT_TRUE(Log(vault2).empty());
}

TEST_F(Engine, EmptyClientIDIsNoIdempotencyKey) {
  // Two changes without an id from one device both take effect.
  for (int64_t base : {0, 1}) {
    PushResult r = Apply("unknown", Up("", "a.md", base == 0 ? "h1" : "h2", base));
    EXPECT_EQ(Wire(r), R"({"client_change_id":"","status":"accepted","version":)" +
                           std::to_string(base + 1) + "}");
  }
  EXPECT_EQ(Apply("unknown", Del("", "a.md", 2)).version, 3);
  std::vector<store::Change> log = Log();
  ASSERT_EQ(log.size(), 3u);
  std::set<std::string> ids;
  for (const auto& c : log) {
    ASSERT_EQ(c.ClientID.size(), 36u) << c.ClientID;
    EXPECT_EQ(c.ClientID.rfind("srv-", 0), 0u);
    EXPECT_EQ(c.ClientID.find_first_not_of("0123456789abcdef", 4), std::string::npos);
    ids.insert(c.ClientID);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(Head("a.md").Version, 3);
}

TEST_F(Engine, StoreFailureIsAnError) {
  std::unique_ptr<store::Tx> tx;
  ASSERT_TRUE(env.st->BeginTx(ctx, &tx).ok());
  ctx.Cancel();
  PushResult res;
  Err e = sync::ApplyPush(ctx, *tx, vault, user, "d", Up("a", "a.md", "h1", 0), &res);
  EXPECT_FALSE(e.ok());
  tx->Rollback();
  // Bad input is never an error, even then: it is decided before the store.
  e = sync::ApplyPush(ctx, *tx, vault, user, "d", Up("a", "/a.md", "h1", 0), &res);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(res.reason, "invalid_path");
}

TEST_F(Engine, PullPages) {
  for (int i = 0; i < 5; ++i) Apply("d", Up("p" + std::to_string(i), "f" + std::to_string(i), "h1", 0));
  std::vector<sync::Change> page;
  int64_t next = -1;
  ASSERT_TRUE(sync::Pull(ctx, *env.st, vault, 0, 2, &page, &next).ok());
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(next, page[1].seq);
  EXPECT_EQ(page[0].path, "f0");
  EXPECT_EQ(page[0].device_id, "d");
  EXPECT_EQ(page[0].blob_hash, std::optional<std::string>("h1"));
  EXPECT_TRUE(page[0].created_at.set);
  int64_t last = 0;
  ASSERT_TRUE(sync::Pull(ctx, *env.st, vault, next, 10, &page, &last).ok());
  ASSERT_EQ(page.size(), 3u);
  // At or beyond the end: empty, cursor unchanged.
  for (int64_t cur : {last, last + 100}) {
    int64_t n = -1;
    ASSERT_TRUE(sync::Pull(ctx, *env.st, vault, cur, 10, &page, &n).ok());
    EXPECT_TRUE(page.empty());
    EXPECT_EQ(n, cur);
  }
  // A failure gives no list and the given cursor.
  Ctx dead;
  dead.Cancel();
  int64_t n = -1;
  EXPECT_FALSE(sync::Pull(dead, *env.st, vault, 3, 10, &page, &n).ok());
  EXPECT_TRUE(page.empty());
  EXPECT_EQ(n, 3);
}

TEST(WireViews, OmissionRules) {
  sync::Change c;
  c.seq = 9;
  c.path = "a.md";
  c.op = "delete";
  c.version = 4;
  c.device_id = "\xff";
  c.created_at = Time::FromMillis(1'700'000'000'250);
  EXPECT_EQ(api::DumpJSON(api::ChangeJSON(c)),
            "{\"seq\":9,\"path\":\"a.md\",\"op\":\"delete\",\"version\":4,\"device_id\":\"\xEF\xBF\xBD\","
            "\"created_at\":\"2023-11-14T22:13:20.25Z\"}\n");
  c.blob_hash = "h";
  EXPECT_NE(api::DumpJSON(api::ChangeJSON(c)).find("\"op\":\"delete\",\"blob_hash\":\"h\",\"version\":4"),
            std::string::npos);
  sync::PushResult r;
  r.client_change_id = "";
  r.status = "conflict";
  r.server_blob_hash = "";
  EXPECT_EQ(api::PushResultJSON(r).dump(), R"({"client_change_id":"","status":"conflict"})");
}

// ---- property test --------------------------------------------------------

struct ModelHead {
  int64_t version = 0;
  std::optional<std::string> hash;
};

struct Model {
  std::map<std::string, ModelHead> heads;
  std::set<std::pair<std::string, std::string>> seen;  // (device, client id)
  std::set<std::string> batchIDs;  // ids met in the current batch
  struct Entry {
    std::string path, op, device;
    std::optional<std::string> hash;
    int64_t version;
  };
  std::vector<Entry> log;

  // The reply a change should get, applying it to the model.
  std::string Apply(const std::string& device, const PushChange& c, const std::set<std::string>& blobs) {
    PushResult r;
    r.client_change_id = c.client_change_id;
    auto reject = [&](const char* why) {
      r.status = "rejected";
      r.reason = why;
      return api::PushResultJSON(r).dump();
    };
    const bool repeated = !c.client_change_id.empty() && !batchIDs.insert(c.client_change_id).second;
    if (sync::ValidatePath(c.path)) return reject("invalid_path");
    if (c.op != "upsert" && c.op != "delete") return reject("invalid_op");
    if (c.op == "upsert" && (!c.blob_hash || c.blob_hash->empty())) return reject("missing_blob_hash");
    if (repeated) return reject("duplicate_change_id");
    ModelHead& h = heads[c.path];
    if (!c.client_change_id.empty() && seen.count({device, c.client_change_id})) {
      r.status = "accepted";
      r.version = h.version;
      r.server_blob_hash = h.hash;
      return api::PushResultJSON(r).dump();
    }
    if (c.base_version != h.version) {
      r.status = "conflict";
      r.server_version = h.version;
      r.server_blob_hash = h.hash;
      return api::PushResultJSON(r).dump();
    }
    if (c.op == "upsert" && !blobs.count(*c.blob_hash)) return reject("unknown_blob");
    h.version++;
    h.hash = c.blob_hash;
    if (!c.client_change_id.empty()) seen.insert({device, c.client_change_id});
    log.push_back({c.path, c.op, device, c.blob_hash, h.version});
    r.status = "accepted";
    r.version = h.version;
    return api::PushResultJSON(r).dump();
  }
};

// A pull from 0 gives every accepted change once, in order (the same entries
// the devices pulled page by page), seq rising and versions running 1, 2, 3,
// ... per path. "" when all holds, else what broke.
std::string CheckFullLog(store::Store& st, int64_t vault, const Model& model,
                         const std::vector<sync::Change>& pulled) {
  std::vector<sync::Change> all;
  int64_t next = 0;
  if (Err e = sync::Pull(Ctx::Background(), st, vault, 0, 1000, &all, &next)) return e.message();
  if (all.size() != model.log.size()) return "log size " + std::to_string(all.size());
  std::map<std::string, int64_t> lastVer;
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& e = model.log[i];
    const auto& a = all[i];
    std::string at = " at entry " + std::to_string(i);
    if (a.seq != pulled[i].seq) return "seq differs from the paged pull" + at;
    if (i > 0 && a.seq <= all[i - 1].seq) return "seq not rising" + at;
    if (a.path != e.path || a.op != e.op || a.device_id != e.device || a.blob_hash != e.hash)
      return "entry differs from the model" + at;
    if (a.version != e.version || a.version != ++lastVer[a.path]) return "version gap" + at;
  }
  if (next != (all.empty() ? 0 : all.back().seq)) return "next cursor";
  return "";
}

class SyncProperty : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SyncProperty, DevicesAgreeWithModel) {
  SyncEnv env;
  int64_t user = env.NewUser();
  int64_t vault = env.NewVault(user);
  std::mt19937 rng(GetParam());
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };

  std::set<std::string> blobs = {"b0", "b1", "b2", "b3"};
  for (const auto& b : blobs) env.PutBlob(user, b, "content of " + b);
  const std::vector<std::string> paths = {"a.md", "b.md", "dir/c.md", "dir/d e.md", "x/../y.md"};
  const std::vector<std::string> devices = {"phone", "laptop", "tablet", ""};  // "" sends no header
  Model model;
  std::map<std::string, std::vector<std::string>> sentIDs;  // per device
  int nextID = 0;
  int64_t cursor = 0;
  std::vector<sync::Change> pulled;

  for (int step = 0; step < 150; ++step) {
    const std::string& dev = devices[pick(static_cast<int>(devices.size()))];
    const std::string devID = dev.empty() ? "unknown" : dev;
    std::vector<api::ojson> batch;
    std::vector<std::string> want;
    model.batchIDs.clear();
    int n = pick(6);
    for (int i = 0; i < n; ++i) {
      PushChange c;
      int idKind = pick(20);
      auto& mine = sentIDs[devID];
      if (idKind == 0) c.client_change_id = "";
      else if (idKind < 4 && !mine.empty()) c.client_change_id = mine[pick(static_cast<int>(mine.size()))];
      else c.client_change_id = "id-" + std::to_string(nextID++);
      mine.push_back(c.client_change_id);
      c.path = paths[pick(static_cast<int>(paths.size()))];
      int opKind = pick(20);
      c.op = opKind < 13 ? "upsert" : opKind < 19 ? "delete" : "Upsert";
      int hashKind = pick(20);
      if (hashKind == 0) c.blob_hash = std::nullopt;
      else if (hashKind == 1) c.blob_hash = "missing-" + std::to_string(pick(3));
      else if (c.op != "delete" || hashKind < 5) c.blob_hash = "b" + std::to_string(pick(4));
      int64_t v = model.heads.count(c.path) ? model.heads[c.path].version : 0;
      int baseKind = pick(10);
      c.base_version = baseKind < 7 ? v : baseKind < 9 ? std::max<int64_t>(0, v - 1 - pick(2)) : v + 1;
      api::ojson o = ChangeObj(c.client_change_id, c.path, c.op, c.blob_hash.value_or(""), c.base_version);
      batch.push_back(o);
      want.push_back(model.Apply(devID, c, blobs));
    }
    api::HeaderList hs;
    if (!dev.empty()) hs.emplace_back("X-Device-Id", dev);
    api::Response w = env.Do("POST", "/api/v1/sync/push", user, PushBody(vault, batch), hs);
    ASSERT_EQ(w.status, 200) << w.body;
    api::ojson body = SyncEnv::Body(w);
    ASSERT_EQ(body["results"].size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(body["results"][i].dump(), want[i]) << "step " << step << " change " << i;

    // Heads equal the model.
    {
      std::unique_ptr<store::Tx> tx;
      ASSERT_TRUE(env.st->BeginTx(Ctx::Background(), &tx).ok());
      for (const auto& p : paths) {
        int64_t ver = 0;
        std::optional<std::string> hash;
        ASSERT_TRUE(tx->CurrentVersion(Ctx::Background(), vault, p, &ver, &hash).ok());
        ModelHead mh = model.heads.count(p) ? model.heads[p] : ModelHead{};
        ASSERT_EQ(ver, mh.version) << p;
        ASSERT_EQ(hash, mh.hash) << p;
      }
      tx->Rollback();
    }
    // An incremental pull with a random page size picks up exactly the new entries.
    while (true) {
      int limit = 1 + pick(4);
      api::Response pw = env.Do("GET", "/api/v1/sync/changes?vault_id=" + std::to_string(vault) +
                                           "&cursor=" + std::to_string(cursor) +
                                           "&limit=" + std::to_string(limit), user);
      ASSERT_EQ(pw.status, 200);
      api::ojson pb = SyncEnv::Body(pw);
      if (pb["changes"].empty()) {
        ASSERT_EQ(pb["next_cursor"].get<int64_t>(), cursor);
        break;
      }
      for (const auto& c : pb["changes"]) {
        sync::Change ch;
        ch.seq = c["seq"].get<int64_t>();
        ch.path = c["path"].get<std::string>();
        ch.op = c["op"].get<std::string>();
        if (c.contains("blob_hash")) ch.blob_hash = c["blob_hash"].get<std::string>();
        ch.version = c["version"].get<int64_t>();
        ch.device_id = c["device_id"].get<std::string>();
        pulled.push_back(ch);
      }
      cursor = pb["next_cursor"].get<int64_t>();
      ASSERT_EQ(cursor, pulled.back().seq);
    }
    ASSERT_EQ(pulled.size(), model.log.size());
    ASSERT_EQ(CheckFullLog(*env.st, vault, model, pulled), "") << "after step " << step;
  }

  EXPECT_GT(model.log.size(), 20u);  // the run did exercise the engine
}

INSTANTIATE_TEST_SUITE_P(Seeds, SyncProperty, ::testing::Values(1u, 2u, 3u, 7u, 42u, 1234u));

}  // namespace
}  // namespace pelnik::testsupport
