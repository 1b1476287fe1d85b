/*
 * Runs one set of behaviour tests against any store back-end: each test is parameterized by a
 * factory, gets a fresh store from it in SetUp and closes that store in TearDown. The tests drive
 * the store through its public calls and check results, output arguments and error kinds, telling
 * ErrNoRows and ErrEmailExists from the database's own errors. NewUser, NewVault and Push build
 * fixtures; NewVault records each vault's owner so that Push can fill in the user of a change.
 * Writes to heads and to the change log go through a Tx, which must be committed before later
 * reads can count on them.
 */
#include "support/store_contract.h"

#include <string>
#include <vector>

namespace pelnik::testsupport {

using store::Change;
using store::ErrEmailExists;
using store::ErrNoRows;
using store::Head;
using store::Tx;

// Evaluates expr once and stops the test on an error. ASSERT_TRUE expands to a plain return, so
// this works in functions returning void, such as test bodies; helpers that return a value need
// EXPECT_OK. The do/while wrapper makes it a single statement, which the unbraced for loops below
// depend on.
#define ASSERT_OK(expr)                                                   \
  do {                                                                    \
    ::pelnik::Err e_ = (expr);                                            \
    ASSERT_TRUE(e_.ok()) << #expr << " failed: " << e_.message();         \
  } while (0)
// Like ASSERT_OK, but the test goes on after a failure, so it also fits helpers that return an id
// or a Change.
#define EXPECT_OK(expr)                                                   \
  do {                                                                    \
    ::pelnik::Err e_ = (expr);                                            \
    EXPECT_TRUE(e_.ok()) << #expr << " failed: " << e_.message();         \
  } while (0)
// A failure that is the database's own error, not one of the sentinels.
#define EXPECT_DB_ERROR(expr)                                             \
  do {                                                                    \
    ::pelnik::Err e_ = (expr);                                            \
    EXPECT_FALSE(e_.ok()) << #expr << " succeeded";                       \
    EXPECT_FALSE(e_.Is(ErrNoRows)) << #expr << ": " << e_.message();      \
    EXPECT_FALSE(e_.Is(ErrEmailExists)) << #expr << ": " << e_.message(); \
  } while (0)
// Success fails this check as well as a different error does: a missing row has to be reported as
// ErrNoRows, not as an untouched output.
#define EXPECT_NO_ROWS(expr)                                              \
  do {                                                                    \
    ::pelnik::Err e_ = (expr);                                            \
    EXPECT_TRUE(e_.Is(ErrNoRows)) << #expr << ": " << e_.message();       \
  } while (0)

// Becomes the suffix of the generated test names. GoogleTest accepts just ASCII letters, digits
// and underscores there and wants the names within a suite unique, so factory names must keep to
// that.
std::string StoreFactoryName(const ::testing::TestParamInfo<StoreFactory>& info) {
  return info.param.name;
}

// GoogleTest finds this by argument-dependent lookup and prints the factory's name where it would
// otherwise dump the object's bytes.
void PrintTo(const StoreFactory& f, std::ostream* os) { *os << f.name; }

// GoogleTest builds a new fixture for each test, so the factory runs again for each one and tests
// share no fixture state. A factory may call GTEST_SKIP; the pointer may then be null, which is
// why the skip is looked at before the null check. After a skip or a fatal failure here the test
// body does not run.
void StoreContract::SetUp() {
  s = GetParam().make();
  if (IsSkipped()) return;  // the factory skipped: no back-end to test here
  ASSERT_NE(s, nullptr) << "store factory " << GetParam().name << " gave no store";
}

// Runs after a skipped or failed SetUp too, when s may still be null. Transactions are locals of
// the test bodies and of Push, so they are destroyed before the store is closed.
void StoreContract::TearDown() {
  if (s) s->Close();
  s.reset();
}

int64_t StoreContract::NewUser(const std::string& email) {
  int64_t id = 0;
  EXPECT_OK(s->CreateUser(ctx, email, "hash-of-" + email, &id));
  return id;
}

// Remembers the owner under the new id. A vault created by calling the store directly would be
// missing from owners, and Push would then write its changes with user 0.
int64_t StoreContract::NewVault(int64_t userID, const std::string& name) {
  int64_t id = 0;
  EXPECT_OK(s->CreateVault(ctx, userID, name, &id));
  owners[id] = userID;
  return id;
}

// Writes the head and its log entry in one transaction, as history and trash need both to agree.
// Returns the change with the ID that AppendChange filled in, which callers compare with later
// reads. Version is given, not computed: a push with version 2 gets BaseVer 1, and the caller must
// keep the numbers in sequence. Several tests pass a hash with no stored blob, so a back-end must
// not demand that the blob exists.
Change StoreContract::Push(int64_t vaultID, const std::string& deviceID,
                           const std::string& clientID, const std::string& path,
                           const std::string& op, std::optional<std::string> blobHash,
                           int64_t version) {
  Change c;
  c.VaultID = vaultID;
  // count comes first because operator[] alone would insert an entry for an unknown vault.
  c.UserID = owners.count(vaultID) ? owners[vaultID] : 0;
  c.DeviceID = deviceID;
  c.ClientID = clientID;
  c.Path = path;
  c.Op = op;
  c.BlobHash = blobHash;
  c.Version = version;
  c.BaseVer = version - 1;
  std::unique_ptr<Tx> tx;
  Err e = s->BeginTx(ctx, &tx);
  EXPECT_TRUE(e.ok()) << e.message();
  // Without a transaction tx may be null, so the calls below must not be reached. The caller then
  // gets a change whose ID was not assigned.
  if (!e.ok()) return c;
  // The head's deleted flag follows from op, so the head and the log entry cannot disagree about a
  // deletion.
  EXPECT_OK(tx->UpsertHead(ctx, Head{vaultID, path, version, blobHash, op == "delete"}));
  EXPECT_OK(tx->AppendChange(ctx, &c));
  EXPECT_OK(tx->Commit());
  return c;
}

namespace {

// A stored time is set and plausibly "now": within a day of the test's clock.
void ExpectRecent(Time t, const char* what) {
  EXPECT_TRUE(t.set) << what << " not set";
  int64_t diff = t.Seconds() - Now().Seconds();
  // Takes the distance in either direction: 90000 seconds behind the clock fails just like 90000
  // ahead. A day of slack leaves room for a database server whose clock differs from the test's.
  EXPECT_LT(diff < 0 ? -diff : diff, 86400) << what << " = " << FormatRFC3339Nano(t);
}

}  // namespace

// ---- users ----

TEST_P(StoreContract, UsersAreKeyedByExactEmail) {
  int64_t a = NewUser("ann@example.com");
  int64_t b = NewUser("Ann@Example.com");  // differs only in case: another user
  EXPECT_GT(a, 0);
  EXPECT_GT(b, a);

  // The -1 shows that a refused insert leaves the output id alone.
  int64_t dup = -1;
  Err e = s->CreateUser(ctx, "ann@example.com", "other", &dup);
  EXPECT_TRUE(e.Is(ErrEmailExists)) << e.message();
  EXPECT_EQ(dup, -1);

  store::User u;
  ASSERT_OK(s->GetUserByEmail(ctx, "ann@example.com", &u));
  EXPECT_EQ(u.ID, a);
  EXPECT_EQ(u.Email, "ann@example.com");
  EXPECT_EQ(u.PasswordHash, "hash-of-ann@example.com");
  // A third spelling that matches neither stored user. A case-insensitive lookup would find one of
  // them and fail here.
  EXPECT_NO_ROWS(s->GetUserByEmail(ctx, "ANN@EXAMPLE.COM", &u));
  EXPECT_NO_ROWS(s->GetUserByEmail(ctx, "nobody@example.com", &u));

  ASSERT_OK(s->UpdatePasswordHash(ctx, a, "new-hash"));
  EXPECT_OK(s->UpdatePasswordHash(ctx, 987654, "ignored"));  // unknown id: no error
  ASSERT_OK(s->GetUserByEmail(ctx, "ann@example.com", &u));
  EXPECT_EQ(u.PasswordHash, "new-hash");
  // The user whose email differs only in case keeps the old hash, so the update went by id and
  // touched one row.
  ASSERT_OK(s->GetUserByEmail(ctx, "Ann@Example.com", &u));
  EXPECT_EQ(u.PasswordHash, "hash-of-Ann@Example.com");

  std::vector<store::User> all;
  ASSERT_OK(s->ListUsers(ctx, &all));
  // Two rows also prove that the refused duplicate left nothing behind. The list has to come in
  // rising id order, a before b.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, a);
  EXPECT_EQ(all[0].PasswordHash, "new-hash");
  EXPECT_EQ(all[1].ID, b);
  EXPECT_EQ(all[1].Email, "Ann@Example.com");
}

// ---- refresh tokens ----

TEST_P(StoreContract, RefreshTokenExpiryAndRetirement) {
  int64_t u = NewUser("r@example.com");
  const Time now = Now();
  // Times are counted in nanoseconds, so ms is one millisecond, day is 86400 * 1000 * ms, and day
  // / 24 in the first case is one hour.
  const int64_t ms = 1000000;
  const int64_t day = 86400LL * 1000 * ms;
  // The whole second just passed: a past expiry whose fraction is zero.
  const Time wholeSecond = Time::FromNanos(now.ns - now.ns % (1000 * ms));
  // One token's life: created with expires, then retired at each listed time. The cases together
  // say that retiring takes the earlier of the two times. An expiry of 30 days retired at 7 days
  // becomes 7 and is still valid; an expiry of 1 day retired at 30 days stays 1; a token retired
  // into the past stays dead even if a later retire names 7 days ahead.
  struct Case {
    const char* name;
    Time expires;
    std::vector<Time> retire;  // applied in order
    bool found;
  } cases[] = {
      {"valid", Time::FromNanos(now.ns + day / 24), {}, true},
      {"expired 1 ms ago", Time::FromNanos(now.ns - ms), {}, false},
      {"expired at a whole second", wholeSecond, {}, false},
      {"retire never extends", Time::FromNanos(now.ns - ms), {Time::FromNanos(now.ns + 7 * day)},
       false},
      {"lowered to 7 days ahead", Time::FromNanos(now.ns + 30 * day),
       {Time::FromNanos(now.ns + 7 * day)}, true},
      {"later retire keeps expiry", Time::FromNanos(now.ns + day), {Time::FromNanos(now.ns + 30 * day)},
       true},
      {"retired now", Time::FromNanos(now.ns + 30 * day), {Time::FromNanos(now.ns - ms)}, false},
      {"retired then raised", Time::FromNanos(now.ns + 30 * day),
       {Time::FromNanos(now.ns - ms), Time::FromNanos(now.ns + 7 * day)}, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store and one user, so each needs its own digest: "digest-0", "digest-1"
    // and so on.
    std::string digest = "digest-" + std::to_string(i++);
    ASSERT_OK(s->CreateRefreshToken(ctx, digest, u, c.expires));
    for (Time at : c.retire) ASSERT_OK(s->RetireRefreshToken(ctx, digest, at));
    int64_t got = 0;
    Err e = s->GetRefreshTokenUser(ctx, digest, &got);
    if (c.found) {
      EXPECT_TRUE(e.ok()) << e.message();
      EXPECT_EQ(got, u);
    } else {
      // An expired token answers just like an unknown one, with ErrNoRows, so callers need no
      // separate expiry check.
      EXPECT_TRUE(e.Is(ErrNoRows)) << e.message();
    }
  }
  int64_t got = 0;
  EXPECT_NO_ROWS(s->GetRefreshTokenUser(ctx, "unknown", &got));
  // Retiring an unknown digest is not an error, whereas looking one up gives ErrNoRows. Creating a
  // token for a user that does not exist must be refused by the database itself.
  EXPECT_OK(s->RetireRefreshToken(ctx, "unknown", now));
  EXPECT_DB_ERROR(s->CreateRefreshToken(ctx, "orphan", 987654, Time::FromNanos(now.ns + day)));
}

// Rotation keeps one live successor per token. Each case is a script of
// refreshes ("present X, store the result as Y") from one login "a", then
// which tokens are live at the end.
TEST_P(StoreContract, RefreshRotationKeepsOneLiveSuccessor) {
  using store::RefreshOutcome;
  // One refresh call. The names are short labels; the loop below puts the case's tag in front of
  // them to form the digests.
  struct Step {
    const char* present;
    const char* fresh;  // the successor stored on success
    RefreshOutcome want;
  };
  // live and dead are checked after the last step and need not name each token of the case; the
  // plain chain, for one, checks only "d".
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<const char*> live, dead;
  };
  // Presenting a token again is fine while its successor is unused: the new successor replaces the
  // old one. It becomes kReused once that successor has itself been presented, or when the token
  // presented is a replaced one. In the third case owner1 is replaced by thief1, so presenting
  // owner1 gives kReused and takes thief1 down too.
  const RefreshOutcome ok = RefreshOutcome::kRotated, reused = RefreshOutcome::kReused;
  const std::vector<Case> cases = {
      {"a retry after a lost reply replaces the lost successor",
       {{"a", "b", ok}, {"a", "b2", ok}, {"b2", "c", ok}},
       {"c", "b2"},  // b2 stays good for a lost reply until c is used
       {"b"}},
      {"a retry after the successor was used revokes the family",
       {{"a", "b", ok}, {"b", "c", ok}, {"a", "x", reused}},
       {},
       {"a", "b", "c", "x"}},
      {"thief and owner interleaving: the replaced branch trips the family",
       {{"a", "owner1", ok}, {"a", "thief1", ok}, {"owner1", "owner2", reused}},
       {},
       {"owner1", "thief1", "owner2"}},
      {"the owner replaces the thief's branch, the thief trips the family",
       {{"a", "thief1", ok}, {"a", "owner1", ok}, {"thief1", "thief2", reused}, {"owner1", "owner2", reused}},
       {},
       {"thief1", "thief2", "owner1", "owner2"}},
      {"two tabs presenting one token one after the other",
       {{"a", "tab1", ok}, {"a", "tab2", ok}, {"tab2", "tab2b", ok}},
       {"tab2b", "tab2"},
       {"tab1"}},
      {"a plain chain",
       {{"a", "b", ok}, {"b", "c", ok}, {"c", "d", ok}},
       {"d"},
       {}},
  };
  const Time now = Now();
  const int64_t day = 86400LL * 1000 * 1000000;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = "rot" + std::to_string(n++) + "-";
    int64_t u = NewUser(tag + "u@example.com");
    ASSERT_OK(s->CreateRefreshToken(ctx, tag + "a", u, Time::FromNanos(now.ns + 30 * day)));
    for (const Step& st : c.steps) {
      SCOPED_TRACE(std::string(st.present) + " -> " + st.fresh);
      int64_t owner = 0;
      // Starts as kInvalid, which no step expects, so a call that forgets to set the outcome
      // fails. Reuse is reported through this value while the call itself returns ok; ASSERT_OK
      // below would stop the test otherwise.
      RefreshOutcome got = RefreshOutcome::kInvalid;
      // Both times passed lie well ahead, 7 and 30 days, so a token found dead at the end was
      // killed by the rotation rules and not by its expiry.
      ASSERT_OK(s->RotateRefreshToken(ctx, tag + st.present, Time::FromNanos(now.ns + 7 * day),
                                      tag + st.fresh, Time::FromNanos(now.ns + 30 * day), &owner, &got));
      // Compared as ints so that a mismatch prints plain numbers.
      EXPECT_EQ(static_cast<int>(got), static_cast<int>(st.want));
      // The owner is checked for a successful rotation only; the contract asks nothing of it on
      // reuse.
      if (st.want == ok) {
        EXPECT_EQ(owner, u);
      }
    }
    for (const char* t : c.live) {
      SCOPED_TRACE(std::string("live: ") + t);
      int64_t got = 0;
      EXPECT_OK(s->GetRefreshTokenUser(ctx, tag + t, &got));
    }
    for (const char* t : c.dead) {
      SCOPED_TRACE(std::string("dead: ") + t);
      int64_t got = 0;
      EXPECT_NO_ROWS(s->GetRefreshTokenUser(ctx, tag + t, &got));
    }
  }
}

