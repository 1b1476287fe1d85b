// Push, pull, blob, vault, history and trash endpoints in-process: the whole
// handler chain (Routes) over a real SQLite store.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "api/sync_json.h"
#include "api/vaults.h"
#include "support/pg_testdb.h"
#include "support/sync_env.h"

namespace pelnik::testsupport {
namespace {

using api::ojson;
using api::Response;

// One call of the dirty observer: whose vault was touched, which vault, and the origin string the
// handler passed on.
struct Notice {
  int64_t user, vault;
  std::string origin;
  // Memberwise equality lets a test compare a whole vector of notices at once, so count, order and
  // content are checked together.
  bool operator==(const Notice&) const = default;
};

// Google Test builds a new fixture object for each test, so users, vault and notices start fresh.
// The order of the members matters: `user`, `other` and `vault` are initialised by calls on `env`,
// so `env` has to stay declared before them.
struct Http : ::testing::Test {
  SyncEnv env;
  int64_t user = env.NewUser();
  int64_t other = env.NewUser();
  int64_t vault = env.NewVault(user);
  // Guards `notices`, which the observer fills and TakeNotices() empties. Code that touches the
  // vector directly has to take this lock as well.
  std::mutex mu;
  std::vector<Notice> notices;

  void SetUp() override {
    // The observer is process-wide and the lambda captures `this`, so TearDown() must unset it
    // before the fixture is destroyed; a later notice would otherwise write into a dead object.
    api::SetDirtyObserver([this](int64_t u, int64_t v, const std::string& o) {
      std::lock_guard<std::mutex> lk(mu);
      notices.push_back({u, v, o});
    });
  }
  void TearDown() override { api::SetDirtyObserver(nullptr); }
  std::vector<Notice> TakeNotices() {
    std::lock_guard<std::mutex> lk(mu);
    // Drains as it reads: each call returns what came since the previous one and leaves the vector
    // empty. A test with several phases can therefore assert on the last phase alone.
    return std::exchange(notices, {});
  }

  // `as` = 0 means the fixture's `user`, so this helper cannot send a push without a user; such
  // requests go through env.Do directly.
  Response Push(int64_t v, const std::vector<ojson>& changes, const std::string& device = "",
                int64_t as = 0) {
    api::HeaderList hs;
    // An empty `device` leaves the header out altogether. Sending a header with an empty value is
    // a different request and has to be built by hand.
    if (!device.empty()) hs.emplace_back("X-Device-Id", device);
    return env.Do("POST", "/api/v1/sync/push", as ? as : user, PushBody(v, changes), hs);
  }
  Response Pull(const std::string& query, int64_t as = 0) {
    // The query goes into the target as it stands. Callers percent-encode what needs it, and can
    // also send malformed numbers, repeated parameters or a raw "+".
    return env.Do("GET", "/api/v1/sync/changes?" + query, as ? as : user);
  }
  std::string V(int64_t id) { return std::to_string(id); }
  // Entries of the vault's log (store view).
  std::vector<store::Change> Log(int64_t v) {
    std::vector<store::Change> out;
    int64_t next = 0;
    // Reads the store directly, past the handler's ownership check, so logs of deleted and foreign
    // vaults can be inspected too. At most 1000 entries come back: a longer log is cut there, and
    // its size must not be taken from this. A failed read is reported but does not end the test.
    EXPECT_TRUE(env.st->Pull(Ctx::Background(), v, 0, 1000, &out, &next).ok());
    return out;
  }
};

// ---- push ------------------------------------------------------------------

TEST_F(Http, PushMixedBatchStoresOnlyAccepted) {
  // An upsert must name a blob that its user has already stored, otherwise it is rejected as
  // unknown_blob; hence the upload before the push.
  env.PutBlob(user, "h1");
  // The changes are judged in order and each sees the effect of those before it. "a" creates a.md
  // as version 1; "b" fails on its path; "c" still claims base 0 for a.md, which is now at 1, so
  // it conflicts and is told the current version and hash. One bad change does not undo its
  // neighbours.
  Response w = Push(vault, {ChangeObj("a", "a.md", "upsert", "h1", 0),
                            ChangeObj("b", "/bad", "upsert", "h1", 0),
                            ChangeObj("c", "a.md", "upsert", "h1", 0)},
                    "dev1");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            R"({"results":[{"client_change_id":"a","status":"accepted","version":1},)"
            R"({"client_change_id":"b","status":"rejected","reason":"invalid_path"},)"
            R"({"client_change_id":"c","status":"conflict","server_version":1,"server_blob_hash":"h1"}]})"
            "\n");
  EXPECT_EQ(w.Get("Content-Type"), "application/json; charset=utf-8");
  // Rejected and conflicting changes leave no log entry, so three changes make one.
  EXPECT_EQ(Log(vault).size(), 1u);
  // The notice is per push, not per change, and carries the device from the header so that
  // listeners can tell where it came from.
  EXPECT_EQ(TakeNotices(), (std::vector<Notice>{{user, vault, "dev1"}}));
}

TEST_F(Http, PushWithoutDeviceHeaderIsUnknown) {
  env.PutBlob(user, "h1");
  EXPECT_EQ(Push(vault, {ChangeObj("same", "a.md", "upsert", "h1", 0)}).status, 200);
  // Another client without the header reusing the id is a replay.
  Response w = Push(vault, {ChangeObj("same", "b.md", "upsert", "h1", 0)});
  // The reply has no version: the change was not applied again, and b.md, the path named this
  // time, has no version in this vault. Compare the replay for a.md in the next test, which does
  // carry one.
  EXPECT_EQ(w.body, R"({"results":[{"client_change_id":"same","status":"accepted"}]})" "\n");
  auto log = Log(vault);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].DeviceID, "unknown");
  // An empty header value counts as absent.
  api::HeaderList hs = {{"X-Device-Id", ""}};
  env.Do("POST", "/api/v1/sync/push", user, PushBody(vault, {}), hs);
  // Three pushes, three notices: the accepted one, the replay that stored nothing and the empty
  // batch each notify.
  EXPECT_EQ(TakeNotices(), (std::vector<Notice>{{user, vault, "unknown"},
                                                {user, vault, "unknown"},
                                                {user, vault, "unknown"}}));
}

