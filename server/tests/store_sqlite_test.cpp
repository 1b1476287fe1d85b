// The SQLite store: the shared contract, plus what only this back-end does
// (schema migration, its single writer, its read connections).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "store/sqlite.h"
#include "support/store_contract.h"
#include "support/tempdir.h"

namespace pelnik::testsupport {
namespace {

using store::Change;
using store::Head;
using store::SQLiteStore;
using store::Tx;

// The directory is made on first use and lives until the process ends. The two factories below are
// plain functions with no fixture to hold one, so the file stores they make share it.
TempDir& SharedDir() {
  static TempDir dir;
  return dir;
}

// Failures are recorded with EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value. Null comes back when connecting gave no store, which callers must check
// for; a store whose migration failed is still returned, with the test already marked as failed.
std::unique_ptr<SQLiteStore> OpenMigrated(const std::string& path) {
  std::unique_ptr<SQLiteStore> s;
  Err e = store::ConnectSQLite(Ctx::Background(), path, &s);
  EXPECT_TRUE(e.ok()) << e.message();
  if (!s) return nullptr;
  e = s->Migrate(Ctx::Background());
  EXPECT_TRUE(e.ok()) << e.message();
  return s;
}

std::unique_ptr<store::Store> NewFileStore() {
  // Numbers the files contract-0.db, contract-1.db and so on, so no contract test finds rows left
  // by an earlier one in the shared directory.
  static std::atomic<int> n{0};
  return OpenMigrated(SharedDir().File("contract-" + std::to_string(n++) + ".db"));
}

// SQLite's special name for a database without a file, so this factory needs neither the directory
// nor the counter.
std::unique_ptr<store::Store> NewMemoryStore() { return OpenMigrated(":memory:"); }

}  // namespace

// Runs each test of the contract suite once per factory, so file and in-memory databases are held
// to the same behaviour.
INSTANTIATE_TEST_SUITE_P(SQLite, StoreContract,
                         ::testing::Values(StoreFactory{"file", NewFileStore},
                                           StoreFactory{"memory", NewMemoryStore}),
                         StoreFactoryName);

namespace {

// Evaluates the expression once and leaves the enclosing function on failure, so it fits only in
// functions and lambdas that return void. The trailing underscore in e_ matters: with a plain e,
// ASSERT_OK(e) would initialise the variable from itself.
#define ASSERT_OK(expr)                                           \
  do {                                                            \
    ::pelnik::Err e_ = (expr);                                    \
    ASSERT_TRUE(e_.ok()) << #expr << " failed: " << e_.message(); \
  } while (0)

// A plain connection to the file, next to the store's own.
class Raw {
 public:
  explicit Raw(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    // Wait up to 5 seconds for a lock held by the store's connections instead of failing at once
    // with SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 5000);
  }
  // sqlite3_close refuses to close while statements are unfinalised, so Column must finalise its
  // own before it returns.
  ~Raw() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* msg = nullptr;
    // sqlite3_exec runs all statements in the string in turn and stops at the first that fails. A
    // failed ASSERT here leaves only Exec: the calling test is marked as failed but goes on.
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK)
        << sql << ": " << (msg ? msg : "");
    sqlite3_free(msg);
  }
  // The first column of every row, as text.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db_);
    // If preparing failed, st is still null: the loop is skipped, the caller gets an empty list,
    // and sqlite3_finalize accepts the null.
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      // SQL NULL arrives as a null pointer and is turned into the word NULL, so the result cannot
      // tell it from that same stored text. Other values end at their first zero byte.
      out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// gtest builds a new fixture object for each test, so every test starts with an empty directory
// and may reuse the default file name. The directory is a member, so it outlives the stores and
// raw connections that test bodies declare as locals.
class SQLiteStoreTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name = "pelnik.db") { return dir_.File(name); }
  TempDir dir_;
  Ctx ctx;
};

int CountColumns(Raw& raw, const std::string& table, const std::string& column) {
  int n = 0;
  for (const auto& name : raw.Column("SELECT name FROM pragma_table_info('" + table + "')"))
    n += name == column;
  return n;
}

// Migrate runs four times in all, twice at each of two starts. SQLite rejects adding a column that
// already exists, so a migration that did not look first would fail from the second run on.
TEST_F(SQLiteStoreTest, MigrateAddsDeletedAtToAnOldDatabaseOnce) {
  {
    // The block closes this connection before the store opens the file.
    Raw raw(Path());
    raw.Exec(
        "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT UNIQUE NOT NULL,"
        " password_hash TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT"
        " (strftime('%Y-%m-%dT%H:%M:%fZ','now')));"
        "CREATE TABLE vaults (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL"
        " REFERENCES users(id), name TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT"
        " (strftime('%Y-%m-%dT%H:%M:%fZ','now')));"
        "INSERT INTO users (email, password_hash) VALUES ('old@example.com', 'h');"
        "INSERT INTO vaults (user_id, name) VALUES (1, 'Old vault');");
  }
  // Start 0 upgrades the old file; start 1 opens the result as a restarted server would.
  for (int start = 0; start < 2; start++) {
    SCOPED_TRACE(start);
    auto s = OpenMigrated(Path());
    ASSERT_NE(s, nullptr);
    ASSERT_OK(s->Migrate(ctx));  // running it again changes nothing
    std::vector<store::Vault> vaults;
    // User 1 is the row inserted above: ids in a new AUTOINCREMENT table begin at 1, and the vault
    // row refers to that number directly.
    ASSERT_OK(s->ListVaults(ctx, 1, &vaults));
    ASSERT_EQ(vaults.size(), 1u);
    EXPECT_EQ(vaults[0].Name, "Old vault");
    // The time was written by the old table's default, and must still be readable after the
    // upgrade.
    EXPECT_TRUE(vaults[0].CreatedAt.set);
    s->Close();
    Raw raw(Path());
    EXPECT_EQ(CountColumns(raw, "vaults", "deleted_at"), 1);
  }
}