// A replaced password hash revokes the user's refresh tokens with it; other
// users' tokens and the user's MCP tokens stay.
TEST_P(StoreContract, ReplacingThePasswordRevokesRefreshTokens) {
  // One day ahead, so a token that is gone below was revoked and did not expire.
  const Time later = Time::FromNanos(Now().ns + 86400LL * 1000 * 1000000);
  int64_t u = NewUser("pw@example.com");
  int64_t other = NewUser("other@example.com");
  ASSERT_OK(s->CreateRefreshToken(ctx, "pw-1", u, later));
  ASSERT_OK(s->CreateRefreshToken(ctx, "pw-2", u, later));
  ASSERT_OK(s->CreateRefreshToken(ctx, "other-1", other, later));
  ASSERT_OK(s->CreateMCPToken(ctx, "mcp-digest", u, "agent"));
  // No separate revoke call follows: UpdatePasswordHash has to drop the refresh tokens by itself.
  // A back-end that changes just the user row fails the two lookups of pw-1 and pw-2.
  ASSERT_OK(s->UpdatePasswordHash(ctx, u, "replaced"));
  int64_t got = 0;
  EXPECT_NO_ROWS(s->GetRefreshTokenUser(ctx, "pw-1", &got));
  EXPECT_NO_ROWS(s->GetRefreshTokenUser(ctx, "pw-2", &got));
  EXPECT_OK(s->GetRefreshTokenUser(ctx, "other-1", &got));
  EXPECT_EQ(got, other);
  std::vector<store::MCPToken> tokens;
  ASSERT_OK(s->ListMCPTokens(ctx, u, &tokens));
  EXPECT_EQ(tokens.size(), 1u);
  // Sessions made after the change live on.
  ASSERT_OK(s->CreateRefreshToken(ctx, "pw-3", u, later));
  EXPECT_OK(s->GetRefreshTokenUser(ctx, "pw-3", &got));
}