// The replay key is (user, device, client change id). Each step is one push;
// `stored` is the vault's log length after it.
TEST_F(Http, ChangeIDsAreScopedPerUserAndOncePerBatch) {
  // Blobs belong to a user, so both users need their own "h1" for their upserts to pass.
  env.PutBlob(user, "h1");
  env.PutBlob(other, "h1");
  int64_t otherVault = env.NewVault(other);
  int64_t secondVault = env.NewVault(user);
  // The steps build on each other: ids used in an early step are what later steps replay, so their
  // order is part of the test.
  struct Step {
    const char* name;
    int64_t as, vault;
    std::vector<ojson> changes;
    const char* results;
    size_t stored;  // entries of `vault` afterwards
  } steps[] = {
      {"first push", user, vault, {ChangeObj("c1", "a.md", "upsert", "h1", 0)},
       R"([{"client_change_id":"c1","status":"accepted","version":1}])", 1},
      {"another user with the same device and id: a change of its own", other, otherVault,
       {ChangeObj("c1", "a.md", "upsert", "h1", 0)},
       R"([{"client_change_id":"c1","status":"accepted","version":1}])", 1},
      {"a retry by the same user under another path: accepted, not stored", user, vault,
       {ChangeObj("c1", "moved.md", "upsert", "h1", 0)}, R"([{"client_change_id":"c1","status":"accepted"}])", 1},
      {"a retry into the user's other vault: still the same change", user, secondVault,
       {ChangeObj("c1", "a.md", "upsert", "h1", 0)}, R"([{"client_change_id":"c1","status":"accepted"}])", 1},
      {"two changes under one id in a batch: the second is refused", user, vault,
       {ChangeObj("c2", "b.md", "upsert", "h1", 0), ChangeObj("c2", "c.md", "upsert", "h1", 0)},
       R"([{"client_change_id":"c2","status":"accepted","version":1},)"
       R"({"client_change_id":"c2","status":"rejected","reason":"duplicate_change_id"}])",
       2},
      {"a replayed id twice in a batch: the replay, then the refusal", user, vault,
       {ChangeObj("c1", "a.md", "upsert", "h1", 1), ChangeObj("c1", "d.md", "upsert", "h1", 0)},
       R"([{"client_change_id":"c1","status":"accepted","version":1,"server_blob_hash":"h1"},)"
       R"({"client_change_id":"c1","status":"rejected","reason":"duplicate_change_id"}])",
       2},
      {"an id repeated after a rejected change is still refused", user, vault,
       {ChangeObj("c3", "/bad", "upsert", "h1", 0), ChangeObj("c3", "e.md", "upsert", "h1", 0)},
       R"([{"client_change_id":"c3","status":"rejected","reason":"invalid_path"},)"
       R"({"client_change_id":"c3","status":"rejected","reason":"duplicate_change_id"}])",
       2},
  };
  for (const auto& st : steps) {
    Response w = Push(st.vault, st.changes, "dev", st.as);
    // An assertion that ends the test, since the steps after a failed push would start from the
    // wrong state.
    ASSERT_EQ(w.status, 200) << st.name << ": " << w.body;
    EXPECT_EQ(w.body, std::string(R"({"results":)") + st.results + "}\n") << st.name;
    // This reads the fixture's `vault`, not `st.vault`. Steps that push into another vault
    // therefore expect the count unchanged, as with the 1 that stays through the first four steps.
    EXPECT_EQ(Log(vault).size(), st.stored) << st.name;
  }
  // The other user's "c1" was stored as a change of its own, while the retry into `secondVault`
  // left nothing there: the user is part of the replay key, the vault is not.
  auto theirs = Log(otherVault);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].ClientID, "c1");
  EXPECT_TRUE(Log(secondVault).empty());
}

TEST_F(Http, PushWithoutClientIDsKeepsEveryChange) {
  // Two blobs, so that the second write to a.md really changes its content.
  env.PutBlob(user, "h1");
  env.PutBlob(user, "h2");
  // Two clients without device ids and without change ids: nothing is lost.
  EXPECT_EQ(Push(vault, {ChangeObj("", "a.md", "upsert", "h1", 0)}).body,
            R"({"results":[{"client_change_id":"","status":"accepted","version":1}]})" "\n");
  // Both changes have an empty id in one batch, yet neither is refused as a duplicate: an empty id
  // takes no part in replay detection. a.md goes from version 1 to 2. The delete of b.md, a path
  // never written, is accepted at base 0 and becomes version 1 of that path.
  EXPECT_EQ(Push(vault, {ChangeObj("", "a.md", "upsert", "h2", 1), ChangeObj("", "b.md", "delete", "", 0)}).body,
            R"({"results":[{"client_change_id":"","status":"accepted","version":2},)"
            R"({"client_change_id":"","status":"accepted","version":1}]})" "\n");
  EXPECT_EQ(Log(vault).size(), 3u);
}

TEST_F(Http, EmptyBatchCommitsAndNotifies) {
  // A push with nothing in it still runs to the end and answers with an empty list, not with null
  // or an error.
  Response w = Push(vault, {}, "d");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"results\":[]}\n");
  // "changes" absent or null is an empty batch too.
  w = env.Do("POST", "/api/v1/sync/push", user, R"({"vault_id":)" + V(vault) + R"(,"changes":null})");
  EXPECT_EQ(w.body, "{\"results\":[]}\n");
  // Both empty pushes notified, though neither added to the log. The notice follows a completed
  // push, not a stored change.
  EXPECT_EQ(TakeNotices().size(), 2u);
}

TEST_F(Http, PushRefusals) {
  // A vault that the user once owned. After its deletion it must be answered exactly like a
  // foreign or an unknown one.
  int64_t gone = env.NewVault(user);
  ASSERT_TRUE(env.st->DeleteVault(Ctx::Background(), gone, user).ok());
  int64_t foreign = env.NewVault(other);
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // Deleted, foreign, unknown and absent vault ids share one answer, so a caller cannot learn
  // which ids exist. A wrong type inside one change refuses the whole request with bad_json; it
  // does not become a "rejected" entry in the results.
  std::vector<Case> cases = {
      {PushBody(gone, {}), 403, "forbidden"},
      {PushBody(foreign, {}), 403, "forbidden"},
      {PushBody(987654, {}), 403, "forbidden"},
      {R"({"changes":[]})", 403, "forbidden"},  // no vault_id: 0 is nobody's
      {"not json", 400, "bad_json"},
      {R"({"vault_id":"1","changes":[]})", 400, "bad_json"},
      {R"({"vault_id":1,"changes":[{"base_version":"x"}]})", 400, "bad_json"},
      {R"({"vault_id":1,"changes":[5]})", 400, "bad_json"},
  };
  for (const auto& c : cases) {
    Response w = env.Do("POST", "/api/v1/sync/push", user, c.body);
    EXPECT_EQ(w.status, c.status) << c.body;
    EXPECT_EQ(SyncEnv::Body(w)["code"], c.code) << c.body;
    if (c.status == 403) {
      EXPECT_EQ(SyncEnv::Body(w)["message"], "vault 不存在或不属于你");
    }
  }
  // With changes too, also when the text would be refused: a foreign
  // vault is told first.
  env.PutBlob(user, "h1");
  // Built by hand without a base_version member, which may be left out.
  const ojson change = {{"client_change_id", "c1"}, {"path", "a.md"}, {"op", "upsert"}, {"blob_hash", "h1"}};
  for (int64_t v : {gone, foreign, int64_t{987654}}) {
    // The second device is not valid UTF-8. On a vault of one's own it would give 400, as the next
    // test shows; here the answer has to stay 403, which pins the ownership check before the text
    // check.
    for (const std::string device : {"d", "dev\xff"}) {
      Response w = Push(v, {change}, device);
      EXPECT_EQ(w.status, 403) << v << " " << device;
      EXPECT_EQ(SyncEnv::Body(w)["message"], "vault 不存在或不属于你") << w.body;
    }
  }
  // A refused push tells no one and stores nothing, in the deleted vault as in the foreign one.
  EXPECT_TRUE(TakeNotices().empty());
  EXPECT_TRUE(Log(foreign).empty());
  EXPECT_TRUE(Log(gone).empty());
}