// A database from before change ids were scoped per user: client ids were
// unique per device across all users. Migrating keeps every entry with its
// id and the id sequence (also past a deleted last entry), gives each entry
// its vault's owner, and from then on the same device and id under another
// user is another change. A second start changes nothing.
TEST_F(SQLiteStoreTest, MigrateScopesChangeIDsPerUserKeepingTheLog) {
  {
    Raw raw(Path());
    // SQLite's ALTER TABLE cannot drop the UNIQUE (device_id, client_change_id) constraint, so the
    // log needs a new table. Ids, times, indexes and the id sequence could get lost on the way,
    // and the checks below look at each of them. Deleting entry 3 leaves the highest id at 2 while
    // the sequence stands at 3.
    raw.Exec(
        "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT UNIQUE NOT NULL,"
        " password_hash TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT"
        " (strftime('%Y-%m-%dT%H:%M:%fZ','now')));"
        "CREATE TABLE vaults (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL"
        " REFERENCES users(id), name TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT"
        " (strftime('%Y-%m-%dT%H:%M:%fZ','now')), deleted_at TEXT);"
        "CREATE TABLE changes (id INTEGER PRIMARY KEY AUTOINCREMENT, vault_id INTEGER NOT NULL,"
        " device_id TEXT NOT NULL, client_change_id TEXT NOT NULL, path TEXT NOT NULL,"
        " op TEXT NOT NULL CHECK (op IN ('upsert', 'delete')), blob_hash TEXT,"
        " version INTEGER NOT NULL, base_version INTEGER NOT NULL DEFAULT 0,"
        " created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),"
        " UNIQUE (device_id, client_change_id));"
        "CREATE INDEX idx_changes_vault ON changes (vault_id, id);"
        "CREATE TABLE refresh_tokens (token TEXT PRIMARY KEY, user_id INTEGER NOT NULL"
        " REFERENCES users(id), expires_at TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT"
        " (strftime('%Y-%m-%dT%H:%M:%fZ','now')));"
        "INSERT INTO users (email, password_hash) VALUES ('a@example.com', 'h'), ('b@example.com', 'h');"
        "INSERT INTO vaults (user_id, name) VALUES (1, 'a'), (2, 'b');"
        "INSERT INTO changes (vault_id, device_id, client_change_id, path, op, blob_hash, version,"
        " base_version, created_at) VALUES"
        " (1, 'dev', 'c1', 'x.md', 'upsert', 'h1', 1, 0, '2026-01-02T03:04:05.678Z'),"
        " (2, 'dev', 'c2', 'y.md', 'upsert', 'h2', 1, 0, '2026-01-02T03:04:06.000Z'),"
        " (1, 'dev', 'c3', 'z.md', 'upsert', 'h3', 1, 0, '2026-01-02T03:04:07.000Z');"
        "DELETE FROM changes WHERE id = 3;"
        "INSERT INTO refresh_tokens (token, user_id, expires_at) VALUES ('t', 1, '2999-01-01T00:00:00.000Z');");
  }
  for (int start = 0; start < 2; start++) {
    SCOPED_TRACE(start);
    auto s = OpenMigrated(Path());
    ASSERT_NE(s, nullptr);
    std::vector<Change> log;
    int64_t next = 0;
    // Reads vault 1 from the start of its log. Entry 3 was also in this vault but is deleted, so
    // entry 1 is what remains.
    ASSERT_OK(s->Pull(ctx, 1, 0, 100, &log, &next));
    ASSERT_GE(log.size(), 1u);
    EXPECT_EQ(log[0].ID, 1);
    EXPECT_EQ(log[0].ClientID, "c1");
    EXPECT_EQ(log[0].Path, "x.md");
    EXPECT_EQ(log[0].BlobHash, std::optional<std::string>("h1"));
    // The original time must be carried over; a column default applied during the copy would put
    // the time of the migration here.
    EXPECT_EQ(FormatMillis(log[0].CreatedAt), "2026-01-02T03:04:05.678Z");
    std::unique_ptr<Tx> tx;
    ASSERT_OK(s->BeginTx(ctx, &tx));
    bool exists = false;
    ASSERT_OK(tx->ChangeExists(ctx, 1, "dev", "c1", &exists));
    EXPECT_TRUE(exists);
    ASSERT_OK(tx->ChangeExists(ctx, 2, "dev", "c2", &exists));
    EXPECT_TRUE(exists);
    // This lookup must come before the append below. At start 0 only user 1 has c1, so the answer
    // is false; at start 1 it finds the entry that start 0 committed for user 2.
    ASSERT_OK(tx->ChangeExists(ctx, 2, "dev", "c1", &exists));
    EXPECT_EQ(exists, start == 1);  // added below at the first start
    if (start == 0) {
      // User b's device reuses user a's id: its own entry, numbered past
      // the deleted entry 3.
      Change c{0, 2, "dev", "c1", "w.md", "upsert", "h1", 1, 0, {}, 2};
      ASSERT_OK(tx->AppendChange(ctx, &c));
      // The sequence stood at 3, so the next id is 4. Numbering from the highest surviving id
      // would give 3 again, and a client that had already read up to 3 would miss the new entry.
      EXPECT_EQ(c.ID, 4);
    }
    // Ends the transaction at both starts, also at start 1 where it has only read, before the
    // store is closed.
    ASSERT_OK(tx->Commit());
    int64_t uid = 0;
    // A refresh token issued before the upgrade must still lead to its user although its table
    // gains columns.
    ASSERT_OK(s->GetRefreshTokenUser(ctx, "t", &uid));
    EXPECT_EQ(uid, 1);
    s->Close();
    Raw raw(Path());
    EXPECT_EQ(CountColumns(raw, "changes", "user_id"), 1);
    // Written as id:user. Entries 1 and 2 take the owners of vaults 1 and 2, and entry 4 carries
    // the user it was appended with. Start 1 appends nothing, so the same text holds for both
    // rounds.
    EXPECT_EQ(raw.Column("SELECT group_concat(x, ' ') FROM (SELECT id || ':' || user_id AS x FROM changes ORDER BY id)"),
              std::vector<std::string>{"1:1 2:2 4:2"});
    // The old file had only idx_changes_vault. It must still be there after the upgrade, and
    // idx_changes_path must have been added.
    EXPECT_EQ(raw.Column("SELECT count(*) FROM sqlite_master WHERE name IN"
                         " ('idx_changes_vault', 'idx_changes_path')"),
              std::vector<std::string>{"2"});
    for (const char* column : {"family", "parent", "used_at"})
      EXPECT_EQ(CountColumns(raw, "refresh_tokens", column), 1) << column;
  }
}