// ---- devices ----

TEST_P(StoreContract, DeviceIdsAreUniqueAndOwned) {
  int64_t a = NewUser("a@example.com");
  int64_t b = NewUser("b@example.com");
  ASSERT_OK(s->CreateDevice(ctx, "dev-1", a));
  ASSERT_OK(s->CreateDevice(ctx, "dev-2", a));
  // Device ids are unique over all users, not per user, so "dev-1" is refused for its owner a and
  // for b alike.
  EXPECT_DB_ERROR(s->CreateDevice(ctx, "dev-1", a));
  EXPECT_DB_ERROR(s->CreateDevice(ctx, "dev-1", b));
  EXPECT_DB_ERROR(s->CreateDevice(ctx, "dev-3", 987654));  // no such user
}

// ---- vaults ----

TEST_P(StoreContract, VaultLifecycle) {
  int64_t a = NewUser("a@example.com");
  int64_t b = NewUser("b@example.com");
  // Has to come back byte for byte. Trimming the outer spaces, changing the encoding or
  // mishandling the quotes would break the comparison of Name below.
  const std::string odd = "  Ünïcødé / \"name\" 'x'  ";
  int64_t v1 = NewVault(a, "Notes");
  int64_t v2 = NewVault(a, odd);
  int64_t v3 = NewVault(b, "Other");
  EXPECT_GT(v2, v1);
  EXPECT_GT(v3, v2);
  // v3 already holds b's vault and is still needed. If the refused insert wrote to it, the row
  // {v3, b, true} below would fail.
  EXPECT_DB_ERROR(s->CreateVault(ctx, 987654, "orphan", &v3));

  std::vector<store::Vault> vs;
  ASSERT_OK(s->ListVaults(ctx, a, &vs));
  ASSERT_EQ(vs.size(), 2u);
  EXPECT_EQ(vs[0].ID, v1);
  EXPECT_EQ(vs[0].UserID, a);
  EXPECT_EQ(vs[0].Name, "Notes");
  ExpectRecent(vs[0].CreatedAt, "CreatedAt");
  EXPECT_EQ(vs[1].ID, v2);
  EXPECT_EQ(vs[1].Name, odd);

  // The 42 shows that the call clears the vector before filling it; appending to old contents
  // would leave it non-empty.
  std::vector<int64_t> deleted{42};
  ASSERT_OK(s->ListDeletedVaultIDs(ctx, a, &deleted));
  EXPECT_TRUE(deleted.empty());

  // An unknown vault is simply not owned: the last row expects false and no error.
  struct {
    int64_t vault, user;
    bool owned;
  } owns[] = {{v1, a, true}, {v1, b, false}, {v3, b, true}, {v3, a, false}, {987654, a, false}};
  for (const auto& c : owns) {
    // Starts as the opposite of the expected answer, so a call that leaves the output unset fails
    // in each row.
    bool owned = !c.owned;
    ASSERT_OK(s->VaultOwnedBy(ctx, c.vault, c.user, &owned));
    EXPECT_EQ(owned, c.owned) << "vault " << c.vault << " user " << c.user;
  }

  EXPECT_OK(s->RenameVault(ctx, v1, a, "Renamed"));
  EXPECT_OK(s->RenameVault(ctx, v1, a, "Renamed"));  // same name again is a hit
  // Someone else's vault and a missing one give the same ErrNoRows, so the answer does not reveal
  // that the id exists.
  EXPECT_NO_ROWS(s->RenameVault(ctx, v1, b, "Stolen"));
  EXPECT_NO_ROWS(s->RenameVault(ctx, 987654, a, "Nothing"));

  EXPECT_NO_ROWS(s->DeleteVault(ctx, v1, b));  // another user's
  // Deletion hides the vault but keeps its id: it leaves ListVaults, shows up in
  // ListDeletedVaultIDs of its owner, and no longer counts as owned. Renaming or deleting it again
  // finds no row.
  ASSERT_OK(s->DeleteVault(ctx, v1, a));
  EXPECT_NO_ROWS(s->DeleteVault(ctx, v1, a));  // already deleted
  EXPECT_NO_ROWS(s->RenameVault(ctx, v1, a, "Again"));
  bool owned = true;
  ASSERT_OK(s->VaultOwnedBy(ctx, v1, a, &owned));
  EXPECT_FALSE(owned);

  ASSERT_OK(s->ListVaults(ctx, a, &vs));
  ASSERT_EQ(vs.size(), 1u);
  EXPECT_EQ(vs[0].ID, v2);
  ASSERT_OK(s->ListDeletedVaultIDs(ctx, a, &deleted));
  EXPECT_EQ(deleted, std::vector<int64_t>{v1});
  ASSERT_OK(s->ListDeletedVaultIDs(ctx, b, &deleted));
  EXPECT_TRUE(deleted.empty());
  ASSERT_OK(s->ListVaults(ctx, b, &vs));
  ASSERT_EQ(vs.size(), 1u);
  EXPECT_EQ(vs[0].Name, "Other");
}

// ---- blobs ----

TEST_P(StoreContract, BlobsArePerUserAndFirstWriteWins) {
  int64_t a = NewUser("a@example.com");
  int64_t b = NewUser("b@example.com");
  // The explicit length is needed because a plain C string would end at the first zero byte. The
  // literal has 13 written bytes, and 14 also takes in its terminating zero, so the content has
  // zeros at the start, in the middle and at the end.
  const std::string binary("\0\x01\xff\xfe zero\0end", 14);
  ASSERT_OK(s->PutBlob(ctx, "h1", a, "first"));
  EXPECT_OK(s->PutBlob(ctx, "h1", a, "second, longer"));  // kept unchanged, no error
  ASSERT_OK(s->PutBlob(ctx, "h1", b, "b's own bytes"));
  ASSERT_OK(s->PutBlob(ctx, "bin", a, binary));
  ASSERT_OK(s->PutBlob(ctx, "empty", a, ""));
  EXPECT_DB_ERROR(s->PutBlob(ctx, "h1", 987654, "orphan"));

  struct {
    const char* hash;
    int64_t user;
    std::string want;
  } reads[] = {{"h1", a, "first"}, {"h1", b, "b's own bytes"}, {"bin", a, binary}, {"empty", a, ""}};
  for (const auto& r : reads) {
    // Prefilled so that reading the empty blob must really overwrite the string.
    std::string got = "junk";
    ASSERT_OK(s->GetBlob(ctx, r.hash, r.user, &got));
    EXPECT_EQ(got, r.want) << r.hash;
  }
  std::string got;
  // "bin" exists, but for user a only. The hash alone is not enough to read a blob.
  EXPECT_NO_ROWS(s->GetBlob(ctx, "bin", b, &got));
  EXPECT_NO_ROWS(s->GetBlob(ctx, "missing", a, &got));

  int64_t bytes = -1;
  ASSERT_OK(s->UserBlobBytes(ctx, a, &bytes));
  // "first" is 5 bytes, the binary blob 14 and the empty one 0. The ignored second write to "h1"
  // adds nothing.
  EXPECT_EQ(bytes, 5 + 14 + 0);
  ASSERT_OK(s->UserBlobBytes(ctx, b, &bytes));
  // "b's own bytes" has 13 bytes. The same hash under user a is counted separately, under a.
  EXPECT_EQ(bytes, 13);
  ASSERT_OK(s->UserBlobBytes(ctx, 987654, &bytes));
  EXPECT_EQ(bytes, 0);
}