// Text that PostgreSQL cannot keep (bytes that are not UTF-8, NUL) gets the
// same clear 400 on both stores, never a 500, and nothing of it is kept.
TEST_F(Http, TextNoStoreCanKeepIsRefusedAlike) {
  env.PutBlob(user, "h1");
  const std::string good = R"({"vault_id":)" + V(vault) +
                           R"(,"changes":[{"client_change_id":"id-\u00e9","path":"a.md","op":"upsert","blob_hash":"h1"}]})";
  struct Case {
    std::string device, body;
  };
  // The first two cases have a bad device with a good body, the other two a NUL inside the change
  // id and the blob hash. The explicit length of 5 keeps the NUL in the device; built from a plain
  // C string, the value would end at "dev".
  const std::vector<Case> cases = {
      {"dev\xff\xfe", good},
      {std::string("dev\0x", 5), good},
      {"dev", R"({"vault_id":)" + V(vault) +
                  R"(,"changes":[{"client_change_id":"a\u0000b","path":"a.md","op":"upsert","blob_hash":"h1"}]})"},
      {"dev", R"({"vault_id":)" + V(vault) +
                  R"(,"changes":[{"client_change_id":"c1","path":"a.md","op":"upsert","blob_hash":"h\u0000"}]})"},
  };
  for (const auto& c : cases) {
    Response w = env.Do("POST", "/api/v1/sync/push", user, c.body, {{"X-Device-Id", c.device}});
    EXPECT_EQ(w.status, 400) << c.body;
    // The code is bad_request, not bad_json: the bodies are well-formed JSON, and the refusal
    // concerns the decoded text.
    EXPECT_EQ(SyncEnv::Body(w)["code"], "bad_request") << w.body;
  }
  EXPECT_TRUE(Log(vault).empty());
  // A blob name that is no UTF-8 (percent-decoded by the router).
  for (const char* method : {"PUT", "GET"}) {
    // The path is plain ASCII until it is decoded into two bytes that form no UTF-8, so the check
    // must run on the decoded name, for uploads and downloads alike.
    Response w = env.Do(method, "/api/v1/blobs/%FF%FE", user, "abc");
    EXPECT_EQ(w.status, 400) << method;
    EXPECT_EQ(SyncEnv::Body(w)["code"], "bad_request") << w.body;
  }
  // Vault names with NUL are refused too; valid text passes on both.
  EXPECT_EQ(env.Do("POST", "/api/v1/vaults", user, R"({"name":"a\u0000b"})").status, 400);
  // The body that was refused twice above now passes with a valid device, so the header alone
  // caused those refusals, and the refused attempts did not use up the change id.
  Response ok = env.Do("POST", "/api/v1/sync/push", user, good, {{"X-Device-Id", "dév"}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  // Reading it back shows that the non-ASCII device name survives storage and JSON output
  // unchanged.
  ojson b = SyncEnv::Body(Pull("vault_id=" + V(vault)));
  EXPECT_EQ(b["changes"][0]["device_id"], "dév");
}

// A store whose transactions never see the request's cancellation and that
// cancels it after the n-th appended change: only the handler's own checks
// can stop such a push.
class CancellingStore : public store::Store {
 public:
  // `inner` is borrowed: it must outlive this object and every transaction begun through it.
  // `cancelAfter` counts appended changes, starting at 1.
  CancellingStore(store::Store* inner, int cancelAfter) : in_(inner), after_(cancelAfter) {}
  // Passes each call on to the real transaction with a context of its own in place of the
  // caller's. The real store thus never sees a cancelled context and cannot be what stops the
  // push.
  class CTx : public store::Tx {
   public:
    // Takes over the inner transaction and keeps a copy of the request's context. Cancelling that
    // copy must reach the handler, so the test relies on copies sharing their cancellation state.
    CTx(std::unique_ptr<store::Tx> in, Ctx reqCtx, CancellingStore* s)
        : in_(std::move(in)), req_(std::move(reqCtx)), s_(s) {}
    Err ChangeExists(const Ctx&, int64_t u, const std::string& d, const std::string& c,
                     bool* e) override {
      return in_->ChangeExists(bg_, u, d, c, e);
    }
    Err CurrentVersion(const Ctx&, int64_t v, const std::string& p, int64_t* ver,
                       std::optional<std::string>* h) override {
      return in_->CurrentVersion(bg_, v, p, ver, h);
    }
    Err BlobExists(const Ctx&, const std::string& h, int64_t u, bool* e) override {
      return in_->BlobExists(bg_, h, u, e);
    }
    Err UpsertHead(const Ctx&, const store::Head& h) override { return in_->UpsertHead(bg_, h); }
    Err AppendChange(const Ctx&, store::Change* c) override {
      Err e = in_->AppendChange(bg_, c);
      // The cancellation comes after the append has gone through, and the append's own result is
      // returned unchanged. To the handler the n-th change looks like a success; it has to look at
      // its context to find out. The equality makes this fire once.
      if (++s_->appended == s_->after_) req_.Cancel();
      return e;
    }
    Err Commit() override {
      // Counted before the call, so even a commit that fails would show up. The test expects none
      // to be attempted.
      s_->commits++;
      return in_->Commit();
    }
    // Passed on for real, so that the changes already appended in the open transaction are dropped
    // from the underlying store.
    Err Rollback() override { return in_->Rollback(); }

   private:
    std::unique_ptr<store::Tx> in_;
    Ctx req_, bg_;
    CancellingStore* s_;
  };

  Err BeginTx(const Ctx& ctx, std::unique_ptr<store::Tx>* tx) override {
    std::unique_ptr<store::Tx> inner;
    // The real transaction is opened on the background context, and the request's context goes
    // only to the wrapper. On an error `*tx` is left untouched.
    if (Err e = in_->BeginTx(Ctx::Background(), &inner)) return e;
    *tx = std::make_unique<CTx>(std::move(inner), ctx, this);
    return Err();
  }
  // The one other store method a push needs. It passes the context as given, which does no harm to
  // the setup: the cancellation is triggered by an append.
  Err VaultOwnedBy(const Ctx& c, int64_t v, int64_t u, bool* o) override { return in_->VaultOwnedBy(c, v, u, o); }

  // Not used by a push.
  Err Migrate(const Ctx&) override { return Unused(); }
  Err CreateUser(const Ctx&, const std::string&, const std::string&, int64_t*) override { return Unused(); }
  Err GetUserByEmail(const Ctx&, const std::string&, store::User*) override { return Unused(); }
  Err UpdatePasswordHash(const Ctx&, int64_t, const std::string&) override { return Unused(); }
  Err ListUsers(const Ctx&, std::vector<store::User>*) override { return Unused(); }
  Err DeleteUser(const Ctx&, int64_t) override { return Unused(); }
  Err UserBlobBytes(const Ctx&, int64_t, int64_t*) override { return Unused(); }
  Err CreateRefreshToken(const Ctx&, const std::string&, int64_t, Time) override { return Unused(); }
  Err GetRefreshTokenUser(const Ctx&, const std::string&, int64_t*) override { return Unused(); }
  Err RetireRefreshToken(const Ctx&, const std::string&, Time) override { return Unused(); }
  Err CreateDevice(const Ctx&, const std::string&, int64_t) override { return Unused(); }
  Err ListVaults(const Ctx&, int64_t, std::vector<store::Vault>*) override { return Unused(); }
  Err CreateVault(const Ctx&, int64_t, const std::string&, int64_t*) override { return Unused(); }
  Err DeleteVault(const Ctx&, int64_t, int64_t) override { return Unused(); }
  Err ListDeletedVaultIDs(const Ctx&, int64_t, std::vector<int64_t>*) override { return Unused(); }
  Err RenameVault(const Ctx&, int64_t, int64_t, const std::string&) override { return Unused(); }
  Err PutBlob(const Ctx&, const std::string&, int64_t, const std::string&) override { return Unused(); }
  Err GetBlob(const Ctx&, const std::string&, int64_t, std::string*) override { return Unused(); }
  Err Pull(const Ctx&, int64_t, int64_t, int, std::vector<store::Change>*, int64_t*) override { return Unused(); }
  Err History(const Ctx&, int64_t, int64_t, const std::string&, int, std::vector<store::Version>*) override {
    return Unused();
  }
  Err DeletedFiles(const Ctx&, int64_t, int64_t, std::vector<store::DeletedFile>*) override { return Unused(); }
  Err ListHeads(const Ctx&, int64_t, std::vector<store::Head>*) override { return Unused(); }
  Err CreateMCPToken(const Ctx&, const std::string&, int64_t, const std::string&) override { return Unused(); }
  Err GetMCPTokenUser(const Ctx&, const std::string&, int64_t*) override { return Unused(); }
  Err ListMCPTokens(const Ctx&, int64_t, std::vector<store::MCPToken>*) override { return Unused(); }
  Err DeleteMCPToken(const Ctx&, int64_t, int64_t) override { return Unused(); }
  void Close() override {}

  // Read by the test once the push has returned: how many changes were tried, and whether a commit
  // was.
  std::atomic<int> appended{0};
  std::atomic<int> commits{0};

 private:
  // An error rather than a silent success: should a push start to use one of these methods, it
  // fails visibly and the method needs a real forward here.
  static Err Unused() { return Err("unused in this test"); }
  store::Store* in_;
  int after_;
};

TEST_F(Http, HangUpDuringPushKeepsNothing) {
  env.PutBlob(user, "h1");
  std::vector<ojson> batch;
  // Five independent paths at base 0, c0 for f0.md up to c4 for f4.md, so that without the
  // cancellation all would be accepted.
  for (int i = 0; i < 5; ++i) batch.push_back(ChangeObj("c" + V(i), "f" + V(i) + ".md", "upsert", "h1", 0));
  // Cancelled after the 2nd change (checked between changes) and after the
  // last one (checked before the commit).
  for (int after : {2, 5}) {
    CancellingStore cs(env.st.get(), after);
    // Only the server's pointer is swapped. The fixture's env.st stays the real store, which is
    // why Log() below still works. The pointer has to be put back before `cs` goes out of scope
    // and before anything else is sent.
    env.srv.st = &cs;
    Response w = Push(vault, batch, "dev");
    env.srv.st = env.st.get();
    EXPECT_EQ(w.status, 500) << after;
    EXPECT_EQ(SyncEnv::Body(w)["code"], "db_error");
    // With 2, the third change must not be appended any more; with 5, the whole batch was appended
    // and the missing commit alone keeps it out.
    EXPECT_EQ(cs.appended.load(), after);
    EXPECT_EQ(cs.commits.load(), 0);
    EXPECT_TRUE(Log(vault).empty());
    EXPECT_TRUE(TakeNotices().empty());
  }
  // The same batch, uninterrupted, goes through afterwards (nothing stuck).
  Response w = Push(vault, batch, "dev");
  EXPECT_EQ(w.status, 200);
  // Five entries also show that the interrupted attempts left no trace of their change ids. Had c0
  // or c1 been kept, it would count as a replay here and not be stored.
  EXPECT_EQ(Log(vault).size(), 5u);
  EXPECT_EQ(TakeNotices().size(), 1u);
}

TEST_F(Http, CancelledRequestWithRealStoreKeepsNothing) {
  env.PutBlob(user, "h1");
  Ctx ctx;
  // Cancelled before the request starts, this time with the real store in place, so either the
  // handler or the store may be the one to notice.
  ctx.Cancel();
  Response w = env.Do("POST", "/api/v1/sync/push", user,
                      PushBody(vault, {ChangeObj("a", "a.md", "upsert", "h1", 0)}), {}, &ctx);
  // Just "not 200": which step sees the cancellation first decides the exact status, and the test
  // does not depend on it.
  EXPECT_NE(w.status, 200);
  EXPECT_TRUE(Log(vault).empty());
  EXPECT_TRUE(TakeNotices().empty());
}

// ---- pull ------------------------------------------------------------------

TEST_F(Http, PullLimitsAndCursors) {
  env.PutBlob(user, "h1");
  std::vector<ojson> batch;
  // More changes than the largest page, so that a page of 1000 is filled by the limit and not by
  // running out of entries.
  for (int i = 0; i < 1200; ++i) batch.push_back(ChangeObj("c" + V(i), "f" + V(i) + ".md", "upsert", "h1", 0));
  ASSERT_EQ(Push(vault, batch).status, 200);
  auto log = Log(vault);
  ASSERT_EQ(log.size(), 1000u);  // the store view is capped at 1000 here
  // Sequence numbers are taken from the log, not assumed to start at 1.
  int64_t first = log.front().ID;
  struct Case {
    std::string query;
    size_t count;
    int64_t firstSeq;  // 0: no entries expected
  };
  const int64_t kMax = INT64_MAX;
  // A limit outside 1 to 1000, or one that is no number, falls back to 500; it is not clamped, so
  // 5000 gives 500 and not 1000. "%2B3" decodes to "+3" and counts as 3, while a bare "+" decodes
  // to a space and " 3" is no number. A cursor is exclusive: `first` yields `first + 1`. An
  // unreadable cursor starts at the beginning, and one too large for 64 bits is held at the
  // maximum.
  std::vector<Case> cases = {
      {"limit=0", 500, first},       {"limit=-5", 500, first},   {"limit=abc", 500, first},
      {"limit=5000", 500, first},    {"", 500, first},           {"limit=1000", 1000, first},
      {"limit=1", 1, first},         {"limit=%2B3", 3, first}, {"limit=+3", 500, first},     {"limit=99999999999999999999", 500, first},
      {"cursor=abc&limit=2", 2, first},
      {"cursor=-99999999999999999999&limit=2", 2, first},
      {"cursor=" + V(first) + "&limit=2", 2, first + 1},
      {"cursor=99999999999999999999", 0, 0},
  };
  for (const auto& c : cases) {
    Response w = Pull("vault_id=" + V(vault) + "&" + c.query);
    ASSERT_EQ(w.status, 200) << c.query;
    ojson b = SyncEnv::Body(w);
    // Must end the test on a mismatch, because the lines below index into the array.
    ASSERT_EQ(b["changes"].size(), c.count) << c.query;
    if (c.count > 0) {
      EXPECT_EQ(b["changes"][0]["seq"], c.firstSeq) << c.query;
      // The next cursor is the sequence number of the last entry sent. Since the cursor is
      // exclusive, passing it back continues without a gap or a repeat.
      EXPECT_EQ(b["next_cursor"], b["changes"][c.count - 1]["seq"]) << c.query;
    } else {
      // An empty page returns the cursor it was asked with, so a client that has caught up keeps
      // its place and does not fall back to 0.
      EXPECT_EQ(b["next_cursor"].get<int64_t>(), kMax);
      // The exact text shows that the largest 64-bit value is written in all its digits, not
      // rounded through a floating-point number.
      EXPECT_EQ(w.body, "{\"changes\":[],\"next_cursor\":9223372036854775807}\n");
    }
  }
  // One entry in full, members in order.
  Response w = Pull("vault_id=" + V(vault) + "&limit=1");
  ojson c = SyncEnv::Body(w)["changes"][0];
  std::vector<std::string> keys;
  // Iteration follows the order in which the members were sent, so this list pins their order on
  // the wire as well as their names.
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "path", "op", "blob_hash", "version", "device_id",
                                            "created_at"}));
  EXPECT_EQ(c["created_at"].get<std::string>().back(), 'Z');
}