TEST_F(SQLiteStoreTest, FailingSchemaStatementReportsItsNumber) {
  {
    // An index named like the change table makes the sixth statement fail.
    Raw raw(Path());
    // Tables and indexes share one set of names in SQLite, so creating the table changes fails
    // while an index has that name, even with IF NOT EXISTS.
    raw.Exec("CREATE TABLE t (x); CREATE INDEX changes ON t (x);");
  }
  std::unique_ptr<SQLiteStore> s;
  ASSERT_OK(store::ConnectSQLite(ctx, Path(), &s));
  Err e = s->Migrate(ctx);
  ASSERT_FALSE(e.ok());
  // rfind with position 0 tests for a prefix. The 6 is the place of the change table's statement
  // in the schema, so putting another statement ahead of it changes this text.
  EXPECT_EQ(e.message().rfind("ddl 6: ", 0), 0u) << e.message();
  EXPECT_NE(e.message().find("changes"), std::string::npos) << e.message();
}

TEST_F(SQLiteStoreTest, ConnectErrors) {
  std::unique_ptr<SQLiteStore> s;
  // SQLite creates a missing database file but not a missing directory, so this open fails.
  Err e = store::ConnectSQLite(ctx, Path("no-such-dir") + "/pelnik.db", &s);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message().rfind("open sqlite: ", 0), 0u) << e.message();
  EXPECT_EQ(s, nullptr);

  // The temporary stream is destroyed at the end of this statement, so the bytes are on file
  // before the store connects. They lack SQLite's file header.
  std::ofstream(Path("junk.db")) << std::string(4096, 'x');
  e = store::ConnectSQLite(ctx, Path("junk.db"), &s);
  ASSERT_FALSE(e.ok());
  // SQLite may put off reading a file until its first use, so the bad header can show up in either
  // step; both prefixes are accepted.
  EXPECT_TRUE(e.message().rfind("open sqlite: ", 0) == 0 ||
              e.message().rfind("ping sqlite: ", 0) == 0)
      << e.message();
  EXPECT_NE(e.message().find("not a database"), std::string::npos) << e.message();
}