// ---- change log ----

TEST_P(StoreContract, PullPagesByCursor) {
  int64_t u = NewUser("u@example.com");
  int64_t va = NewVault(u, "a");
  int64_t vb = NewVault(u, "b");
  // The pushes alternate between vaults on purpose: ids come from one rising sequence across
  // vaults, so c1 < other < c2 < c3. Vault va therefore sees a gap where other sits, and Pull must
  // filter by vault without stopping at it. The client id "c1" occurs twice, which is allowed
  // because the devices differ.
  Change c1 = Push(va, "dev-1", "c1", "one.md", "upsert", "h1", 1);
  Change other = Push(vb, "dev-1", "c2", "one.md", "upsert", "h9", 1);
  Change c2 = Push(va, "dev-2", "c1", "two.md", "upsert", "h2", 1);
  Change c3 = Push(va, "dev-1", "c3", "one.md", "delete", std::nullopt, 2);
  EXPECT_GT(other.ID, c1.ID);
  EXPECT_GT(c2.ID, other.ID);
  EXPECT_GT(c3.ID, c2.ID);

  std::vector<Change> got;
  int64_t next = -1;
  ASSERT_OK(s->Pull(ctx, va, 0, 2, &got, &next));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, c1.ID);
  EXPECT_EQ(got[0].VaultID, va);
  EXPECT_EQ(got[0].DeviceID, "dev-1");
  EXPECT_EQ(got[0].ClientID, "c1");
  EXPECT_EQ(got[0].Path, "one.md");
  EXPECT_EQ(got[0].Op, "upsert");
  EXPECT_EQ(got[0].BlobHash, std::optional<std::string>("h1"));
  EXPECT_EQ(got[0].Version, 1);
  EXPECT_EQ(got[0].BaseVer, 0);
  ExpectRecent(got[0].CreatedAt, "CreatedAt");
  EXPECT_EQ(got[1].ID, c2.ID);
  EXPECT_EQ(got[1].DeviceID, "dev-2");
  // The cursor is the id of the last change returned, not a count or an offset. The next page
  // holds ids greater than it, so no change is repeated or skipped.
  EXPECT_EQ(next, c2.ID);

  ASSERT_OK(s->Pull(ctx, va, next, 2, &got, &next));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, c3.ID);
  EXPECT_EQ(got[0].Op, "delete");
  EXPECT_EQ(got[0].BlobHash, std::nullopt);
  EXPECT_EQ(got[0].Version, 2);
  EXPECT_EQ(got[0].BaseVer, 1);
  EXPECT_EQ(next, c3.ID);

  // An empty page gives back the cursor it was asked with. If it returned 0, a client that has
  // caught up would start over from the beginning; the 1000000 case below checks the same beyond
  // the last id.
  ASSERT_OK(s->Pull(ctx, va, next, 2, &got, &next));  // at the end
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(next, c3.ID);
  ASSERT_OK(s->Pull(ctx, va, 1000000, 10, &got, &next));  // beyond the end
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(next, 1000000);

  ASSERT_OK(s->Pull(ctx, vb, 0, 1000, &got, &next));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, other.ID);
  EXPECT_EQ(got[0].BlobHash, std::optional<std::string>("h9"));
}

// ---- transactions ----

TEST_P(StoreContract, TxReadsAndWritesHeads) {
  int64_t u = NewUser("u@example.com");
  int64_t other = NewUser("o@example.com");
  int64_t v = NewVault(u);
  ASSERT_OK(s->PutBlob(ctx, "h1", u, "x"));

  std::unique_ptr<Tx> tx;
  ASSERT_OK(s->BeginTx(ctx, &tx));
  // Both outputs are prefilled with wrong values. A path without a head reads as version 0 and no
  // hash, with no error, so a caller can treat a new file like any other.
  int64_t ver = -1;
  std::optional<std::string> hash = "junk";
  ASSERT_OK(tx->CurrentVersion(ctx, v, "new.md", &ver, &hash));
  EXPECT_EQ(ver, 0);
  EXPECT_EQ(hash, std::nullopt);

  ASSERT_OK(tx->UpsertHead(ctx, Head{v, "a.md", 1, "h1", false}));
  // Read before the commit: a transaction must see its own writes.
  ASSERT_OK(tx->CurrentVersion(ctx, v, "a.md", &ver, &hash));
  EXPECT_EQ(ver, 1);
  EXPECT_EQ(hash, std::optional<std::string>("h1"));
  // Replaces the head of the same path. The deleted head keeps its version, 2, so a later push can
  // go on from there; the hash must be cleared, not left at "h1".
  ASSERT_OK(tx->UpsertHead(ctx, Head{v, "a.md", 2, std::nullopt, true}));
  ASSERT_OK(tx->CurrentVersion(ctx, v, "a.md", &ver, &hash));
  EXPECT_EQ(ver, 2);
  EXPECT_EQ(hash, std::nullopt);

  struct {
    const char* hash;
    int64_t user;
    bool exists;
  } blobs[] = {{"h1", u, true}, {"h1", other, false}, {"nope", u, false}};
  for (const auto& b : blobs) {
    bool exists = !b.exists;
    ASSERT_OK(tx->BlobExists(ctx, b.hash, b.user, &exists));
    EXPECT_EQ(exists, b.exists) << b.hash << " user " << b.user;
  }
  ASSERT_OK(tx->Commit());

  // The pointer still holds the committed transaction, and BeginTx replaces it with a new one.
  // Version 2 read there proves that the commit lasted.
  ASSERT_OK(s->BeginTx(ctx, &tx));
  ASSERT_OK(tx->CurrentVersion(ctx, v, "a.md", &ver, &hash));
  EXPECT_EQ(ver, 2);
  ASSERT_OK(tx->Rollback());
}

TEST_P(StoreContract, ListHeadsSkipsDeletedAndHashlessInByteOrder) {
  int64_t u = NewUser("u@example.com");
  int64_t v = NewVault(u);
  int64_t w = NewVault(u);
  std::unique_ptr<Tx> tx;
  ASSERT_OK(s->BeginTx(ctx, &tx));
  // Inserted out of order. Three of the six must be missing from the list: gone.md is deleted
  // although it has a hash, nohash.md has none, and the last a.md belongs to vault w.
  const Head heads[] = {
      {v, "b.md", 3, "hb", false},         {v, "a.md", 1, "ha", false},
      {v, "B.md", 2, "hB", false},         {v, "gone.md", 4, "hg", true},
      {v, "nohash.md", 1, std::nullopt, false}, {w, "a.md", 7, "hw", false},
  };
  for (const Head& h : heads) ASSERT_OK(tx->UpsertHead(ctx, h));
  ASSERT_OK(tx->Commit());

  std::vector<Head> got;
  ASSERT_OK(s->ListHeads(ctx, v, &got));
  ASSERT_EQ(got.size(), 3u);
  // Byte order puts capital B (0x42) before a (0x61) and b (0x62). A database sorting by a
  // language's collation would give a different order, so the back-end must ask for byte order
  // itself.
  const char* paths[] = {"B.md", "a.md", "b.md"};
  const char* hashes[] = {"hB", "ha", "hb"};
  const int64_t versions[] = {2, 1, 3};
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].VaultID, v);
    EXPECT_EQ(got[i].Path, paths[i]);
    EXPECT_EQ(got[i].Version, versions[i]);
    EXPECT_EQ(got[i].BlobHash, std::optional<std::string>(hashes[i]));
    EXPECT_FALSE(got[i].Deleted);
  }
  ASSERT_OK(s->ListHeads(ctx, 987654, &got));
  EXPECT_TRUE(got.empty());
}