TEST_F(Http, PullRefusals) {
  int64_t gone = env.NewVault(user);
  ASSERT_TRUE(env.st->DeleteVault(Ctx::Background(), gone, user).ok());
  int64_t foreign = env.NewVault(other);
  // Missing, empty, malformed, deleted, foreign, overflowing and zero ids all give the same 403
  // and body. Even a value that is no number is not reported as a bad request here.
  for (std::string q : std::vector<std::string>{"", "vault_id=", "vault_id=abc", "vault_id=1.0", "vault_id=" + V(gone),
                        "vault_id=" + V(foreign), "vault_id=99999999999999999999", "vault_id=0"}) {
    Response w = Pull(q);
    EXPECT_EQ(w.status, 403) << q;
    EXPECT_EQ(w.body, "{\"code\":\"forbidden\",\"message\":\"vault_id 无效或不属于你\"}\n") << q;
  }
  EXPECT_EQ(Pull("vault_id=%2B" + V(vault)).status, 200);  // "+N" is a number
  EXPECT_EQ(Pull("vault_id=" + V(vault) + "&vault_id=abc").status, 200);  // first value counts
  // In an empty vault the next cursor is the starting cursor, 0.
  EXPECT_EQ(Pull("vault_id=" + V(vault)).body, "{\"changes\":[],\"next_cursor\":0}\n");
}