TEST_F(SQLiteStoreTest, FileUsesWriteAheadLog) {
  auto s = OpenMigrated(Path());
  ASSERT_NE(s, nullptr);
  Raw raw(Path());
  // Write-ahead logging is recorded in the database file itself, so a separate connection sees the
  // mode the store has set.
  EXPECT_EQ(raw.Column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST_F(SQLiteStoreTest, RefreshExpiriesAreStoredWithMilliseconds) {
  auto s = OpenMigrated(Path());
  ASSERT_NE(s, nullptr);
  int64_t u = 0;
  ASSERT_OK(s->CreateUser(ctx, "u@example.com", "h", &u));
  // 2100-01-01T00:00:00Z, with no fraction of its own.
  const Time whole = Time::FromNanos(4102444800LL * 1000000000);
  // The fraction has to be written even when it is zero. Times kept as text sort correctly only in
  // one form: 00:00:00Z would sort after 00:00:00.005Z, because Z is greater than the full stop.
  ASSERT_OK(s->CreateRefreshToken(ctx, "t", u, whole));
  Raw raw(Path());
  EXPECT_EQ(raw.Column("SELECT expires_at FROM refresh_tokens"),
            std::vector<std::string>{"2100-01-01T00:00:00.000Z"});
  // 4070908800 seconds is the start of 2099, and 5000000 nanoseconds are 5 milliseconds, which
  // must be padded to .005 and not written as .5. Retiring replaces the expiry of the same row, so
  // the query still gives one value.
  ASSERT_OK(s->RetireRefreshToken(ctx, "t", Time::FromNanos(4070908800LL * 1000000000 + 5000000)));
  EXPECT_EQ(raw.Column("SELECT expires_at FROM refresh_tokens"),
            std::vector<std::string>{"2099-01-01T00:00:00.005Z"});
  // The database's own times have the same form.
  auto created = raw.Column("SELECT created_at FROM refresh_tokens");
  ASSERT_EQ(created.size(), 1u);
  // The value depends on the clock, so only its length is compared: 24 characters, with three
  // digits of fraction.
  EXPECT_EQ(created[0].size(), std::string("2026-03-01T08:15:30.250Z").size()) << created[0];
}

TEST_F(SQLiteStoreTest, UnreadableStoredTimesAreZero) {
  auto s = OpenMigrated(Path());
  ASSERT_NE(s, nullptr);
  int64_t u = 0, v = 0;
  ASSERT_OK(s->CreateUser(ctx, "u@example.com", "h", &u));
  ASSERT_OK(s->CreateVault(ctx, u, "v", &v));
  ASSERT_OK(s->CreateMCPToken(ctx, "digest-1", u, "t"));
  Raw raw(Path());
  // Three kinds of bad text are planted: a word, an empty string and a date with month 13. None of
  // them may make the listing fail; the row must come back with its time unset.
  raw.Exec("UPDATE vaults SET created_at = 'yesterday'");
  raw.Exec("UPDATE mcp_tokens SET created_at = '', last_used_at = '2026-13-01T00:00:00Z'");

  std::vector<store::Vault> vaults;
  ASSERT_OK(s->ListVaults(ctx, u, &vaults));
  ASSERT_EQ(vaults.size(), 1u);
  EXPECT_FALSE(vaults[0].CreatedAt.set);
  std::vector<store::MCPToken> tokens;
  ASSERT_OK(s->ListMCPTokens(ctx, u, &tokens));
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_FALSE(tokens[0].CreatedAt.set);
  ASSERT_TRUE(tokens[0].LastUsedAt.has_value());  // present, but unreadable
  EXPECT_FALSE(tokens[0].LastUsedAt->set);
}

// The user gets a vault, blob, device, head and log entry first, so that the deletions before the
// failing one have rows to remove and a missing rollback would show.
TEST_F(SQLiteStoreTest, DeleteUserFailingMidwayLeavesEverything) {
  auto s = OpenMigrated(Path());
  ASSERT_NE(s, nullptr);
  int64_t u = 0, v = 0;
  ASSERT_OK(s->CreateUser(ctx, "u@example.com", "h", &u));
  ASSERT_OK(s->CreateVault(ctx, u, "v", &v));
  ASSERT_OK(s->PutBlob(ctx, "h1", u, "abc"));
  ASSERT_OK(s->CreateDevice(ctx, "dev", u));
  {
    std::unique_ptr<Tx> tx;
    ASSERT_OK(s->BeginTx(ctx, &tx));
    ASSERT_OK(tx->UpsertHead(ctx, Head{v, "a.md", 1, "h1", false}));
    Change c{0, v, "dev", "c1", "a.md", "upsert", "h1", 1, 0, {}};
    ASSERT_OK(tx->AppendChange(ctx, &c));
    ASSERT_OK(tx->Commit());
  }
  Raw raw(Path());
  // The fifth deletion (devices) fails.
  raw.Exec(
      "CREATE TRIGGER keep_devices BEFORE DELETE ON devices"
      " BEGIN SELECT RAISE(ABORT, 'devices are locked'); END");

  // The trigger is part of the file's schema, so it fires on the store's connection although raw
  // created it. RAISE(ABORT) undoes only the failing statement and leaves the transaction open;
  // the earlier deletions come back only if DeleteUser rolls back.
  Err e = s->DeleteUser(ctx, u);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.message().find("devices are locked"), std::string::npos) << e.message();

  std::vector<Change> log;
  int64_t next = 0;
  ASSERT_OK(s->Pull(ctx, v, 0, 10, &log, &next));
  EXPECT_EQ(log.size(), 1u);
  std::vector<Head> heads;
  ASSERT_OK(s->ListHeads(ctx, v, &heads));
  EXPECT_EQ(heads.size(), 1u);
  std::vector<store::Vault> vaults;
  ASSERT_OK(s->ListVaults(ctx, u, &vaults));
  EXPECT_EQ(vaults.size(), 1u);
  std::string content;
  ASSERT_OK(s->GetBlob(ctx, "h1", u, &content));
  store::User user;
  ASSERT_OK(s->GetUserByEmail(ctx, "u@example.com", &user));

  raw.Exec("DROP TRIGGER keep_devices");
  // With the trigger gone the same call succeeds, which also shows that the failed attempt did not
  // leave the writer blocked by an open transaction.
  ASSERT_OK(s->DeleteUser(ctx, u));
  EXPECT_TRUE(s->GetUserByEmail(ctx, "u@example.com", &user).Is(store::ErrNoRows));
}

// Two pushes of one path at once: the second transaction begins only after
// the first ends, and sees its head.
TEST_F(SQLiteStoreTest, TransactionsRunOneAfterAnother) {
  auto s = OpenMigrated(Path());
  ASSERT_NE(s, nullptr);
  int64_t u = 0, v = 0;
  ASSERT_OK(s->CreateUser(ctx, "u@example.com", "h", &u));
  ASSERT_OK(s->CreateVault(ctx, u, "v", &v));

  // Reads the path's current version into seen and writes the next one on top of it, as a head and
  // as a log entry. The device name doubles as the blob hash, so the final head tells who wrote
  // last.
  auto push = [&](Tx* tx, const char* device, int64_t* seen) {
    std::optional<std::string> hash;
    Err e = tx->CurrentVersion(ctx, v, "n.md", seen, &hash);
    if (e) return e;
    if ((e = tx->UpsertHead(ctx, Head{v, "n.md", *seen + 1, device, false}))) return e;
    Change c{0, v, device, "c1", "n.md", "upsert", std::string(device), *seen + 1, *seen, {}};
    return tx->AppendChange(ctx, &c);
  };

  std::unique_ptr<Tx> first;
  ASSERT_OK(s->BeginTx(ctx, &first));
  // Starts at -1 because 0 is a real answer: the version of a path that has no head yet.
  int64_t firstSaw = -1;
  ASSERT_OK(push(first.get(), "dev-1", &firstSaw));

  std::atomic<bool> secondBegan{false};
  int64_t secondSaw = -1;
  Err secondErr;
  // BeginTx is expected to block here until the first transaction ends. Errors are handed out
  // through secondErr, which the main thread reads only after join.
  std::thread second([&] {
    std::unique_ptr<Tx> tx;
    if ((secondErr = s->BeginTx(ctx, &tx))) return;
    secondBegan = true;
    if ((secondErr = push(tx.get(), "dev-2", &secondSaw))) return;
    secondErr = tx->Commit();
  });
  // Give a wrongly unserialised second push the chance to start (a window
  // that can only miss the fault on a slow machine, never invent it).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(secondBegan.load());
  ASSERT_OK(first->Commit());
  second.join();
  ASSERT_OK(secondErr);
  EXPECT_EQ(firstSaw, 0);
  EXPECT_EQ(secondSaw, 1);

  std::vector<Head> heads;
  ASSERT_OK(s->ListHeads(ctx, v, &heads));
  ASSERT_EQ(heads.size(), 1u);
  // The first push saw 0 and wrote 1; the second saw 1 and wrote 2. Had both seen 0, the head
  // would have stayed at 1.
  EXPECT_EQ(heads[0].Version, 2);
  EXPECT_EQ(heads[0].BlobHash, std::optional<std::string>("dev-2"));
}

// Many pushes of one path from many threads, with reads in between: every
// push sees the version the previous one wrote, so versions form 1..N.
TEST_F(SQLiteStoreTest, ConcurrentPushesOfOnePathNeverShareABaseVersion) {
  auto s = OpenMigrated(Path());
  ASSERT_NE(s, nullptr);
  int64_t u = 0, v = 0;
  ASSERT_OK(s->CreateUser(ctx, "u@example.com", "h", &u));
  ASSERT_OK(s->CreateVault(ctx, u, "v", &v));
  constexpr int kThreads = 8, kPushes = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPushes; i++) {
        std::unique_ptr<Tx> tx;
        int64_t ver = 0;
        std::optional<std::string> hash;
        std::string device = "dev-" + std::to_string(t);
        // Built before the transaction with versions 0, which are filled in once the current
        // version is known. Thread number and loop counter give 160 different pairs of device and
        // change id, so no push looks like a repeat.
        Change c{0, v, device, std::to_string(i), "n.md", "upsert", "h", 0, 0, {}};
        Err e = s->BeginTx(ctx, &tx);
        // Each step runs only if those before it succeeded, so e keeps the first error. The
        // threads count failures, and the main thread checks the count after joining them.
        if (!e) e = tx->CurrentVersion(ctx, v, "n.md", &ver, &hash);
        c.Version = ver + 1;
        c.BaseVer = ver;
        if (!e) e = tx->UpsertHead(ctx, Head{v, "n.md", ver + 1, "h", false});
        if (!e) e = tx->AppendChange(ctx, &c);
        if (!e) e = tx->Commit();
        std::vector<Head> heads;
        if (!e) e = s->ListHeads(ctx, v, &heads);
        if (e) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  std::vector<Change> log;
  int64_t next = 0;
  ASSERT_OK(s->Pull(ctx, v, 0, 1000, &log, &next));
  // 8 threads with 20 pushes each make 160 entries, well below the limit of 1000, so one Pull
  // returns the whole log.
  ASSERT_EQ(log.size(), static_cast<size_t>(kThreads * kPushes));
  for (size_t i = 0; i < log.size(); i++) {
    // The log comes in the order of its ids, so entry 0 must be version 1 on base 0 and entry 159
    // version 160 on base 159. Two pushes sharing a base would repeat a version.
    EXPECT_EQ(log[i].Version, static_cast<int64_t>(i + 1));
    EXPECT_EQ(log[i].BaseVer, static_cast<int64_t>(i));
  }
}

TEST_F(SQLiteStoreTest, ReadsSeeCommittedStateWhileATransactionIsOpen) {
  auto s = OpenMigrated(Path());
  ASSERT_NE(s, nullptr);
  int64_t u = 0, v = 0;
  ASSERT_OK(s->CreateUser(ctx, "u@example.com", "h", &u));
  ASSERT_OK(s->CreateVault(ctx, u, "v", &v));
  std::unique_ptr<Tx> tx;
  ASSERT_OK(s->BeginTx(ctx, &tx));
  ASSERT_OK(tx->UpsertHead(ctx, Head{v, "a.md", 1, "ha", false}));
  Change c{0, v, "dev", "c1", "a.md", "upsert", "ha", 1, 0, {}};
  ASSERT_OK(tx->AppendChange(ctx, &c));
  ASSERT_OK(tx->Commit());

  // The second transaction stays open, with b.md written but not committed, while the reader runs.
  ASSERT_OK(s->BeginTx(ctx, &tx));
  ASSERT_OK(tx->UpsertHead(ctx, Head{v, "b.md", 1, "hb", false}));
  Change d{0, v, "dev", "c2", "b.md", "upsert", "hb", 1, 0, {}};
  ASSERT_OK(tx->AppendChange(ctx, &d));

  // The reads run on their own thread because this one holds the open transaction. If they waited
  // for it on this thread, the test would hang instead of reporting the fault.
  auto reader = std::async(std::launch::async, [&] {
    std::vector<Head> heads;
    std::vector<Change> log;
    int64_t next = 0;
    bool owned = false;
    Err e = s->ListHeads(ctx, v, &heads);
    if (!e) e = s->Pull(ctx, v, 0, 100, &log, &next);
    if (!e) e = s->VaultOwnedBy(ctx, v, u, &owned);
    return std::make_tuple(e, heads.size(), log.size(), owned);
  });
  // The 120 seconds are only an upper limit; reads that do not block end the wait as soon as they
  // are done.
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(120)), std::future_status::ready)
      << "a read waited for the open transaction";
  auto [e, heads, changes, owned] = reader.get();
  ASSERT_OK(e);
  // One head and one entry are the committed a.md; a count of 2 would mean that the uncommitted
  // b.md was visible.
  EXPECT_EQ(heads, 1u);
  EXPECT_EQ(changes, 1u);
  EXPECT_TRUE(owned);

  ASSERT_OK(tx->Commit());
  std::vector<Head> after;
  ASSERT_OK(s->ListHeads(ctx, v, &after));
  EXPECT_EQ(after.size(), 2u);
}