// The replay key is per user: (user, device, client id). Another vault of
// the same user counts; the same device and id under another user do not.
TEST_P(StoreContract, ChangeExistsPerUserAcrossVaults) {
  int64_t a = NewUser("a@example.com");
  int64_t b = NewUser("b@example.com");
  int64_t va = NewVault(a);
  int64_t va2 = NewVault(a);
  int64_t vb = NewVault(b);
  Push(va, "dev-1", "c1", "x.md", "upsert", "h", 1);
  // The same device and id under another user is another change.
  Push(vb, "dev-1", "c9", "x.md", "upsert", "h", 1);

  std::unique_ptr<Tx> tx;
  ASSERT_OK(s->BeginTx(ctx, &tx));
  struct {
    int64_t user;
    const char* device;
    const char* client;
    bool exists;
  } cases[] = {{a, "dev-1", "c1", true},  {a, "dev-1", "c2", false}, {a, "dev-2", "c1", false},
               {b, "dev-1", "c1", false}, {b, "dev-1", "c9", true},  {a, "dev-1", "c9", false}};
  for (const auto& c : cases) {
    // Prefilled with the wrong answer, so each row proves that the output was written.
    bool exists = !c.exists;
    ASSERT_OK(tx->ChangeExists(ctx, c.user, c.device, c.client, &exists));
    EXPECT_EQ(exists, c.exists) << c.user << "/" << c.device << "/" << c.client;
  }
  // Another user may append an entry under the same device and client id.
  Change other{0, vb, "dev-1", "c1", "y.md", "upsert", "h", 1, 0, {}, b};
  ASSERT_OK(tx->UpsertHead(ctx, Head{vb, "y.md", 1, "h", false}));
  ASSERT_OK(tx->AppendChange(ctx, &other));
  // The same user may not: a second entry under one key is refused.
  Change again{0, va2, "dev-1", "c1", "z.md", "upsert", "h", 1, 0, {}, a};
  // The refused append comes last before the rollback because PostgreSQL rejects further
  // statements in a transaction once one has failed.
  EXPECT_FALSE(tx->AppendChange(ctx, &again).ok());
  ASSERT_OK(tx->Rollback());
}

// The batch reads answer exactly as the single ones, item by item: texts
// that need quoting in any encoding of a list, a text given twice, keys of
// another vault, user or device, and keys that do not exist.
TEST_P(StoreContract, BatchReadsAgreeWithSingleReads) {
  int64_t a = NewUser("a@example.com");
  int64_t b = NewUser("b@example.com");
  int64_t va = NewVault(a);
  int64_t va2 = NewVault(a);
  const std::vector<std::string> odd = {
      "plain.md", "quo\"te.md", "back\\slash.md", "comma,{brace}.md", "tab\there.md",
      "\x01" "ctl.md", "日记.md", "e\xcc\x81.md", " lead.md", "NULL", "123", "[1]", "a'b.md", ""};
  // Every fourth text from the third on is unknown; odd ones end deleted.
  for (size_t i = 0; i < odd.size(); ++i) {
    // Of the 14 texts, indices 2, 6 and 10 get no change and no head. The other 11 are pushed, and
    // the 7 odd indices among them end as deleted heads at version 2.
    if (i % 4 == 2) continue;
    Push(va, "dev-1", odd[i], odd[i], "upsert", "h" + odd[i], 1);
    if (i % 2 == 1) Push(va, "dev-1", "v2-" + odd[i], odd[i], "delete", std::nullopt, 2);
  }
  Push(va2, "dev-1", "other-vault", "x.md", "upsert", "hx", 1);
  Push(va2, "dev-2", "dev-2-only", "y.md", "upsert", "hy", 1);
  // Blobs exist for indices 0, 3, 6, 9 and 12. Index 6 thus has a blob but no head, and index 1 a
  // head but no blob, so the three batch reads cannot share an answer unnoticed.
  for (size_t i = 0; i < odd.size(); i += 3) ASSERT_OK(s->PutBlob(ctx, odd[i], a, "x"));
  ASSERT_OK(s->PutBlob(ctx, "only-b", b, "x"));

  // The same list serves as client ids, paths and blob hashes, so one loop can compare the three
  // kinds of read. With the six keys added below it has 20 entries.
  std::vector<std::string> keys = odd;
  keys.push_back(odd[0]);  // twice
  keys.push_back("x.md");
  keys.push_back("other-vault");
  keys.push_back("only-b");
  keys.push_back("dev-2-only");
  keys.push_back("missing");

  std::unique_ptr<Tx> tx;
  ASSERT_OK(s->BeginTx(ctx, &tx));
  std::vector<bool> seen, blobs;
  std::vector<Head> heads;
  ASSERT_OK(tx->ChangesExist(ctx, a, "dev-1", keys, &seen));
  ASSERT_OK(tx->CurrentVersions(ctx, va, keys, &heads));
  ASSERT_OK(tx->BlobsExist(ctx, a, keys, &blobs));
  // One answer per key in the order of the keys, a repeated key included. The sizes are asserted
  // first because the loop indexes all three vectors.
  ASSERT_EQ(seen.size(), keys.size());
  ASSERT_EQ(heads.size(), keys.size());
  ASSERT_EQ(blobs.size(), keys.size());
  int found = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    bool one = false;
    ASSERT_OK(tx->ChangeExists(ctx, a, "dev-1", keys[i], &one));
    EXPECT_EQ(seen[i], one) << "change " << i;
    int64_t ver = -1;
    std::optional<std::string> hash;
    ASSERT_OK(tx->CurrentVersion(ctx, va, keys[i], &ver, &hash));
    EXPECT_EQ(heads[i].Version, ver) << "head " << i;
    EXPECT_EQ(heads[i].BlobHash, hash) << "head " << i;
    // Path and VaultID must be filled in even for a key without a head, where the version is 0.
    EXPECT_EQ(heads[i].Path, keys[i]);
    EXPECT_EQ(heads[i].VaultID, va);
    ASSERT_OK(tx->BlobExists(ctx, keys[i], a, &one));
    EXPECT_EQ(blobs[i], one) << "blob " << i;
    // Counts the positive answers: 13 changes, 12 heads and 6 blobs make 31. The check for more
    // than 20 further down guards against a run where both ways of reading agree on finding
    // nothing.
    found += seen[i] + (heads[i].Version != 0) + blobs[i];
  }
  // The fixture did reach every kind of answer.
  const size_t n = keys.size();
  // With n = 20, n - 4 is "other-vault": pushed to va2 but by the same user and device, so it
  // counts as seen. n - 2 was pushed from dev-2 and n - 1 not at all, so neither does.
  EXPECT_TRUE(seen[0] && seen[1] && !seen[2] && seen[n - 4] && !seen[n - 2] && !seen[n - 1]);
  EXPECT_EQ(heads[0].Version, 1);
  EXPECT_EQ(heads[0].BlobHash, std::optional<std::string>("hplain.md"));
  EXPECT_EQ(heads[1].Version, 2);
  EXPECT_EQ(heads[1].BlobHash, std::nullopt);
  EXPECT_EQ(heads[2].Version, 0);
  EXPECT_EQ(heads[n - 6].Version, 1);  // the same text given twice
  EXPECT_EQ(heads[n - 5].Version, 0);  // a path of another vault
  // Indices 0 and 3 have blobs of user a. Index 1 has none, and n - 3 is "only-b", stored for the
  // other user.
  EXPECT_TRUE(blobs[0] && blobs[3] && !blobs[1] && !blobs[n - 3]);
  EXPECT_GT(found, 20);

  // Empty lists give empty answers.
  ASSERT_OK(tx->ChangesExist(ctx, a, "dev-1", {}, &seen));
  // The three vectors still hold 20 answers each, so the calls have to clear them as well as cope
  // with an empty list.
  ASSERT_OK(tx->CurrentVersions(ctx, va, {}, &heads));
  ASSERT_OK(tx->BlobsExist(ctx, a, {}, &blobs));
  EXPECT_TRUE(seen.empty() && heads.empty() && blobs.empty());
  ASSERT_OK(tx->Rollback());
}