// ---- blobs -----------------------------------------------------------------

// A reply's whole body, also when it is sent in pieces (large blobs).
std::string WholeBody(const Response& w) {
  // Small replies carry their bytes in `body`; otherwise `stream` supplies them by offset.
  if (!w.stream) return w.body;
  std::string all, piece;
  // The offset advances by what was really read, since a read may give less than the 1 MiB asked
  // for. An empty or failed read ends the loop, which could otherwise spin forever; the result is
  // then short, and the caller's size check catches it.
  for (uint64_t off = 0; off < w.stream->size; off += piece.size()) {
    if (!w.stream->read(off, 1 << 20, &piece) || piece.empty()) break;
    all += piece;
  }
  return all;
}

TEST_F(Http, BlobUploadsAndDownloads) {
  const size_t kLimit = 50u * 1024 * 1024;
  struct Case {
    std::string name;
    size_t size;
    bool truncated;
    int status;
  };
  // The limit is inclusive: exactly 50 * 1024 * 1024 = 52428800 bytes pass, one more is refused.
  // An empty blob is valid and is stored.
  std::vector<Case> cases = {
      {"exact", kLimit, false, 201},
      {"over", kLimit + 1, true, 413},
      {"empty", 0, false, 201},
  };
  for (const auto& c : cases) {
    // Built by hand and given straight to the handler, because `bodyTruncated` has to be set. The
    // flag tells the handler that the body passed the limit while being read.
    api::Request r;
    r.method = "PUT";
    r.target = r.path = "/api/v1/blobs/" + c.name;
    r.headers = {{"Authorization", "Bearer " + env.Token(user)}, {"Content-Type", "text/html"}};
    r.body.assign(c.size, 'z');
    r.bodyTruncated = c.truncated;
    Response w;
    env.handler(r, w);
    EXPECT_EQ(w.status, c.status) << c.name;
    if (c.status == 201) {
      EXPECT_EQ(w.body, "{\"hash\":\"" + c.name + "\",\"size\":" + std::to_string(c.size) + "}\n");
      EXPECT_FALSE(w.close);
      Response g = env.Do("GET", "/api/v1/blobs/" + c.name, user);
      EXPECT_EQ(g.status, 200);
      std::string got = WholeBody(g);
      EXPECT_EQ(got.size(), c.size);
      // Finds any byte that is not the filler, so a hole or a mix-up between pieces would show.
      // For the empty blob it holds trivially.
      EXPECT_EQ(got.find_first_not_of('z'), std::string::npos) << c.name;
      // Checked for the streamed and the plain reply alike: the length has to be announced in
      // both.
      EXPECT_EQ(g.Get("Content-Length"), std::to_string(c.size));
    } else {
      EXPECT_EQ(w.body, "{\"code\":\"too_large\",\"message\":\"单文件上限 50MB\"}\n");
      // After an oversized upload the unread rest of the body may still be on the connection, so
      // it cannot carry another request and has to be closed.
      EXPECT_TRUE(w.close);
      // Nothing of the refused upload may be left under its name, not even the part that was read.
      EXPECT_EQ(env.Do("GET", "/api/v1/blobs/" + c.name, user).status, 404);
    }
  }
}

TEST_F(Http, FirstUploadWinsAndBlobsArePerUser) {
  EXPECT_EQ(env.Do("PUT", "/api/v1/blobs/h", user, "first").body, "{\"hash\":\"h\",\"size\":5}\n");
  // The reply reports the size of what was sent, 7, though the stored blob keeps its 5 bytes. The
  // name is not compared with the content either: "h" is accepted for two different bodies.
  EXPECT_EQ(env.Do("PUT", "/api/v1/blobs/h", user, "second!").body, "{\"hash\":\"h\",\"size\":7}\n");
  Response g = env.Do("GET", "/api/v1/blobs/h", user);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "first");
  EXPECT_EQ(g.Get("Content-Type"), "application/octet-stream");
  // No caching headers are expected on a blob.
  EXPECT_EQ(g.Get("Cache-Control"), "");
  EXPECT_EQ(g.Get("ETag"), "");
  Response h = env.Do("HEAD", "/api/v1/blobs/h", user);
  EXPECT_EQ(h.status, 200);
  // HEAD announces the length that GET would send, here the 5 bytes of "first".
  EXPECT_EQ(h.Get("Content-Length"), "5");
  // Another user's blob is answered as missing, so its existence is not given away.
  Response foreign = env.Do("GET", "/api/v1/blobs/h", other);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, "{\"code\":\"not_found\",\"message\":\"blob 不存在\"}\n");
  // A blob of another user does not satisfy an upsert either.
  int64_t ov = env.NewVault(other);
  Response w = Push(ov, {ChangeObj("x", "a.md", "upsert", "h", 0)}, "", other);
  EXPECT_EQ(SyncEnv::Body(w)["results"][0]["reason"], "unknown_blob");
}