// Ending a transaction twice releases the store mutex once: a later
// transaction stays exclusive.
TEST_F(SQLiteStoreTest, SecondRollbackAfterCommitReleasesNothing) {
  auto s = OpenMigrated(Path());
  ASSERT_NE(s, nullptr);
  std::unique_ptr<Tx> first, second;
  ASSERT_OK(s->BeginTx(ctx, &first));
  ASSERT_OK(first->Commit());
  ASSERT_OK(s->BeginTx(ctx, &second));
  // The first transaction has already ended, so both calls must succeed and do nothing. If either
  // released the mutex now held by the second transaction, the third could begin beside it.
  ASSERT_OK(first->Rollback());
  ASSERT_OK(first->Commit());

  std::atomic<bool> thirdBegan{false};
  std::thread third([&] {
    std::unique_ptr<Tx> tx;
    if (s->BeginTx(ctx, &tx).ok()) {
      thirdBegan = true;
      (void)tx->Rollback();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(thirdBegan.load());
  // This rollback is what lets the third thread in; without it the join below would wait for ever.
  ASSERT_OK(second->Rollback());
  third.join();
  EXPECT_TRUE(thirdBegan.load());
}

// Texts only SQLite keeps (bytes that are no UTF-8, a NUL) come back from the
// batch reads byte for byte, as from the single ones.
TEST_F(SQLiteStoreTest, BatchReadsKeepEveryByte) {
  auto s = OpenMigrated(Path());
  ASSERT_NE(s, nullptr);
  int64_t u = 0, v = 0;
  ASSERT_OK(s->CreateUser(ctx, "u@example.com", "h", &u));
  ASSERT_OK(s->CreateVault(ctx, u, "v", &v));
  // The length 3 is needed because a string built from the bare literal would stop at the zero
  // byte. cut is what such a shortened read would give.
  const std::string bad = "\xff\xfe", nul("a\0b", 3), cut = "a";
  std::unique_ptr<Tx> tx;
  ASSERT_OK(s->BeginTx(ctx, &tx));
  // Each text serves as path, blob hash and client change id at once, so one pair of writes covers
  // all three columns.
  for (const auto& t : {bad, nul}) {
    ASSERT_OK(tx->UpsertHead(ctx, Head{v, t, 3, t, false}));
    Change c{0, v, "dev", t, t, "upsert", t, 3, 2, {}};
    ASSERT_OK(tx->AppendChange(ctx, &c));
  }
  ASSERT_OK(tx->Commit());
  // The first list has no zero byte in it and the second does, so the bytes that are no UTF-8 are
  // looked up both with and without such a neighbour.
  for (const auto& keys : std::vector<std::vector<std::string>>{{bad, cut}, {bad, nul, cut}}) {
    ASSERT_OK(s->BeginTx(ctx, &tx));
    std::vector<bool> seen;
    std::vector<Head> heads;
    // The changes above leave out their last field, the user, and are therefore looked up under
    // user 0.
    ASSERT_OK(tx->ChangesExist(ctx, 0, "dev", keys, &seen));
    ASSERT_OK(tx->CurrentVersions(ctx, v, keys, &heads));
    ASSERT_OK(tx->Rollback());
    ASSERT_EQ(heads.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      const bool known = keys[i] != cut;  // "a" is where a NUL would cut "a\0b"
      EXPECT_EQ(seen[i], known) << i;
      // Answers stand in the order of the keys. An unknown path still takes its slot, with version
      // 0, so heads[i] belongs to keys[i].
      EXPECT_EQ(heads[i].Version, known ? 3 : 0) << i;
      if (known) {
        EXPECT_EQ(heads[i].BlobHash, std::optional<std::string>(keys[i])) << i;
      }
    }
  }
}

// Write jobs of many request threads run on one thread of the store, one at
// a time, each giving its own result to its caller; after Close they run on
// the caller and find the store closed.
TEST_F(SQLiteStoreTest, WriteJobsRunOnOneThread) {
  auto s = OpenMigrated(Path());
  ASSERT_NE(s, nullptr);
  std::mutex mu;
  std::set<std::thread::id> ran;
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        // Each job returns an error with its own text, such as job 3/7, as its result. A caller
        // that got another job's outcome would see the wrong numbers and raise the count.
        Err e = s->GroupWrite(ctx, [&](Tx&) -> Err {
          int now = ++inside;
          most = std::max(most.load(), now);
          {
            std::lock_guard<std::mutex> l(mu);
            ran.insert(std::this_thread::get_id());
          }
          --inside;
          return Err("job " + std::to_string(i) + "/" + std::to_string(k));
        });
        if (e.message() != "job " + std::to_string(i) + "/" + std::to_string(k)) wrong++;
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // One thread id for 160 jobs from eight callers means that the jobs did not run on the threads
  // that asked for them.
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(ran.count(std::this_thread::get_id()), 0u);

  s->Close();
  std::thread::id where;
  bool called = false;
  Err e = s->GroupWrite(ctx, [&](Tx&) -> Err {
    called = true;
    where = std::this_thread::get_id();
    return Err();
  });
  EXPECT_FALSE(called);  // no transaction on a closed store
  EXPECT_FALSE(e.ok());
  (void)where;
}

// Writes that arrive while the writer is busy share one transaction and one
// commit, and each keeps its own outcome: a member that fails (or whose
// client has gone) leaves nothing behind, its neighbours are committed, and
// only a successful member is told so.
TEST_F(SQLiteStoreTest, GroupCommitSharesOneCommitAndKeepsOutcomesApart) {
  auto s = OpenMigrated(Path());
  ASSERT_NE(s, nullptr);
  int64_t u = 0, v = 0;
  ASSERT_OK(s->CreateUser(ctx, "g@example.com", "h", &u));
  ASSERT_OK(s->CreateVault(ctx, u, "v", &v));
  // Writes a head, a log entry and a blob under one name, so a member that was only partly undone
  // would leave a trace to find.
  auto write = [&](Tx& tx, const std::string& name) -> Err {
    if (Err e = tx.UpsertHead(ctx, Head{v, name + ".md", 1, "h", false})) return e;
    Change c{0, v, "dev", name, name + ".md", "upsert", "h", 1, 0, {}, u};
    if (Err e = tx.AppendChange(ctx, &c)) return e;
    return tx.PutBlob(ctx, "blob-" + name, u, "bytes of " + name);
  };

  // The first write holds the writer until the others have queued up.
  std::atomic<bool> running{false}, release{false};
  // Commits are counted from here, so any made during the set-up do not matter.
  const uint64_t commitsBefore = s->GroupCommits();
  std::thread first([&] {
    Err e = s->GroupWrite(ctx, [&](Tx& tx) -> Err {
      running = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return write(tx, "first");
    });
    EXPECT_TRUE(e.ok()) << e.message();
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!running && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(running);
  constexpr int kMembers = 24;
  // Each member has its own context, so cancelling one leaves its neighbours alone. The vectors
  // have their full size before the threads start, and each thread writes only its own slot of
  // results.
  std::vector<Ctx> ctxs(kMembers);
  std::vector<Err> results(kMembers);
  std::vector<std::thread> members;
  // Every third member fails after writing; every seventh loses its client.
  auto fails = [](int i) { return i % 3 == 1; };
  // Of 0 to 23, the members 1, 4, 7, 10, 13, 16, 19 and 22 fail, and 5, 12 and 19 lose their
  // client.
  auto gone = [](int i) { return i % 7 == 5; };
  for (int i = 0; i < kMembers; ++i)
    members.emplace_back([&, i] {
      results[i] = s->GroupWrite(ctxs[i], [&, i](Tx& tx) -> Err {
        if (Err e = write(tx, "m" + std::to_string(i))) return e;
        // The client goes only after the writes have succeeded, so there is something to undo.
        // Member 5 returns success from its job and must still be told that its context was
        // cancelled.
        if (gone(i)) ctxs[i].Cancel();
        return fails(i) ? Err("member " + std::to_string(i) + " failed") : Err();
      });
    });
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Release must wait until all 24 are queued. A member arriving later could fall into a further
  // group, and the count of two commits would no longer hold.
  while (s->PendingWrites() < static_cast<size_t>(kMembers) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(s->PendingWrites(), static_cast<size_t>(kMembers));
  release = true;
  first.join();
  for (auto& t : members) t.join();
  // The first write's group, then one group for all the others.
  EXPECT_EQ(s->GroupCommits() - commitsBefore, 2u);

  std::vector<Change> log;
  int64_t next = 0;
  ASSERT_OK(s->Pull(ctx, v, 0, 1000, &log, &next));
  std::set<std::string> logged;
  for (const auto& c : log) logged.insert(c.ClientID);
  EXPECT_EQ(logged.count("first"), 1u);
  for (int i = 0; i < kMembers; ++i) {
    const std::string name = "m" + std::to_string(i);
    const bool kept = !fails(i) && !gone(i);
    EXPECT_EQ(results[i].ok(), kept) << name << ": " << results[i].message();
    // Member 19 both fails and loses its client; which of the two messages it gets is left open,
    // so only its failure is checked.
    if (fails(i) && !gone(i)) {
      EXPECT_EQ(results[i].message(), "member " + std::to_string(i) + " failed");
    }
    if (gone(i) && !fails(i)) {
      EXPECT_EQ(results[i].message(), "context canceled") << name;
    }
    EXPECT_EQ(logged.count(name), kept ? 1u : 0u) << name;
    std::string blob;
    Err g = s->GetBlob(ctx, "blob-" + name, u, &blob);
    EXPECT_EQ(g.ok(), kept) << name;
    if (kept) {
      EXPECT_EQ(blob, "bytes of " + name);
    }
  }
  // 1 + 24 - 8 - 3 + 1 gives 15 entries: the first write and 14 kept members.
  EXPECT_EQ(log.size(), 1u + kMembers - 8 - 3 + 1);  // 8 failed, 3 gone, one both (i = 19)
}

TEST_F(SQLiteStoreTest, CancelledContexts) {
  auto s = OpenMigrated(Path());
  ASSERT_NE(s, nullptr);
  int64_t u = 0, v = 0;
  ASSERT_OK(s->CreateUser(ctx, "u@example.com", "h", &u));
  ASSERT_OK(s->CreateVault(ctx, u, "v", &v));
  Ctx gone;
  gone.Cancel();

  std::vector<store::Vault> vaults;
  Err e = s->ListVaults(gone, u, &vaults);
  EXPECT_EQ(e.message(), "context canceled");
  std::unique_ptr<Tx> tx;
  e = s->BeginTx(gone, &tx);
  EXPECT_EQ(e.message(), "context canceled");

  // A statement with a cancelled context fails; the transaction, begun with a
  // live one, goes on.
  ASSERT_OK(s->BeginTx(ctx, &tx));
  // a.md must not be stored, yet the transaction has to stay usable for the b.md write that
  // follows.
  e = tx->UpsertHead(gone, Head{v, "a.md", 1, "h", false});
  EXPECT_EQ(e.message(), "context canceled");
  ASSERT_OK(tx->UpsertHead(ctx, Head{v, "b.md", 1, "h", false}));
  ASSERT_OK(tx->Commit());

  // The transaction's own context going away ends it: no statement runs and
  // the commit fails.
  Ctx request;
  ASSERT_OK(s->BeginTx(request, &tx));
  ASSERT_OK(tx->UpsertHead(request, Head{v, "c.md", 1, "h", false}));
  request.Cancel();
  // The context passed here is live; the call fails because the one given to BeginTx is cancelled.
  e = tx->UpsertHead(ctx, Head{v, "d.md", 1, "h", false});
  EXPECT_EQ(e.message(), "context canceled");
  e = tx->Commit();
  EXPECT_EQ(e.message(), "context canceled");
  // Rolling back after the failed commit must report success, as callers may do it on every error
  // path.
  ASSERT_OK(tx->Rollback());

  std::vector<Head> heads;
  ASSERT_OK(s->ListHeads(ctx, v, &heads));
  // Of the four paths tried, a.md and d.md were refused and c.md was lost with its transaction, so
  // only b.md remains.
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].Path, "b.md");
}

}  // namespace
}  // namespace pelnik::testsupport