// The batch writes store exactly what the single ones would: 70 entries (more
// than one statement's worth) in order with rising ids, and every head. Paths
// and hashes carry the characters that quoting or list syntax could trip on.
TEST_P(StoreContract, BatchWritesMatchSingleWrites) {
  int64_t u = NewUser("u@example.com");
  int64_t v = NewVault(u);
  const char* const odd[] = {".md", "'x\".md", "\\b\\.md", "{a,b}.md", " NULL ", "\"", "(1, 2);--.md"};
  std::vector<Head> heads;
  std::vector<Change> entries;
  for (int i = 0; i < 70; ++i) {
    // The running number keeps the 70 paths distinct while the seven endings repeat; i = 8, for
    // example, gives "p/8" followed by the ending with both quote characters.
    const std::string path = "p/" + std::to_string(i) + odd[i % 7];
    const bool del = i % 5 == 4;
    // For i = 3, 14, 25 and so on the hash is the text "NULL", which must not be confused with the
    // missing hash of a deleted entry. Other even numbers get a comma, backslash, quote and brace
    // appended, as in a list's syntax.
    const std::string hash = i % 11 == 3 ? "NULL" : "h" + std::to_string(i) + (i % 2 ? "" : ",\\\"}");
    heads.push_back(Head{v, path, 1, del ? std::nullopt : std::optional<std::string>(hash), del});
    entries.push_back(Change{0, v, "dev", "c" + std::to_string(i), path, del ? "delete" : "upsert",
                             heads.back().BlobHash, 1, 0, {}, u});
  }
  std::unique_ptr<Tx> tx;
  ASSERT_OK(s->BeginTx(ctx, &tx));
  ASSERT_OK(tx->UpsertHeads(ctx, heads));
  // Takes a pointer because the new ids are written back into entries; the loop below compares
  // them with the ids that Pull returns.
  ASSERT_OK(tx->AppendChanges(ctx, &entries));
  ASSERT_OK(tx->Commit());
  std::vector<Change> got;
  int64_t next = 0;
  ASSERT_OK(s->Pull(ctx, v, 0, 1000, &got, &next));
  ASSERT_EQ(got.size(), entries.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].ID, entries[i].ID) << i;
    if (i > 0) {
      EXPECT_GT(got[i].ID, got[i - 1].ID);
    }
    EXPECT_EQ(got[i].ClientID, entries[i].ClientID);
    EXPECT_EQ(got[i].Path, entries[i].Path);
    EXPECT_EQ(got[i].Op, entries[i].Op);
    EXPECT_EQ(got[i].BlobHash, entries[i].BlobHash);
  }
  std::vector<Head> live;
  ASSERT_OK(s->ListHeads(ctx, v, &live));
  EXPECT_EQ(live.size(), 56u);  // 14 of the 70 are deletes
  ASSERT_OK(s->BeginTx(ctx, &tx));
  // ListHeads leaves out the 14 deleted heads, so each head is read back singly. This also tells a
  // null hash from the text "NULL".
  for (const auto& h : heads) {
    int64_t ver = 0;
    std::optional<std::string> hash;
    ASSERT_OK(tx->CurrentVersion(ctx, v, h.Path, &ver, &hash));
    EXPECT_EQ(ver, 1) << h.Path;
    EXPECT_EQ(hash, h.BlobHash) << h.Path;
  }
  ASSERT_OK(tx->Rollback());
}

TEST_P(StoreContract, AppendChangeRejectsDuplicatesAndBadOps) {
  int64_t u = NewUser("u@example.com");
  int64_t v = NewVault(u);
  int64_t w = NewVault(u);
  Change first = Push(v, "dev-1", "c1", "x.md", "upsert", "h", 1);

  // Each bad change is refused for one reason: the first repeats user, device and client id though
  // its vault differs, the second has an op other than upsert or delete.
  struct {
    const char* name;
    Change c;
  } bad[] = {
      {"same user, device and client id, other vault",
       Change{0, w, "dev-1", "c1", "y.md", "upsert", "h", 1, 0, {}, u}},
      {"unknown op", Change{0, v, "dev-1", "c9", "x.md", "rename", "h", 2, 1, {}, u}},
  };
  for (auto& b : bad) {
    SCOPED_TRACE(b.name);
    // A new transaction for each case, since a failed statement can make the old one unusable.
    // Rolling back after the failure must still succeed.
    std::unique_ptr<Tx> tx;
    ASSERT_OK(s->BeginTx(ctx, &tx));
    EXPECT_DB_ERROR(tx->AppendChange(ctx, &b.c));
    EXPECT_OK(tx->Rollback());
  }
  for (int64_t vault : {v, w}) {
    std::vector<Change> got;
    int64_t next = 0;
    ASSERT_OK(s->Pull(ctx, vault, 0, 100, &got, &next));
    // Vault v keeps only its first entry, and w, the target of the refused duplicate, stays empty.
    ASSERT_EQ(got.size(), vault == v ? 1u : 0u);
    if (!got.empty()) {
      EXPECT_EQ(got[0].ID, first.ID);
    }
  }
}

TEST_P(StoreContract, RollbackDiscardsAndEndingTwiceDoesNothing) {
  int64_t u = NewUser("u@example.com");
  int64_t v = NewVault(u);
  auto write = [&](Tx* tx, const char* client, int64_t version) {
    EXPECT_OK(tx->UpsertHead(ctx, Head{v, "n.md", version, "h", false}));
    Change c{0, v, "dev", client, "n.md", "upsert", "h", version, version - 1, {}};
    EXPECT_OK(tx->AppendChange(ctx, &c));
    // The id is already known before the commit.
    EXPECT_GT(c.ID, 0);
  };

  std::unique_ptr<Tx> tx;
  ASSERT_OK(s->BeginTx(ctx, &tx));
  write(tx.get(), "c1", 1);
  ASSERT_OK(tx->Rollback());
  // Ending a transaction twice is harmless, so cleanup code may roll back without tracking whether
  // it ended. The late Commit returns ok but must not bring the writes back: version 0 is read
  // below.
  EXPECT_OK(tx->Rollback());
  EXPECT_OK(tx->Commit());  // ended already: does nothing

  ASSERT_OK(s->BeginTx(ctx, &tx));
  int64_t ver = -1;
  std::optional<std::string> hash;
  ASSERT_OK(tx->CurrentVersion(ctx, v, "n.md", &ver, &hash));
  EXPECT_EQ(ver, 0);
  write(tx.get(), "c1", 1);  // the rolled-back client id is free again
  ASSERT_OK(tx->Commit());
  // The reverse order: a Rollback after the Commit must not undo it. The single change and single
  // head read at the end confirm that.
  EXPECT_OK(tx->Rollback());
  EXPECT_OK(tx->Commit());

  std::vector<Change> got;
  int64_t next = 0;
  ASSERT_OK(s->Pull(ctx, v, 0, 100, &got, &next));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ClientID, "c1");
  std::vector<Head> heads;
  ASSERT_OK(s->ListHeads(ctx, v, &heads));
  ASSERT_EQ(heads.size(), 1u);
}

TEST_P(StoreContract, DestroyedTxRollsBack) {
  int64_t u = NewUser("u@example.com");
  int64_t v = NewVault(u);
  {
    // Leaves the block without Commit or Rollback, so it is the destructor that has to undo the
    // work. This is what protects a caller that returns early on an error.
    std::unique_ptr<Tx> tx;
    ASSERT_OK(s->BeginTx(ctx, &tx));
    ASSERT_OK(tx->UpsertHead(ctx, Head{v, "n.md", 1, "h", false}));
    Change c{0, v, "dev", "c1", "n.md", "upsert", "h", 1, 0, {}, u};
    ASSERT_OK(tx->AppendChange(ctx, &c));
  }
  // The next transaction can begin and sees nothing of the abandoned one.
  std::unique_ptr<Tx> tx;
  ASSERT_OK(s->BeginTx(ctx, &tx));
  int64_t ver = -1;
  std::optional<std::string> hash;
  ASSERT_OK(tx->CurrentVersion(ctx, v, "n.md", &ver, &hash));
  EXPECT_EQ(ver, 0);
  bool exists = true;
  ASSERT_OK(tx->ChangeExists(ctx, u, "dev", "c1", &exists));
  EXPECT_FALSE(exists);
  ASSERT_OK(tx->Rollback());
}

// ---- history and trash ----