// The batched blob routes through the handler chain, in order: each reply
// byte for byte, and a refused request stores nothing.
TEST_F(Http, BlobBatchRequests) {
  using namespace std::string_literals;
  env.PutBlob(user, "h1", "ab");
  // Holds a NUL and a line break on purpose. A reader has to take the content by the size in its
  // header line; splitting at line ends would break this blob apart. The explicit length keeps the
  // bytes after the NUL.
  env.PutBlob(user, "bin", std::string("x\0\ny", 4));
  env.PutBlob(other, "theirs", "zz");
  auto err = [](const std::string& message) {
    return "{\"code\":\"bad_request\",\"message\":\"" + message + "\"}\n";
  };
  const std::string badList = err("hashes 必须是 1 到 512 个哈希");
  const std::string badHash = err("hash 必须是不含 NUL 的非空 UTF-8 文本");
  // Builds a request with the same hash n times, a comma before each but the first: list(2, "x")
  // gives {"hashes":["x","x"]}.
  auto list = [](size_t n, const std::string& hash) {
    std::string b = R"({"hashes":[)";
    for (size_t i = 0; i < n; ++i) b += (i ? ",\"" : "\"") + hash + "\"";
    return b + "]}";
  };
  std::string missing512;
  // Repeats are answered one by one, not merged, so 512 equal hashes produce 512 lines.
  for (int i = 0; i < 512; ++i) missing512 += "{\"hash\":\"nope\",\"missing\":true}\n";
  const std::string fetch = "/api/v1/blobs/fetch", upload = "/api/v1/blobs";
  struct Case {
    std::string name, path, body;
    int status;
    std::string reply;
  };
  // The order matters, as the last case reads what the uploads left. A frame is a JSON line, then
  // exactly `size` bytes, then the next frame with no separator. An upload is all or nothing:
  // "cut1" and "neg1" are complete frames, yet are missing at the end because a later frame in
  // their request was bad. "h1" keeps its 2 bytes although its upload was answered with size 3.
  // The `s` suffix keeps the NULs in the literals.
  const std::vector<Case> cases = {
      {"repeats, missing, binary, another user's", fetch, R"({"hashes":["h1","nope","h1","bin","theirs"]})", 200,
       "{\"hash\":\"h1\",\"size\":2}\nab{\"hash\":\"nope\",\"missing\":true}\n{\"hash\":\"h1\",\"size\":2}\nab"
       "{\"hash\":\"bin\",\"size\":4}\nx\0\ny{\"hash\":\"theirs\",\"missing\":true}\n"s},
      {"512 hashes", fetch, list(512, "nope"), 200, missing512},
      {"513 hashes", fetch, list(513, "nope"), 400, badList},
      {"no hashes", fetch, R"({"hashes":[]})", 400, badList},
      {"no member", fetch, R"({})", 400, badList},
      {"not a list", fetch, R"({"hashes":"h1"})", 400, badList},
      {"not an object", fetch, R"(["h1"])", 400, badList},
      {"not JSON", fetch, R"({"hashes":["h1")", 400, badList},
      {"a number", fetch, R"({"hashes":["h1",1]})", 400, badHash},
      {"an empty hash", fetch, R"({"hashes":[""]})", 400, badHash},
      {"NUL in a hash", fetch, R"({"hashes":["a\u0000"]})", 400, badHash},
      {"upload", upload, "{\"hash\":\"u1\",\"size\":3}\n\0\n1{\"hash\":\"u2\",\"size\":0}\n{\"hash\":\"u1\",\"size\":3}\n\0\n1"s,
       201, R"({"blobs":[{"hash":"u1","size":3},{"hash":"u2","size":0},{"hash":"u1","size":3}]})" "\n"},
      // As with a single upload, the first bytes stored under a name stay.
      {"upload over a stored name", upload, "{\"hash\":\"h1\",\"size\":3}\nXYZ", 201,
       R"({"blobs":[{"hash":"h1","size":3}]})" "\n"},
      {"upload cut short", upload, "{\"hash\":\"cut1\",\"size\":1}\n1{\"hash\":\"cut2\",\"size\":9}\n12", 400,
       err("帧的字节数少于 size")},
      {"upload with a bad size", upload, "{\"hash\":\"neg1\",\"size\":1}\n1{\"hash\":\"neg2\",\"size\":-1}\n", 400,
       err("size 必须是非负整数")},
      {"empty upload", upload, "", 400, err("一次上传 1 到 1024 个 blob")},
      {"state after", fetch, R"({"hashes":["u1","u2","h1","cut1","neg1"]})", 200,
       "{\"hash\":\"u1\",\"size\":3}\n\0\n1{\"hash\":\"u2\",\"size\":0}\n{\"hash\":\"h1\",\"size\":2}\nab"
       "{\"hash\":\"cut1\",\"missing\":true}\n{\"hash\":\"neg1\",\"missing\":true}\n"s},
  };
  for (const auto& c : cases) {
    Response w = env.Do("POST", c.path, user, c.body);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.reply) << c.name;
    // Fetches answer 200 and uploads 201, so this checks the successful fetches only.
    if (c.status == 200) EXPECT_EQ(w.Get("Content-Type"), "application/x-larko-blobs") << c.name;
  }

  // Past the body limit: refused, the connection closes, nothing stored.
  api::Request r;
  r.method = "POST";
  r.target = r.path = upload;
  r.headers = {{"Authorization", "Bearer " + env.Token(user)}};
  // The frame is complete in itself, so the truncation flag alone has to cause the refusal. A
  // handler that just parsed the body would store "cut".
  r.body = "{\"hash\":\"cut\",\"size\":1}\n1";
  r.bodyTruncated = true;
  Response w;
  env.handler(r, w);
  EXPECT_EQ(w.status, 413);
  EXPECT_EQ(w.body, "{\"code\":\"too_large\",\"message\":\"一次上传上限 16MB\"}\n");
  EXPECT_TRUE(w.close);
  EXPECT_EQ(env.Do("POST", fetch, user, R"({"hashes":["cut"]})").body, "{\"hash\":\"cut\",\"missing\":true}\n");
  // Without a token neither route runs.
  EXPECT_EQ(env.Do("POST", fetch, 0, R"({"hashes":["h1"]})").status, 401);
  EXPECT_EQ(env.Do("POST", upload, 0, "{\"hash\":\"t\",\"size\":0}\n").status, 401);
}

// ---- vaults ----------------------------------------------------------------