TEST_P(StoreContract, HistoryNewestFirstWithOwnersSizes) {
  int64_t u = NewUser("u@example.com");
  int64_t o = NewUser("o@example.com");
  int64_t v = NewVault(u);
  // Size in the history is that of the vault owner's own blob. h1 gives 3; h2 exists only for o
  // and gives 0; h3 exists for both and must give the owner's 4, not the longer length of the
  // other.
  ASSERT_OK(s->PutBlob(ctx, "h1", u, "abc"));
  ASSERT_OK(s->PutBlob(ctx, "h2", o, "another user's blob"));  // not the owner's
  ASSERT_OK(s->PutBlob(ctx, "h3", u, "abcd"));
  ASSERT_OK(s->PutBlob(ctx, "h3", o, "bigger bytes under the same hash"));
  Push(v, "dev-1", "c1", "n.md", "upsert", "h1", 1);
  Push(v, "dev-1", "c2", "n.md", "upsert", "h2", 2);
  Push(v, "dev-1", "c3", "other.md", "upsert", "h1", 1);
  Push(v, "dev-2", "c4", "n.md", "delete", std::nullopt, 3);
  Push(v, "dev-2", "c5", "n.md", "upsert", "h3", 4);

  std::vector<store::Version> got;
  ASSERT_OK(s->History(ctx, v, u, "n.md", 10, &got));
  struct {
    int64_t version;
    const char* op;
    std::optional<std::string> hash;
    int64_t size;
    const char* device;
  } want[] = {
      {4, "upsert", "h3", 4, "dev-2"},
      {3, "delete", std::nullopt, 0, "dev-2"},
      {2, "upsert", "h2", 0, "dev-1"},
      {1, "upsert", "h1", 3, "dev-1"},
  };
  // The change to other.md is left out, so four of the five pushes remain. The deletion is part of
  // the history, with no hash and size 0.
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Version, want[i].version);
    EXPECT_EQ(got[i].Op, want[i].op);
    EXPECT_EQ(got[i].BlobHash, want[i].hash);
    EXPECT_EQ(got[i].Size, want[i].size);
    EXPECT_EQ(got[i].DeviceID, want[i].device);
    ExpectRecent(got[i].CreatedAt, "CreatedAt");
  }
  // The limit cuts off the oldest entries: with 2, versions 4 and 3 remain.
  ASSERT_OK(s->History(ctx, v, u, "n.md", 2, &got));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Version, 4);
  EXPECT_EQ(got[1].Version, 3);
  ASSERT_OK(s->History(ctx, v, u, "missing.md", 10, &got));
  EXPECT_TRUE(got.empty());
}

TEST_P(StoreContract, DeletedFilesNewestDeletionFirst) {
  int64_t u = NewUser("u@example.com");
  int64_t o = NewUser("o@example.com");
  int64_t v = NewVault(u);
  int64_t w = NewVault(u);
  ASSERT_OK(s->PutBlob(ctx, "h1", u, "abc"));
  ASSERT_OK(s->PutBlob(ctx, "hx", o, "only the other user has this"));

  Push(v, "d", "1", "a.md", "upsert", "h1", 1);
  Push(v, "d", "2", "b.md", "upsert", "h1", 1);
  Push(v, "d", "3", "b.md", "upsert", "hx", 2);
  Push(v, "d", "4", "c.md", "upsert", "h1", 1);  // stays
  Change delA = Push(v, "d", "5", "a.md", "delete", std::nullopt, 2);
  Change delB = Push(v, "d", "6", "b.md", "delete", std::nullopt, 3);
  Change delD = Push(v, "d", "7", "d.md", "delete", std::nullopt, 1);  // never upserted
  Push(w, "d", "8", "a.md", "delete", std::nullopt, 1);                // another vault
  {
    // A deleted head without the entry of its version is left out.
    std::unique_ptr<Tx> tx;
    ASSERT_OK(s->BeginTx(ctx, &tx));
    ASSERT_OK(tx->UpsertHead(ctx, Head{v, "e.md", 5, std::nullopt, true}));
    ASSERT_OK(tx->Commit());
  }

  // The log serves as the reference for deletion times: DeletedAt must equal the CreatedAt of the
  // delete entry, not merely be close to it.
  std::vector<Change> log;
  int64_t next = 0;
  ASSERT_OK(s->Pull(ctx, v, 0, 100, &log, &next));
  auto createdAt = [&](int64_t id) {
    for (const Change& c : log)
      if (c.ID == id) return c.CreatedAt;
    // An unset time for an unknown id. The check that DeletedAt is set keeps two unset times from
    // passing as equal.
    return Time{};
  };

  std::vector<store::DeletedFile> got;
  ASSERT_OK(s->DeletedFiles(ctx, v, u, &got));
  // Ordered by deletion, newest first: d, b, a, the reverse of pushes 7, 6, 5. b.md shows the hash
  // of its last upsert, "hx" at version 2, though its own version is 3. d.md was never upserted
  // and has no hash. c.md is live and e.md has no log entry, so neither appears.
  struct {
    const char* path;
    int64_t version;
    std::optional<std::string> hash;
    int64_t size;
    int64_t deleteID;
  } want[] = {
      {"d.md", 1, std::nullopt, 0, delD.ID},
      {"b.md", 3, "hx", 0, delB.ID},  // the last upsert's blob; the owner has no such blob
      {"a.md", 2, "h1", 3, delA.ID},
  };
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(got[i].Path, want[i].path);
    EXPECT_EQ(got[i].Version, want[i].version);
    EXPECT_EQ(got[i].BlobHash, want[i].hash);
    EXPECT_EQ(got[i].Size, want[i].size);
    EXPECT_TRUE(got[i].DeletedAt.set);
    EXPECT_EQ(got[i].DeletedAt, createdAt(want[i].deleteID));
  }
  ASSERT_OK(s->DeletedFiles(ctx, w, u, &got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Path, "a.md");
}

// ---- MCP tokens ----