TEST_F(Http, VaultLifecycle) {
  // A user of its own, since the fixture's user already has a vault and the exact listing below
  // would not hold.
  int64_t fresh = env.NewUser();
  EXPECT_EQ(env.Do("GET", "/api/v1/vaults", fresh).body, "{\"deleted\":[],\"vaults\":[]}\n");

  // The member name is matched without regard to case, "Name" for "name". Creating keeps the
  // surrounding spaces; only the rename further down trims them.
  Response c = env.Do("POST", "/api/v1/vaults", fresh, R"({"Name":"  工作  "})");
  ASSERT_EQ(c.status, 201);
  int64_t id = SyncEnv::Body(c)["id"].get<int64_t>();
  EXPECT_EQ(c.body, "{\"id\":" + V(id) + ",\"name\":\"  工作  \"}\n");
  Response l = env.Do("GET", "/api/v1/vaults", fresh);
  ojson lb = SyncEnv::Body(l);
  ASSERT_EQ(lb["vaults"].size(), 1u);
  EXPECT_EQ(lb["vaults"][0]["name"], "  工作  ");
  std::vector<std::string> keys;
  for (auto it = lb["vaults"][0].begin(); it != lb["vaults"][0].end(); ++it) keys.push_back(it.key());
  // Pins the names and the order of the members in the listing.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "created_at"}));
  Time t;
  EXPECT_TRUE(ParseRFC3339(lb["vaults"][0]["created_at"].get<std::string>(), &t));

  // Rename trims; the same name again is fine; "+N" addresses N.
  for (std::string target : std::vector<std::string>{"/api/v1/vaults/" + V(id), "/api/v1/vaults/%2B" + V(id)}) {
    // The first round changes the name from the padded to the trimmed form. The second sends the
    // same again through the "+N" address and must succeed, though there is nothing left to
    // change.
    Response r = env.Do("PATCH", target, fresh, R"({"name":"  工作  "})");
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, "{\"id\":" + V(id) + ",\"name\":\"工作\"}\n");
  }
  EXPECT_EQ(SyncEnv::Body(env.Do("GET", "/api/v1/vaults", fresh))["vaults"][0]["name"], "工作");
  EXPECT_TRUE(TakeNotices().empty());  // a rename tells no one

  // Another user's vault is answered like a missing one.
  for (int64_t as : {other}) {
    EXPECT_EQ(env.Do("PATCH", "/api/v1/vaults/" + V(id), as, R"({"name":"x"})").body,
              "{\"code\":\"not_found\",\"message\":\"vault 不存在或不属于你\"}\n");
    EXPECT_EQ(env.Do("DELETE", "/api/v1/vaults/" + V(id), as).status, 404);
  }
  // Delete twice: 200 then 404; the notice names the header's device, or "".
  Response d = env.Do("DELETE", "/api/v1/vaults/" + V(id), fresh, "", {{"X-Device-Id", "pc"}});
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, "{\"deleted\":" + V(id) + "}\n");
  EXPECT_EQ(env.Do("DELETE", "/api/v1/vaults/" + V(id), fresh).status, 404);
  EXPECT_EQ(env.Do("PATCH", "/api/v1/vaults/" + V(id), fresh, R"({"name":"x"})").status, 404);
  int64_t second = env.NewVault(fresh);
  EXPECT_EQ(env.Do("DELETE", "/api/v1/vaults/" + V(second), fresh).status, 200);
  // One notice per deletion that succeeded; the refused ones add none. Unlike a push, which
  // reports "unknown", a deletion without the header reports an empty origin.
  EXPECT_EQ(TakeNotices(), (std::vector<Notice>{{fresh, id, "pc"}, {fresh, second, ""}}));
  // Deleted ids stay listed for their owner, so that other clients can learn of the deletion.
  EXPECT_EQ(env.Do("GET", "/api/v1/vaults", fresh).body,
            "{\"deleted\":[" + V(id) + "," + V(second) + "],\"vaults\":[]}\n");
  // A deleted vault refuses pushes, pulls, history and trash.
  EXPECT_EQ(Push(id, {}, "", fresh).status, 403);
  EXPECT_EQ(Pull("vault_id=" + V(id), fresh).status, 403);
  EXPECT_EQ(env.Do("GET", "/api/v1/sync/history?vault_id=" + V(id) + "&path=a.md", fresh).status, 403);
  EXPECT_EQ(env.Do("GET", "/api/v1/sync/deleted?vault_id=" + V(id), fresh).status, 403);
}

TEST_F(Http, VaultNamesAndIDs) {
  const std::string blankErr = "{\"code\":\"bad_request\",\"message\":\"name 不能为空\"}\n";
  const std::string idErr = "{\"code\":\"bad_request\",\"message\":\"id 无效\"}\n";
  const std::string badJSON = "{\"code\":\"bad_json\",\"message\":\"请求体不是合法 JSON\"}\n";
  struct Case {
    std::string body;
    std::string reply;  // "" → accepted
  };
  // A name counts as blank when nothing but Unicode white space is in it, not just ASCII spaces.
  // An absent or null name is treated like an empty one, while a wrong type or invalid UTF-8 makes
  // the body bad JSON.
  std::vector<Case> cases = {
      {R"({"name":""})", blankErr},
      {R"({})", blankErr},
      {R"({"name":null})", blankErr},
      {R"({"name":"   "})", blankErr},
      {"{\"name\":\"\xE3\x80\x80\"}", blankErr},          // ideographic space
      {R"({"name":"\t\n\r\u000b\f \u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f"})", blankErr},
      {R"({"name":"\u200b"})", ""},                       // zero-width space is no white space
      {"{\"name\":\" \xff \"}", badJSON},                 // no UTF-8: no JSON
      {"not json", badJSON},
      {R"({"name":5})", badJSON},
  };
  // Every body goes to both create and rename, which must agree on what a valid name is. For the
  // accepted one only the status is compared, as the reply contains the id.
  for (const auto& c : cases) {
    Response cr = env.Do("POST", "/api/v1/vaults", user, c.body);
    Response rn = env.Do("PATCH", "/api/v1/vaults/" + V(vault), user, c.body);
    if (c.reply.empty()) {
      EXPECT_EQ(cr.status, 201) << c.body;
      EXPECT_EQ(rn.status, 200) << c.body;
    } else {
      EXPECT_EQ(cr.body, c.reply) << c.body;
      EXPECT_EQ(rn.body, c.reply) << c.body;
    }
  }
  // Bad ids are refused before the body is read.
  for (std::string id : std::vector<std::string>{"abc", "1.0", "99999999999999999999", "%20" + V(vault), "0x1"}) {
    // The body is invalid too, so getting the id error shows which check comes first. A leading
    // space makes an id invalid, while the leading "+" in the test above does not.
    EXPECT_EQ(env.Do("PATCH", "/api/v1/vaults/" + id, user, "not json").body, idErr) << id;
    EXPECT_EQ(env.Do("DELETE", "/api/v1/vaults/" + id, user).body, idErr) << id;
  }
  // A negative id is a valid number that matches no vault, hence 404 and not the 400 for an
  // unreadable id.
  EXPECT_EQ(env.Do("DELETE", "/api/v1/vaults/-5", user).status, 404);
}

TEST(TrimSpace, Table) {
  // Only the ends are trimmed, and by whole characters: the inner spaces of "a b" stay, and so
  // does a zero-width space. Bytes that are no valid UTF-8 are kept as they are, but do not stop
  // the trimming of a real space beside them.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"  a b  ", "a b"},
      {"\xE3\x80\x80工作\xE3\x80\x80", "工作"},
      {"\xC2\xA0x\xC2\x85", "x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"\xff ", "\xff"},
      {" \xE3\x80", "\xE3\x80"},  // a cut sequence is no white space
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(api::TrimSpace(in), want) << in;
}

// ---- history and trash -----------------------------------------------------

struct HistoryFixture : Http {
  // Applies one change to the path through a push; returns the version.
  int64_t Write(const std::string& path, const std::string& op, const std::string& blob, int64_t base,
                const std::string& device = "dev") {
    // Static, so that ids stay distinct over all calls. A repeated id would be answered as a
    // replay and the write silently not stored.
    static int n = 0;
    Response w = Push(vault, {ChangeObj("h" + std::to_string(n++), path, op, blob, base)}, device);
    // Returns 0 if the change was refused: rejections carry no version, and a conflict has
    // `server_version` instead. Callers compare with the expected version, so a write that failed
    // shows at once.
    return SyncEnv::Body(w)["results"][0].value("version", int64_t{0});
  }
  Response History(const std::string& query, int64_t as = 0) {
    return env.Do("GET", "/api/v1/sync/history?" + query, as ? as : user);
  }
  Response Trash(int64_t v, int64_t as = 0) {
    return env.Do("GET", "/api/v1/sync/deleted?vault_id=" + std::to_string(v), as ? as : user);
  }
};

TEST_F(HistoryFixture, Limits) {
  env.PutBlob(user, "b");
  std::vector<ojson> batch;
  // Change i claims base i, which is the version its predecessor just made: l0 makes version 1, l1
  // builds on it, up to version 210. One batch thus gives a single file a long history.
  for (int i = 0; i < 210; ++i) batch.push_back(ChangeObj("l" + V(i), "a.md", "upsert", "b", i));
  ASSERT_EQ(Push(vault, batch).status, 200);
  // As with the pull, a limit out of range falls back to the default and is not clamped: 200 is
  // the largest accepted, and 201 gives 50.
  std::vector<std::pair<std::string, size_t>> cases = {
      {"", 50}, {"&limit=0", 50}, {"&limit=-3", 50}, {"&limit=abc", 50}, {"&limit=200", 200},
      {"&limit=201", 50}, {"&limit=1", 1}, {"&limit=99999999999999999999", 50},
  };
  for (const auto& [q, n] : cases) {
    Response w = History("vault_id=" + V(vault) + "&path=a.md" + q);
    ASSERT_EQ(w.status, 200) << q;
    ojson b = SyncEnv::Body(w);
    ASSERT_EQ(b["versions"].size(), n) << q;
    EXPECT_EQ(b["versions"][0]["version"], 210) << q;  // newest first
  }
}

TEST_F(HistoryFixture, EntriesAndRefusals) {
  // The same hash with different sizes for the two users, 3 and 10 bytes, so a size looked up
  // without regard to the owner would be noticed.
  env.PutBlob(user, "b1", "abc");
  env.PutBlob(other, "b1", "0123456789");   // another user's copy of the hash
  env.PutBlob(other, "only-other", "xyzxyz");
  ASSERT_EQ(Write("笔记/a b.md", "upsert", "b1", 0, "phone"), 1);
  ASSERT_EQ(Write("笔记/a b.md", "delete", "", 1), 2);
  // A delete may name a blob its user does not have: the hash is not checked, as it would be for
  // an upsert, and is kept in the entry.
  ASSERT_EQ(Write("x.md", "delete", "only-other", 0), 1);

  // Percent-escapes and "+" are both decoded in the query, giving the path with the space under
  // which the file was written.
  Response w = History("vault_id=" + V(vault) + "&path=%E7%AC%94%E8%AE%B0/a+b.md");
  ASSERT_EQ(w.status, 200);
  ojson v = SyncEnv::Body(w)["versions"];
  ASSERT_EQ(v.size(), 2u);
  std::string del = v[0].dump(), up = v[1].dump();
  // The text before the time is compared, since the time varies. It shows the member order and
  // that a delete without a hash leaves `blob_hash` out, while `size` is still sent as 0.
  EXPECT_EQ(del.substr(0, del.find("\"created_at\"")), R"({"version":2,"op":"delete","size":0,"device_id":"dev",)");
  EXPECT_EQ(up.substr(0, up.find("\"created_at\"")),
            R"({"version":1,"op":"upsert","blob_hash":"b1","size":3,"device_id":"phone",)");
  for (const auto& e : v) {
    std::string t = e["created_at"].get<std::string>();
    // The time has a fixed width with milliseconds, as in 2024-01-02T03:04:05.678Z: 19 characters
    // up to the seconds, the point at index 19, three digits and the Z make 24.
    ASSERT_EQ(t.size(), 24u) << t;
    EXPECT_EQ(t[19], '.');
    EXPECT_EQ(t.back(), 'Z');
  }
  // A size comes from the owner's blobs only.
  ojson x = SyncEnv::Body(History("vault_id=" + V(vault) + "&path=x.md"))["versions"];
  ASSERT_EQ(x.size(), 1u);
  EXPECT_EQ(x[0]["blob_hash"], "only-other");
  EXPECT_EQ(x[0]["size"], 0);

  // An unknown path in one's own vault is no error, just an empty history.
  EXPECT_EQ(History("vault_id=" + V(vault) + "&path=never.md").body, "{\"versions\":[]}\n");

  int64_t gone = env.NewVault(user);
  ASSERT_TRUE(env.st->DeleteVault(Ctx::Background(), gone, user).ok());
  const std::string forbidden = "{\"code\":\"forbidden\",\"message\":\"vault_id 无效或不属于你\"}\n";
  for (std::string q : std::vector<std::string>{"vault_id=abc&path=a.md", "path=a.md", "vault_id=" + V(gone) + "&path=a.md"}) {
    EXPECT_EQ(History(q).body, forbidden) << q;
  }
  EXPECT_EQ(History("vault_id=" + V(vault) + "&path=a.md", other).body, forbidden);
  // Absolute, containing "..", empty, with a backslash and with a NUL: the path is checked after
  // decoding, by which time the last two escapes have become the real characters.
  for (std::string p : std::vector<std::string>{"/a.md", "a/../b.md", "", "a%5Cb.md", "a%00b"}) {
    Response r = History("vault_id=" + V(vault) + "&path=" + p);
    EXPECT_EQ(r.body, "{\"code\":\"invalid_path\",\"message\":\"path 无效\"}\n") << p;
  }
  // Without the parameter the path is empty, so this is refused like "path=".
  EXPECT_EQ(History("vault_id=" + V(vault)).status, 400);
}

TEST_F(HistoryFixture, Trash) {
  env.PutBlob(user, "c1", "12345");
  env.PutBlob(user, "c2", "1234567");
  // A 16-byte blob under the same hash for the other user; the trash must report the owner's 7
  // bytes.
  env.PutBlob(other, "c2", "0123456789abcdef");
  // Deleted without ever having content: not in the trash.
  ASSERT_EQ(Write("never.md", "delete", "", 0), 1);
  // Written, deleted, written again, deleted again: once, the second round.
  ASSERT_EQ(Write("twice.md", "upsert", "c1", 0), 1);
  ASSERT_EQ(Write("twice.md", "delete", "", 1), 2);
  ASSERT_EQ(Write("twice.md", "upsert", "c2", 2), 3);
  // Deleted and written again: live, not in the trash.
  ASSERT_EQ(Write("back.md", "upsert", "c1", 0), 1);
  ASSERT_EQ(Write("back.md", "delete", "", 1), 2);
  ASSERT_EQ(Write("back.md", "upsert", "c1", 2), 3);
  ASSERT_EQ(Write("once.md", "upsert", "c1", 0), 1);
  ASSERT_EQ(Write("once.md", "delete", "", 1), 2);
  // Placed last on purpose: it makes twice.md the most recent deletion although its first one came
  // before that of once.md.
  ASSERT_EQ(Write("twice.md", "delete", "", 3), 4);  // the newest deletion

  Response w = Trash(vault);
  ASSERT_EQ(w.status, 200);
  ojson f = SyncEnv::Body(w)["files"];
  ASSERT_EQ(f.size(), 2u) << w.body;
  std::string a = f[0].dump(), b = f[1].dump();
  // The version is that of the deletion, 4, but hash and size describe the last content before it,
  // "c2" from version 3, which is what a restore needs. The newest deletion comes first.
  EXPECT_EQ(a.substr(0, a.find("\"deleted_at\"")), R"({"path":"twice.md","version":4,"blob_hash":"c2","size":7,)");
  EXPECT_EQ(b.substr(0, b.find("\"deleted_at\"")), R"({"path":"once.md","version":2,"blob_hash":"c1","size":5,)");
  std::string t = f[0]["deleted_at"].get<std::string>();
  EXPECT_EQ(t.size(), 24u);
  EXPECT_EQ(t.back(), 'Z');

  EXPECT_EQ(Trash(env.NewVault(user)).body, "{\"files\":[]}\n");
  EXPECT_EQ(Trash(vault, other).status, 403);
  // A vault id that is no number is refused like a foreign one, with 403.
  EXPECT_EQ(env.Do("GET", "/api/v1/sync/deleted?vault_id=x", user).status, 403);
}

}  // namespace
}  // namespace pelnik::testsupport