TEST_P(StoreContract, MCPTokens) {
  int64_t a = NewUser("a@example.com");
  int64_t b = NewUser("b@example.com");
  ASSERT_OK(s->CreateMCPToken(ctx, "0123456789abcdef", a, "agent"));
  ASSERT_OK(s->CreateMCPToken(ctx, "abc", a, "short"));
  ASSERT_OK(s->CreateMCPToken(ctx, "fedcba9876543210", b, "b's"));
  // Digests are unique over all users, so b cannot register the digest that a already holds.
  EXPECT_DB_ERROR(s->CreateMCPToken(ctx, "0123456789abcdef", b, "duplicate digest"));

  std::vector<store::MCPToken> list;
  ASSERT_OK(s->ListMCPTokens(ctx, a, &list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_LT(list[0].ID, list[1].ID);
  EXPECT_EQ(list[0].Name, "agent");
  // The prefix is the first 8 characters of the stored digest, or the whole of it when shorter, as
  // with "abc" below.
  EXPECT_EQ(list[0].Prefix, "01234567");
  EXPECT_EQ(list[1].Name, "short");
  EXPECT_EQ(list[1].Prefix, "abc");
  ExpectRecent(list[0].CreatedAt, "CreatedAt");
  EXPECT_FALSE(list[0].LastUsedAt.has_value());

  int64_t owner = 0;
  // A successful lookup also stamps LastUsedAt, which was empty until now. The list read again
  // below shows the stamp on this token and not on "short".
  ASSERT_OK(s->GetMCPTokenUser(ctx, "0123456789abcdef", &owner));
  EXPECT_EQ(owner, a);
  // The displayed prefix must not work as a key: the lookup needs the whole digest.
  EXPECT_NO_ROWS(s->GetMCPTokenUser(ctx, "01234567", &owner));
  ASSERT_OK(s->ListMCPTokens(ctx, a, &list));
  ASSERT_EQ(list.size(), 2u);
  ASSERT_TRUE(list[0].LastUsedAt.has_value());
  ExpectRecent(*list[0].LastUsedAt, "LastUsedAt");
  EXPECT_FALSE(list[1].LastUsedAt.has_value());

  // Kept aside because list is overwritten further down.
  const int64_t first = list[0].ID;
  EXPECT_NO_ROWS(s->DeleteMCPToken(ctx, b, first));  // not b's
  ASSERT_OK(s->DeleteMCPToken(ctx, a, first));
  EXPECT_NO_ROWS(s->DeleteMCPToken(ctx, a, first));
  EXPECT_NO_ROWS(s->GetMCPTokenUser(ctx, "0123456789abcdef", &owner));
  ASSERT_OK(s->ListMCPTokens(ctx, a, &list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "short");
  ASSERT_OK(s->ListMCPTokens(ctx, b, &list));
  ASSERT_EQ(list.size(), 1u);
}

// ---- deleting a user ----

TEST_P(StoreContract, DeleteUserRemovesEverythingOfThatUserOnly) {
  int64_t u = NewUser("gone@example.com");
  int64_t o = NewUser("stays@example.com");
  int64_t v1 = NewVault(u, "live");
  int64_t v2 = NewVault(u, "deleted");
  int64_t ov = NewVault(o, "other");
  const Time later = Time::FromNanos(Now().ns + 3600LL * 1000000000);
  // Both users get the same kinds of rows and even the same blob hash, so a delete that goes by
  // hash alone would take o's blob too.
  for (int64_t user : {u, o}) {
    std::string tag = user == u ? "u" : "o";
    ASSERT_OK(s->PutBlob(ctx, "shared-hash", user, "bytes-" + tag));
    ASSERT_OK(s->CreateDevice(ctx, "dev-" + tag, user));
    ASSERT_OK(s->CreateRefreshToken(ctx, "refresh-" + tag, user, later));
    ASSERT_OK(s->CreateMCPToken(ctx, "mcp-token-" + tag, user, "t"));
  }
  Push(v1, "dev-u", "c1", "a.md", "upsert", "shared-hash", 1);
  Push(v2, "dev-u", "c2", "b.md", "upsert", "shared-hash", 1);
  Push(v2, "dev-u", "c3", "b.md", "delete", std::nullopt, 2);
  Push(ov, "dev-o", "c1", "a.md", "upsert", "shared-hash", 1);
  // v2 is deleted beforehand: DeleteUser has to clean up vaults that are already hidden, with
  // their changes and heads, not just the live ones.
  ASSERT_OK(s->DeleteVault(ctx, v2, u));

  ASSERT_OK(s->DeleteUser(ctx, u));

  store::User user;
  EXPECT_NO_ROWS(s->GetUserByEmail(ctx, "gone@example.com", &user));
  std::vector<store::User> users;
  ASSERT_OK(s->ListUsers(ctx, &users));
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].ID, o);
  std::vector<store::Vault> vaults;
  ASSERT_OK(s->ListVaults(ctx, u, &vaults));
  EXPECT_TRUE(vaults.empty());
  std::vector<int64_t> deleted;
  ASSERT_OK(s->ListDeletedVaultIDs(ctx, u, &deleted));
  EXPECT_TRUE(deleted.empty());
  std::string content;
  EXPECT_NO_ROWS(s->GetBlob(ctx, "shared-hash", u, &content));
  int64_t bytes = -1;
  ASSERT_OK(s->UserBlobBytes(ctx, u, &bytes));
  EXPECT_EQ(bytes, 0);
  int64_t id = 0;
  EXPECT_NO_ROWS(s->GetRefreshTokenUser(ctx, "refresh-u", &id));
  EXPECT_NO_ROWS(s->GetMCPTokenUser(ctx, "mcp-token-u", &id));
  // Asks for the old vault ids directly. Finding the vault list empty would not prove that changes
  // and heads are gone, since these are stored by vault.
  for (int64_t v : {v1, v2}) {
    std::vector<Change> log;
    int64_t next = 0;
    ASSERT_OK(s->Pull(ctx, v, 0, 100, &log, &next));
    EXPECT_TRUE(log.empty());
    std::vector<Head> heads;
    ASSERT_OK(s->ListHeads(ctx, v, &heads));
    EXPECT_TRUE(heads.empty());
    std::vector<store::DeletedFile> trash;
    ASSERT_OK(s->DeletedFiles(ctx, v, u, &trash));
    EXPECT_TRUE(trash.empty());
  }
  {
    std::unique_ptr<Tx> tx;
    ASSERT_OK(s->BeginTx(ctx, &tx));
    bool exists = true;
    // The replay key must go too, or a push under that key would still count as already done.
    ASSERT_OK(tx->ChangeExists(ctx, u, "dev-u", "c1", &exists));
    EXPECT_FALSE(exists);
    ASSERT_OK(tx->ChangeExists(ctx, o, "dev-o", "c1", &exists));
    EXPECT_TRUE(exists);
    ASSERT_OK(tx->Rollback());
  }

  // The other user keeps everything.
  ASSERT_OK(s->GetBlob(ctx, "shared-hash", o, &content));
  EXPECT_EQ(content, "bytes-o");
  ASSERT_OK(s->GetRefreshTokenUser(ctx, "refresh-o", &id));
  EXPECT_EQ(id, o);
  ASSERT_OK(s->GetMCPTokenUser(ctx, "mcp-token-o", &id));
  EXPECT_EQ(id, o);
  ASSERT_OK(s->ListVaults(ctx, o, &vaults));
  EXPECT_EQ(vaults.size(), 1u);
  std::vector<Head> heads;
  ASSERT_OK(s->ListHeads(ctx, ov, &heads));
  EXPECT_EQ(heads.size(), 1u);

  // The address, the device id and the token digests are free again; ids
  // are never reused.
  int64_t again = NewUser("gone@example.com");
  // Above the highest id given out before, so old references to the deleted user can't point to
  // the new one. The same holds for v3 and ov below.
  EXPECT_GT(again, o);
  EXPECT_OK(s->CreateDevice(ctx, "dev-u", again));
  EXPECT_OK(s->CreateMCPToken(ctx, "mcp-token-u", again, "t"));
  int64_t v3 = NewVault(again);
  EXPECT_GT(v3, ov);

  EXPECT_OK(s->DeleteUser(ctx, 987654));  // unknown: nothing, no error
}

// ---- cancellation ----

TEST_P(StoreContract, CancelledContextFails) {
  // A separate context, cancelled before use; ctx stays usable for the fixtures and the checks.
  Ctx gone;
  gone.Cancel();
  int64_t id = 0;
  EXPECT_DB_ERROR(s->CreateUser(gone, "x@example.com", "h", &id));
  int64_t u = NewUser("u@example.com");
  int64_t v = NewVault(u);
  store::User user;
  EXPECT_DB_ERROR(s->GetUserByEmail(gone, "u@example.com", &user));
  std::vector<store::User> users;
  ASSERT_OK(s->ListUsers(ctx, &users));
  EXPECT_EQ(users.size(), 1u);

  // A transaction whose context goes away can no longer commit; the caller's
  // Rollback still ends it.
  Ctx request;
  std::unique_ptr<Tx> tx;
  ASSERT_OK(s->BeginTx(request, &tx));
  ASSERT_OK(tx->UpsertHead(request, Head{v, "n.md", 1, "h", false}));
  request.Cancel();
  Change c{0, v, "dev", "c1", "n.md", "upsert", "h", 1, 0, {}};
  EXPECT_DB_ERROR(tx->AppendChange(request, &c));
  // Commit takes no context of its own, so the transaction itself has to know that it can no
  // longer succeed. Reporting ok here would tell the caller that lost writes were saved.
  EXPECT_DB_ERROR(tx->Commit());
  EXPECT_OK(tx->Rollback());

  // Begun with a context that is already gone: it never takes effect.
  std::unique_ptr<Tx> late;
  // Back-ends may differ in when they notice: either BeginTx refuses, or the transaction opens and
  // Commit fails. The upsert's result is ignored because it may go either way; what counts is that
  // nothing is stored.
  if (s->BeginTx(gone, &late).ok()) {
    (void)late->UpsertHead(gone, Head{v, "n.md", 1, "h", false});
    EXPECT_DB_ERROR(late->Commit());
    EXPECT_OK(late->Rollback());
  }

  std::vector<Head> heads;
  ASSERT_OK(s->ListHeads(ctx, v, &heads));
  EXPECT_TRUE(heads.empty());
  // Beginning again with a live context shows that the cancelled transactions left the store
  // usable, and version 0 that neither of them wrote the head.
  ASSERT_OK(s->BeginTx(ctx, &tx));
  int64_t ver = -1;
  std::optional<std::string> hash;
  ASSERT_OK(tx->CurrentVersion(ctx, v, "n.md", &ver, &hash));
  EXPECT_EQ(ver, 0);
  ASSERT_OK(tx->Rollback());
}

}  // namespace pelnik::testsupport
