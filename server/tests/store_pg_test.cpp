// The PostgreSQL store: the shared contract, plus what only this back-end
// does (schema steps on existing databases, advisory locking of pushes, its
// connection pool). Needs the private test server of
// scripts/pg-test-server.sh (PELNIK_TEST_PG_URL); skipped without it.
#include <gtest/gtest.h>

#include <pqxx/pqxx>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/pg.h"
#include "sync/engine.h"
#include "support/http_client.h"
#include "support/pg_testdb.h"
#include "support/store_contract.h"

namespace pelnik::testsupport {
namespace {

using store::Change;
using store::Head;
using store::Tx;

constexpr const char* kNoServer =
    "PELNIK_TEST_PG_URL is not set: no PostgreSQL test server (scripts/pg-test-server.sh "
    "start <envfile> starts one)";

#define ASSERT_OK(expr)                                           \
  do {                                                            \
    ::pelnik::Err e_ = (expr);                                    \
    ASSERT_TRUE(e_.ok()) << #expr << " failed: " << e_.message(); \
  } while (0)

std::unique_ptr<store::Store> Connect(const std::string& conn, bool migrate = true) {
  std::unique_ptr<store::Store> s;
  Err e = store::ConnectPG(Ctx::Background(), conn, &s);
  EXPECT_TRUE(e.ok()) << e.message();
  if (!s) return nullptr;
  if (migrate) {
    e = s->Migrate(Ctx::Background());
    EXPECT_TRUE(e.ok()) << e.message();
  }
  return s;
}

void SkipWithoutServer() { GTEST_SKIP() << kNoServer; }

std::unique_ptr<store::Store> NewPGStore() {
  if (TestPGURL().empty()) {
    SkipWithoutServer();
    return nullptr;
  }
  std::string conn, err;
  if (!CreateTestDatabase(&conn, &err)) {
    ADD_FAILURE() << "create database: " << err;
    return nullptr;
  }
  return Connect(conn);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(PostgreSQL, StoreContract,
                         ::testing::Values(StoreFactory{"pg", NewPGStore}), StoreFactoryName);

namespace {

class PGStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TestPGURL().empty()) GTEST_SKIP() << kNoServer;
    std::string err;
    ASSERT_TRUE(CreateTestDatabase(&conn_, &err)) << err;
  }

  // A plain connection to the test database, next to the store's own.
  std::unique_ptr<pqxx::connection> Raw() { return std::make_unique<pqxx::connection>(conn_); }
  void Exec(const std::string& sql) {
    auto c = Raw();
    pqxx::nontransaction t(*c);
    t.exec(sql);
  }
  std::vector<std::string> Column(const std::string& sql) {
    auto c = Raw();
    pqxx::nontransaction t(*c);
    std::vector<std::string> out;
    for (const auto& row : t.exec(sql)) out.push_back(row[0].is_null() ? "NULL" : row[0].c_str());
    return out;
  }
  // Waits until `n` sessions of this database wait for a lock; false when
  // that never happens.
  bool WaitForLockWaiters(int n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = Column(
          "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
          " AND wait_event_type = 'Lock'");
      if (!got.empty() && std::stoi(got[0]) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Ends every session of the store on this database.
  // Ends every other session of the test database and waits until each
  // backend is gone, so its connection reads as closed on our side.
  int TerminateOthers() {
    auto got = Column(
        "SELECT count(pg_terminate_backend(pid, 10000)) FROM pg_stat_activity"
        " WHERE datname = current_database() AND pid <> pg_backend_pid()");
    return got.empty() ? 0 : std::stoi(got[0]);
  }

  std::unique_ptr<store::Store> Store(bool migrate = true) { return Connect(conn_, migrate); }

  int64_t NewUser(store::Store* s, const std::string& email) {
    int64_t id = 0;
    Err e = s->CreateUser(ctx, email, "h", &id);
    EXPECT_TRUE(e.ok()) << e.message();
    return id;
  }
  int64_t NewVault(store::Store* s, int64_t user) {
    int64_t id = 0;
    Err e = s->CreateVault(ctx, user, "v", &id);
    EXPECT_TRUE(e.ok()) << e.message();
    return id;
  }

  std::string conn_;
  Ctx ctx;
};

// The head of one path as a push sees it: read, then write the next version
// when the base matches. Gives the version read.
Err PushOne(Tx* tx, const Ctx& ctx, int64_t vault, const std::string& path,
            const std::string& device, const std::string& client, int64_t base,
            int64_t* seen, bool* conflict) {
  std::optional<std::string> hash;
  if (Err e = tx->CurrentVersion(ctx, vault, path, seen, &hash)) return e;
  *conflict = *seen != base;
  if (*conflict) return Err();
  if (Err e = tx->UpsertHead(ctx, Head{vault, path, base + 1, "h-" + device, false})) return e;
  Change c{0, vault, device, client, path, "upsert", "h-" + device, base + 1, base, {}};
  return tx->AppendChange(ctx, &c);
}

TEST_F(PGStoreTest, DeletedAtColumnIsAddedOnlyWhenMissing) {
  for (bool withColumn : {false, true}) {
    SCOPED_TRACE(withColumn ? "vaults has deleted_at" : "vaults lacks deleted_at");
    std::string conn, err;
    ASSERT_TRUE(CreateTestDatabase(&conn, &err)) << err;
    {
      pqxx::connection c(conn);
      pqxx::nontransaction t(c);
      t.exec(
          "CREATE TABLE users (id BIGSERIAL PRIMARY KEY, email TEXT UNIQUE NOT NULL,"
          " password_hash TEXT NOT NULL, created_at TIMESTAMPTZ NOT NULL DEFAULT now());"
          "CREATE TABLE vaults (id BIGSERIAL PRIMARY KEY, user_id BIGINT NOT NULL"
          " REFERENCES users(id), name TEXT NOT NULL,"
          " created_at TIMESTAMPTZ NOT NULL DEFAULT now());"
          "INSERT INTO users (email, password_hash) VALUES ('old@example.com', 'h');"
          "INSERT INTO vaults (user_id, name) VALUES (1, 'Old vault');"
          "INSERT INTO vaults (user_id, name) VALUES (1, 'Gone vault');");
      if (withColumn) {
        t.exec("ALTER TABLE vaults ADD COLUMN deleted_at TIMESTAMPTZ;"
               "UPDATE vaults SET deleted_at = now() WHERE name = 'Gone vault'");
      }
    }
    for (int start = 0; start < 2; start++) {
      auto s = Connect(conn);
      ASSERT_NE(s, nullptr);
      std::vector<store::Vault> vaults;
      ASSERT_OK(s->ListVaults(ctx, 1, &vaults));
      ASSERT_EQ(vaults.size(), withColumn ? 1u : 2u);
      EXPECT_EQ(vaults[0].Name, "Old vault");
      EXPECT_TRUE(vaults[0].CreatedAt.set);
      std::vector<int64_t> deleted;
      ASSERT_OK(s->ListDeletedVaultIDs(ctx, 1, &deleted));
      EXPECT_EQ(deleted.size(), withColumn ? 1u : 0u);
      s->Close();
    }
    pqxx::connection c(conn);
    pqxx::nontransaction t(c);
    auto r = t.exec(
        "SELECT data_type FROM information_schema.columns"
        " WHERE table_name = 'vaults' AND column_name = 'deleted_at'");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][0].as<std::string>(), "timestamp with time zone");
  }
}

// A database from before change ids were scoped per user (unique per device
// across all users): migrating keeps every entry with its id, gives each its
// vault's owner, and from then on the same device and id under another user
// is another change. A second start changes nothing.
TEST_F(PGStoreTest, MigrateScopesChangeIDsPerUserKeepingTheLog) {
  {
    auto c = Raw();
    pqxx::nontransaction t(*c);
    t.exec(
        "CREATE TABLE users (id BIGSERIAL PRIMARY KEY, email TEXT UNIQUE NOT NULL,"
        " password_hash TEXT NOT NULL, created_at TIMESTAMPTZ NOT NULL DEFAULT now());"
        "CREATE TABLE vaults (id BIGSERIAL PRIMARY KEY, user_id BIGINT NOT NULL"
        " REFERENCES users(id), name TEXT NOT NULL, created_at TIMESTAMPTZ NOT NULL DEFAULT now(),"
        " deleted_at TIMESTAMPTZ);"
        "CREATE TABLE changes (id BIGSERIAL PRIMARY KEY, vault_id BIGINT NOT NULL,"
        " device_id TEXT NOT NULL, client_change_id TEXT NOT NULL, path TEXT NOT NULL,"
        " op TEXT NOT NULL CHECK (op IN ('upsert', 'delete')), blob_hash TEXT,"
        " version BIGINT NOT NULL, base_version BIGINT NOT NULL DEFAULT 0,"
        " created_at TIMESTAMPTZ NOT NULL DEFAULT now(), UNIQUE (device_id, client_change_id));"
        "CREATE TABLE refresh_tokens (token TEXT PRIMARY KEY, user_id BIGINT NOT NULL"
        " REFERENCES users(id), expires_at TIMESTAMPTZ NOT NULL,"
        " created_at TIMESTAMPTZ NOT NULL DEFAULT now());"
        "INSERT INTO users (email, password_hash) VALUES ('a@example.com', 'h'), ('b@example.com', 'h');"
        "INSERT INTO vaults (user_id, name) VALUES (1, 'a'), (2, 'b');"
        "INSERT INTO changes (vault_id, device_id, client_change_id, path, op, blob_hash, version)"
        " VALUES (1, 'dev', 'c1', 'x.md', 'upsert', 'h1', 1), (2, 'dev', 'c2', 'y.md', 'upsert', 'h2', 1),"
        " (1, 'dev', 'c3', 'z.md', 'upsert', 'h3', 1);"
        "DELETE FROM changes WHERE id = 3;"
        "INSERT INTO refresh_tokens (token, user_id, expires_at) VALUES ('t', 1, now() + interval '1 day');");
  }
  for (int start = 0; start < 2; start++) {
    SCOPED_TRACE(start);
    auto s = Connect(conn_);
    ASSERT_NE(s, nullptr);
    std::unique_ptr<store::Tx> tx;
    ASSERT_OK(s->BeginTx(ctx, &tx));
    bool exists = false;
    ASSERT_OK(tx->ChangeExists(ctx, 1, "dev", "c1", &exists));
    EXPECT_TRUE(exists);
    ASSERT_OK(tx->ChangeExists(ctx, 2, "dev", "c2", &exists));
    EXPECT_TRUE(exists);
    ASSERT_OK(tx->ChangeExists(ctx, 2, "dev", "c1", &exists));
    EXPECT_EQ(exists, start == 1);  // added below at the first start
    if (start == 0) {
      store::Change c{0, 2, "dev", "c1", "w.md", "upsert", "h1", 1, 0, {}, 2};
      ASSERT_OK(tx->AppendChange(ctx, &c));
      EXPECT_EQ(c.ID, 4);
    }
    ASSERT_OK(tx->Commit());
    int64_t uid = 0;
    ASSERT_OK(s->GetRefreshTokenUser(ctx, "t", &uid));
    EXPECT_EQ(uid, 1);
    s->Close();
    EXPECT_EQ(Column("SELECT string_agg(id || ':' || user_id, ' ' ORDER BY id) FROM changes"),
              std::vector<std::string>{"1:1 2:2 4:2"});
    EXPECT_EQ(Column("SELECT count(*) FROM information_schema.columns WHERE table_name = 'refresh_tokens'"
                     " AND column_name IN ('family', 'parent', 'used_at')"),
              std::vector<std::string>{"3"});
  }
}

// Two servers starting at once on one new database both migrate it.
TEST_F(PGStoreTest, ConcurrentMigrationsBothSucceed) {
  auto a = Store(false);
  auto b = Store(false);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  auto other = std::async(std::launch::async, [&] { return b->Migrate(ctx); });
  Err e = a->Migrate(ctx);
  ASSERT_OK(e);
  ASSERT_OK(other.get());
  EXPECT_EQ(Column("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"),
            std::vector<std::string>{"8"});
}

TEST_F(PGStoreTest, FailingSchemaStatementReportsItsNumber) {
  // A type named like the change table makes the seventh statement fail.
  Exec("CREATE TYPE changes AS ENUM ('x')");
  auto s = Store(false);
  ASSERT_NE(s, nullptr);
  Err e = s->Migrate(ctx);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message().rfind("ddl 7: ", 0), 0u) << e.message();
  EXPECT_NE(e.message().find("changes"), std::string::npos) << e.message();
  // The first six ran.
  EXPECT_EQ(Column("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"),
            std::vector<std::string>{"5"});
}

TEST_F(PGStoreTest, DuplicateEmailIsErrEmailExistsOtherDuplicatesAreNot) {
  auto s = Store();
  ASSERT_NE(s, nullptr);
  int64_t u = NewUser(s.get(), "a@example.com");
  int64_t id = -1;
  Err e = s->CreateUser(ctx, "a@example.com", "h2", &id);
  EXPECT_TRUE(e.Is(store::ErrEmailExists)) << e.message();
  EXPECT_EQ(id, -1);

  // Other unique violations (SQLSTATE 23505 as well) are no e-mail clash.
  ASSERT_OK(s->CreateDevice(ctx, "dev", u));
  e = s->CreateDevice(ctx, "dev", u);
  ASSERT_FALSE(e.ok());
  EXPECT_FALSE(e.Is(store::ErrEmailExists)) << e.message();
  EXPECT_NE(e.message().find("23505"), std::string::npos) << e.message();
  ASSERT_OK(s->CreateMCPToken(ctx, "digest", u, "t"));
  e = s->CreateMCPToken(ctx, "digest", u, "t");
  ASSERT_FALSE(e.ok());
  EXPECT_FALSE(e.Is(store::ErrEmailExists)) << e.message();
}

TEST_F(PGStoreTest, TextWithNulBytesIsRefusedNotCut) {
  auto s = Store();
  ASSERT_NE(s, nullptr);
  int64_t id = 0;
  const std::string email("a@example.com\0evil", 18);
  Err e = s->CreateUser(ctx, email, "h", &id);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.message().find("0x00"), std::string::npos) << e.message();
  std::vector<store::User> users;
  ASSERT_OK(s->ListUsers(ctx, &users));
  EXPECT_TRUE(users.empty());

  int64_t u = NewUser(s.get(), "u@example.com");
  int64_t v = NewVault(s.get(), u);
  std::unique_ptr<Tx> tx;
  ASSERT_OK(s->BeginTx(ctx, &tx));
  EXPECT_FALSE(tx->UpsertHead(ctx, Head{v, std::string("a\0b.md", 6), 1, "h", false}).ok());
  EXPECT_FALSE(tx->Commit().ok());
  std::vector<Head> heads;
  ASSERT_OK(s->ListHeads(ctx, v, &heads));
  EXPECT_TRUE(heads.empty());
}

TEST_F(PGStoreTest, ConnectErrorsArePrefixed) {
  struct Case {
    std::string conn;
    const char* prefix;
  };
  std::string refused = "postgresql://postgres@127.0.0.1:" +
                        std::to_string(pelnik::testing::FreePort()) + "/pelnik_test";
  std::string wrongPassword;
  {
    std::string err;
    ASSERT_TRUE(WithDatabase(conn_ + " password=wrong-password", "pelnik_test", &wrongPassword,
                             &err))
        << err;
  }
  Case cases[] = {
      {"this is not a connection string", "parse db url: "},
      {"host=localhost nosuchoption=1", "parse db url: "},
      {"postgresql://[::1/db", "parse db url: "},
      {"postgresql://postgres@127.0.0.1:5432/db?bogus=1", "parse db url: "},
      {refused, "ping db: "},
      {"host=127.0.0.1 port=" + std::to_string(pelnik::testing::FreePort()) + " dbname=x",
       "ping db: "},
      {wrongPassword, "ping db: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conn);
    std::unique_ptr<store::Store> s;
    Err e = store::ConnectPG(ctx, c.conn, &s);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.message().rfind(c.prefix, 0), 0u) << e.message();
    EXPECT_GT(e.message().size(), std::string(c.prefix).size());
    EXPECT_EQ(e.message().find('\n'), std::string::npos) << e.message();
    EXPECT_EQ(s, nullptr);
  }
  std::unique_ptr<store::Store> s;
  ASSERT_OK(store::ConnectPG(ctx, conn_, &s));
}

// Both forms of connection string work, with values that need quoting.
TEST_F(PGStoreTest, ConnectionStringForms) {
  const std::string role = "pelnik_q_" + std::to_string(::getpid());
  const std::string password = "a 'quoted' \\ pass=word";
  Exec("CREATE ROLE " + role + " LOGIN PASSWORD " + Raw()->quote(password));
  std::string db = Column("SELECT current_database()")[0];
  Exec("GRANT ALL ON DATABASE " + db + " TO " + role);
  Exec("GRANT ALL ON SCHEMA public TO " + role);

  std::string keyValue, err;
  ASSERT_TRUE(WithDatabase(conn_ + " user=" + role + " password='a \\'quoted\\' \\\\ pass=word'", db,
                           &keyValue, &err))
      << err;
  std::string host = Column("SELECT host(inet_server_addr())")[0];
  std::string port = Column("SELECT current_setting('port')")[0];
  // The password percent-encoded in a URI.
  std::string encoded;
  for (unsigned char c : password) {
    if (std::isalnum(c)) {
      encoded.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      encoded += buf;
    }
  }
  std::string uri = "postgresql://" + role + ":" + encoded + "@" + host + ":" + port + "/" + db;
  for (const std::string& conn : {keyValue, uri}) {
    SCOPED_TRACE(conn);
    std::unique_ptr<store::Store> s;
    ASSERT_OK(store::ConnectPG(ctx, conn, &s));
    ASSERT_OK(s->Migrate(ctx));
    int64_t id = 0;
    ASSERT_OK(s->CreateUser(ctx, "user-" + std::to_string(conn.size()) + "@example.com", "h", &id));
    s->Close();
  }
  EXPECT_EQ(Column("SELECT count(*) FROM users"), std::vector<std::string>{"2"});
  Exec("DROP OWNED BY " + role + " CASCADE");
  auto c = Raw();
  pqxx::nontransaction t(*c);
  t.exec("DROP TABLE IF EXISTS refresh_tokens, mcp_tokens, changes, heads, blobs, devices, "
         "vaults, users CASCADE");
  t.exec("DROP ROLE " + role);
}

// Two pushes of the same new path begun together: the second waits for the
// first, then sees version 1 and reports a conflict for its base 0.
TEST_F(PGStoreTest, ConcurrentFirstPushesOfOnePathConflict) {
  auto s = Store();
  ASSERT_NE(s, nullptr);
  int64_t u = NewUser(s.get(), "u@example.com");
  int64_t v = NewVault(s.get(), u);

  std::unique_ptr<Tx> first, second;
  ASSERT_OK(s->BeginTx(ctx, &first));
  ASSERT_OK(s->BeginTx(ctx, &second));
  int64_t firstSaw = -1;
  bool firstConflict = true;
  ASSERT_OK(PushOne(first.get(), ctx, v, "new.md", "dev-1", "c1", 0, &firstSaw, &firstConflict));
  EXPECT_EQ(firstSaw, 0);
  EXPECT_FALSE(firstConflict);

  auto other = std::async(std::launch::async, [&] {
    int64_t saw = -1;
    bool conflict = false;
    Err e = PushOne(second.get(), ctx, v, "new.md", "dev-2", "c1", 0, &saw, &conflict);
    if (e.ok()) e = second->Rollback();
    return std::make_tuple(e, saw, conflict);
  });
  ASSERT_TRUE(WaitForLockWaiters(1)) << "the second push never waited";
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_OK(first->Commit());
  auto [e, saw, conflict] = other.get();
  ASSERT_OK(e);
  EXPECT_EQ(saw, 1);
  EXPECT_TRUE(conflict);

  std::vector<Change> log;
  int64_t next = 0;
  ASSERT_OK(s->Pull(ctx, v, 0, 10, &log, &next));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].DeviceID, "dev-1");
}

// A push of many thousand new paths: every head is covered by a lock, yet
// the transaction holds a bounded number of them, so the batch goes through
// and the database keeps accepting other connections meanwhile (one lock
// per path would fill PostgreSQL's shared lock table).
TEST_F(PGStoreTest, HugeBatchHoldsBoundedHeadLocks) {
  auto s = Store();
  ASSERT_NE(s, nullptr);
  int64_t u = NewUser(s.get(), "u@example.com");
  int64_t v = NewVault(s.get(), u);
  std::vector<std::string> paths;
  for (int i = 0; i < 30000; ++i) paths.push_back("many/" + std::to_string(i) + ".md");

  std::unique_ptr<Tx> tx;
  ASSERT_OK(s->BeginTx(ctx, &tx));
  std::vector<Head> heads;
  ASSERT_OK(tx->CurrentVersions(ctx, v, paths, &heads));
  ASSERT_EQ(heads.size(), paths.size());
  auto held = Column(
      "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database"
      " WHERE l.locktype = 'advisory' AND l.granted AND d.datname = current_database()");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_GT(std::stoi(held[0]), 200);
  EXPECT_LE(std::stoi(held[0]), 257);  // the slots and the vault's own lock
  // Another push transaction that reads one of these heads waits.
  std::unique_ptr<Tx> other;
  ASSERT_OK(s->BeginTx(ctx, &other));
  auto waiting = std::async(std::launch::async, [&] {
    int64_t ver = -1;
    std::optional<std::string> hash;
    return other->CurrentVersion(ctx, v, paths[12345], &ver, &hash);
  });
  ASSERT_TRUE(WaitForLockWaiters(1));
  ASSERT_OK(tx->Commit());
  ASSERT_OK(waiting.get());
  ASSERT_OK(other->Rollback());
}

// The same through the sync engine: the second device's push of the path
// waits, then conflicts with the first one's version.
TEST_F(PGStoreTest, ApplyPushOfOneNewPathFromTwoDevices) {
  auto s = Store();
  ASSERT_NE(s, nullptr);
  int64_t u = NewUser(s.get(), "u@example.com");
  int64_t v = NewVault(s.get(), u);
  ASSERT_OK(s->PutBlob(ctx, "h1", u, "one"));
  ASSERT_OK(s->PutBlob(ctx, "h2", u, "two"));

  std::unique_ptr<Tx> first, second;
  ASSERT_OK(s->BeginTx(ctx, &first));
  ASSERT_OK(s->BeginTx(ctx, &second));
  sync::PushResult r1;
  ASSERT_OK(sync::ApplyPush(ctx, *first, v, u, "dev-1",
                            sync::PushChange{"c1", "new.md", "upsert", "h1", 0}, &r1));
  EXPECT_EQ(r1.status, "accepted");
  EXPECT_EQ(r1.version, 1);

  auto other = std::async(std::launch::async, [&] {
    sync::PushResult r2;
    Err e = sync::ApplyPush(ctx, *second, v, u, "dev-2",
                            sync::PushChange{"c1", "new.md", "upsert", "h2", 0}, &r2);
    if (e.ok()) e = second->Commit();
    return std::make_pair(e, r2);
  });
  ASSERT_TRUE(WaitForLockWaiters(1)) << "the second push never waited";
  ASSERT_OK(first->Commit());
  auto [e, r2] = other.get();
  ASSERT_OK(e);
  EXPECT_EQ(r2.status, "conflict");
  EXPECT_EQ(r2.server_version, 1);
  EXPECT_EQ(r2.server_blob_hash, std::optional<std::string>("h1"));

  std::vector<Head> heads;
  ASSERT_OK(s->ListHeads(ctx, v, &heads));
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].Version, 1);
  EXPECT_EQ(heads[0].BlobHash, std::optional<std::string>("h1"));
}

// Pushes into one vault run one after another; pushes into another vault do
// not wait for them.
TEST_F(PGStoreTest, VaultLockSerialisesOneVaultOnly) {
  auto s = Store();
  ASSERT_NE(s, nullptr);
  int64_t u = NewUser(s.get(), "u@example.com");
  int64_t a = NewVault(s.get(), u);
  int64_t b = NewVault(s.get(), u);

  std::unique_ptr<Tx> holder;
  ASSERT_OK(s->BeginTx(ctx, &holder));
  int64_t saw = -1;
  bool conflict = false;
  ASSERT_OK(PushOne(holder.get(), ctx, a, "x.md", "dev-1", "c1", 0, &saw, &conflict));

  // Another vault: done while the holder is open.
  auto elsewhere = std::async(std::launch::async, [&] {
    std::unique_ptr<Tx> tx;
    Err e = s->BeginTx(ctx, &tx);
    int64_t seen = -1;
    bool c = false;
    if (e.ok()) e = PushOne(tx.get(), ctx, b, "x.md", "dev-2", "c1", 0, &seen, &c);
    if (e.ok()) e = tx->Commit();
    return e;
  });
  ASSERT_EQ(elsewhere.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "a push into another vault waited for the open one";
  ASSERT_OK(elsewhere.get());

  // Same vault, another path: waits for the holder.
  auto same = std::async(std::launch::async, [&] {
    std::unique_ptr<Tx> tx;
    Err e = s->BeginTx(ctx, &tx);
    int64_t seen = -1;
    bool c = false;
    if (e.ok()) e = PushOne(tx.get(), ctx, a, "y.md", "dev-3", "c1", 0, &seen, &c);
    if (e.ok()) e = tx->Commit();
    return e;
  });
  ASSERT_TRUE(WaitForLockWaiters(1)) << "a push into the same vault did not wait";
  ASSERT_OK(holder->Commit());
  ASSERT_OK(same.get());

  std::vector<Change> log;
  int64_t next = 0;
  ASSERT_OK(s->Pull(ctx, a, 0, 10, &log, &next));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].DeviceID, "dev-1");
  EXPECT_EQ(log[1].DeviceID, "dev-3");
}

// Pushes as the server runs them (GroupWrite with the push engine): one that
// waits for a head another transaction holds delays only its own vault; a
// push into another vault goes through meanwhile. Then the waiting one sees
// the holder's version and reports the conflict.
TEST_F(PGStoreTest, WaitingPushDelaysOnlyItsOwnVault) {
  auto s = Store();
  ASSERT_NE(s, nullptr);
  int64_t u = NewUser(s.get(), "u@example.com");
  int64_t a = NewVault(s.get(), u);
  int64_t b = NewVault(s.get(), u);
  ASSERT_OK(s->PutBlob(ctx, "hb", u, "bytes"));

  std::unique_ptr<Tx> holder;
  ASSERT_OK(s->BeginTx(ctx, &holder));
  int64_t saw = -1;
  bool conflict = false;
  ASSERT_OK(PushOne(holder.get(), ctx, a, "x.md", "dev-1", "c1", 0, &saw, &conflict));

  auto push = [&](int64_t vault, const std::string& device, std::vector<sync::PushChange> changes) {
    return std::async(std::launch::async, [&s, this, u, vault, device, changes] {
      std::vector<sync::PushResult> out;
      Err e = s->GroupWrite(ctx, [&](Tx& tx) { return sync::ApplyPushBatch(ctx, tx, vault, u, device, changes, &out); });
      return std::make_pair(e, out);
    });
  };
  auto waiting = push(a, "dev-2", {{"w1", "x.md", "upsert", "hb", 0}, {"w2", "z.md", "upsert", "hb", 0}});
  ASSERT_TRUE(WaitForLockWaiters(1)) << "the push into the held vault did not wait";
  auto other = push(b, "dev-3",
                    {{"o1", "x.md", "upsert", "hb", 0}, {"o2", "y.md", "upsert", "hb", 0}, {"o3", "y.md", "upsert", "hb", 0}});
  const bool through = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  ASSERT_OK(holder->Commit());  // before any check, so nothing is left waiting
  EXPECT_TRUE(through) << "a push into another vault queued behind one waiting for a lock";

  auto [oe, ores] = other.get();
  ASSERT_OK(oe);
  ASSERT_EQ(ores.size(), 3u);
  EXPECT_EQ(ores[0].status, "accepted");
  EXPECT_EQ(ores[0].version, 1);
  EXPECT_EQ(ores[1].status, "accepted");
  EXPECT_EQ(ores[2].status, "conflict");  // y.md is at version 1 by now
  EXPECT_EQ(ores[2].server_version, 1);

  auto [we, wres] = waiting.get();
  ASSERT_OK(we);
  ASSERT_EQ(wres.size(), 2u);
  EXPECT_EQ(wres[0].status, "conflict");
  EXPECT_EQ(wres[0].server_version, 1);
  EXPECT_EQ(wres[0].server_blob_hash, std::optional<std::string>("h-dev-1"));
  EXPECT_EQ(wres[1].status, "accepted");

  // The log: the holder's entry, then the waiting push's; ids ascend.
  std::vector<Change> log;
  int64_t next = 0;
  ASSERT_OK(s->Pull(ctx, a, 0, 10, &log, &next));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].DeviceID, "dev-1");
  EXPECT_EQ(log[1].Path, "z.md");
  EXPECT_LT(log[0].ID, log[1].ID);
  // A replay of the waiting push is recognised and writes nothing.
  auto replay = push(a, "dev-2", {{"w2", "z.md", "upsert", "hb", 0}});
  auto [re, rres] = replay.get();
  ASSERT_OK(re);
  ASSERT_EQ(rres.size(), 1u);
  EXPECT_EQ(rres[0].status, "accepted");
  EXPECT_EQ(rres[0].version, 1);
  ASSERT_OK(s->Pull(ctx, a, 0, 10, &log, &next));
  EXPECT_EQ(log.size(), 2u);
}

// A push that leaves its owner check to the transaction: into the user's
// own vault it reads and locks as before; into a foreign, deleted or
// missing vault it is told so with nothing read, no lock of that vault is
// taken (its owner's push goes through meanwhile), and nothing is written.
TEST_F(PGStoreTest, OwnerCheckRidesWithThePushReads) {
  auto s = Store();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->OwnerCheckInPush());
  int64_t u = NewUser(s.get(), "u@example.com");
  int64_t other = NewUser(s.get(), "o@example.com");
  int64_t mine = NewVault(s.get(), u);
  int64_t foreign = NewVault(s.get(), other);
  int64_t gone = NewVault(s.get(), u);
  ASSERT_OK(s->DeleteVault(ctx, gone, u));
  ASSERT_OK(s->PutBlob(ctx, "hb", u, "bytes"));
  ASSERT_OK(s->PutBlob(ctx, "hb", other, "bytes"));
  auto advisoryLocks = [&] {
    auto got = Column(
        "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database"
        " WHERE l.locktype = 'advisory' AND l.granted AND d.datname = current_database()");
    return got.empty() ? -1 : std::stoi(got[0]);
  };
  const std::vector<std::string> paths = {"a.md"}, ids = {"c1"}, hashes = {"hb"};

  {
    std::unique_ptr<Tx> tx;
    ASSERT_OK(s->BeginTx(ctx, &tx));
    std::vector<Head> heads;
    std::vector<bool> seen, blobs;
    bool owned = false;
    ASSERT_OK(tx->PushReads(ctx, mine, u, "d", paths, ids, hashes, &heads, &seen, &blobs, &owned));
    EXPECT_TRUE(owned);
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].Path, "a.md");
    EXPECT_EQ(seen, std::vector<bool>{false});
    EXPECT_EQ(blobs, std::vector<bool>{true});
    EXPECT_EQ(advisoryLocks(), 1);  // the vault's lock
    ASSERT_OK(tx->Rollback());
  }

  for (int64_t v : {foreign, gone, int64_t{987654}}) {
    std::unique_ptr<Tx> tx;
    ASSERT_OK(s->BeginTx(ctx, &tx));
    std::vector<Head> heads(3);
    std::vector<bool> seen(3), blobs(3);
    bool owned = true;
    ASSERT_OK(tx->PushReads(ctx, v, u, "d", paths, ids, hashes, &heads, &seen, &blobs, &owned));
    EXPECT_FALSE(owned) << v;
    EXPECT_TRUE(heads.empty() && seen.empty() && blobs.empty()) << v;
    EXPECT_EQ(advisoryLocks(), 0) << v;
    bool alone = true;
    ASSERT_OK(tx->VaultOwned(ctx, v, u, &alone));
    EXPECT_FALSE(alone) << v;
    if (v == foreign) {
      // Its owner's push does not wait for this transaction.
      auto theirs = std::async(std::launch::async, [&] {
        std::vector<sync::PushResult> out;
        Err e = s->GroupWrite(ctx, [&](Tx& t) {
          return sync::ApplyPushBatch(ctx, t, foreign, other, "od", {{"o1", "a.md", "upsert", "hb", 0}}, &out, true);
        });
        return std::make_pair(e, out);
      });
      const bool through = theirs.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
      ASSERT_OK(tx->Rollback());  // before any check, so nothing is left waiting
      EXPECT_TRUE(through) << "the owner's push waited for a foreign push's transaction";
      auto [e, out] = theirs.get();
      ASSERT_OK(e);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].status, "accepted");
    } else {
      ASSERT_OK(tx->Rollback());
    }
  }

  // Through the engine: ErrNotOwned, with changes and without, and nothing
  // of the batch is kept.
  for (bool empty : {false, true}) {
    std::vector<sync::PushChange> changes;
    if (!empty) changes = {{"x1", "b.md", "upsert", "hb", 0}, {"x2", "c.md", "delete", std::nullopt, 0}};
    std::vector<sync::PushResult> out;
    Err e = s->GroupWrite(ctx, [&](Tx& t) {
      return sync::ApplyPushBatch(ctx, t, foreign, u, "d", changes, &out, true);
    });
    EXPECT_TRUE(e.Is(sync::ErrNotOwned)) << e.message();
  }
  std::vector<Change> log;
  int64_t next = 0;
  ASSERT_OK(s->Pull(ctx, foreign, 0, 10, &log, &next));
  ASSERT_EQ(log.size(), 1u);  // the owner's own entry only
  EXPECT_EQ(log[0].DeviceID, "od");
  EXPECT_EQ(Column("SELECT count(*) FROM heads WHERE path IN ('b.md', 'c.md')")[0], "0");
}

// A push whose writes the database refuses (here a trigger refuses one log
// entry) fails whole: neither its heads nor its other entries are kept, the
// error comes back, and the next pushes go through on the same store.
TEST_F(PGStoreTest, RefusedPushWritesLeaveNothingBehind) {
  auto s = Store();
  ASSERT_NE(s, nullptr);
  int64_t u = NewUser(s.get(), "u@example.com");
  int64_t a = NewVault(s.get(), u);
  ASSERT_OK(s->PutBlob(ctx, "hb", u, "bytes"));
  Exec(
      "CREATE FUNCTION refuse_boom() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
      " IF NEW.path = 'boom.md' THEN RAISE EXCEPTION 'refused by test'; END IF; RETURN NEW; END $$");
  Exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON changes FOR EACH ROW EXECUTE FUNCTION refuse_boom()");

  auto push = [&](const std::string& device, std::vector<sync::PushChange> changes,
                  std::vector<sync::PushResult>* out) {
    return s->GroupWrite(ctx, [&](Tx& tx) { return sync::ApplyPushBatch(ctx, tx, a, u, device, changes, out); });
  };
  std::vector<sync::PushResult> out;
  // More pushes than the pool has connections: a connection left inside a
  // failed transaction would fail a later one.
  for (int i = 0; i < 20; ++i) {
    Err e = push("dev-1", {{"c" + std::to_string(i), "ok.md", "upsert", "hb", 0}, {"b" + std::to_string(i), "boom.md", "upsert", "hb", 0}}, &out);
    ASSERT_FALSE(e.ok()) << "push " << i << " reported success";
    EXPECT_NE(e.message().find("refused by test"), std::string::npos) << e.message();
  }
  std::vector<Head> heads;
  ASSERT_OK(s->ListHeads(ctx, a, &heads));
  EXPECT_TRUE(heads.empty()) << "a refused push left " << heads.size() << " heads";
  std::vector<Change> log;
  int64_t next = 0;
  ASSERT_OK(s->Pull(ctx, a, 0, 10, &log, &next));
  EXPECT_TRUE(log.empty());

  for (int i = 0; i < 20; ++i) {
    ASSERT_OK(push("dev-1", {{"k" + std::to_string(i), "f" + std::to_string(i) + ".md", "upsert", "hb", 0}}, &out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].status, "accepted");
  }
  // Two changes so the batch takes the array path, then a replay of it.
  ASSERT_OK(push("dev-2", {{"x1", "ok.md", "upsert", "hb", 0}, {"x2", "f0.md", "upsert", "hb", 1}}, &out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].status, "accepted");
  EXPECT_EQ(out[1].status, "accepted");
  EXPECT_EQ(out[1].version, 2);
  ASSERT_OK(s->Pull(ctx, a, 0, 100, &log, &next));
  ASSERT_EQ(log.size(), 22u);
  for (size_t i = 1; i < log.size(); ++i) EXPECT_LT(log[i - 1].ID, log[i].ID);
  EXPECT_EQ(log.back().Path, "f0.md");
  EXPECT_EQ(log.back().Version, 2);
}

// Many pushers into one vault and a puller reading by cursor at the same
// time: the puller sees every committed entry exactly once, in order.
TEST_F(PGStoreTest, ConcurrentPullerSeesEveryEntryOnce) {
  auto s = Store();
  ASSERT_NE(s, nullptr);
  int64_t u = NewUser(s.get(), "u@example.com");
  int64_t v = NewVault(s.get(), u);
  const int kPushers = 6;
  const int kPushes = 25;

  std::atomic<int> running{kPushers};
  std::vector<std::future<Err>> pushers;
  for (int p = 0; p < kPushers; p++) {
    pushers.push_back(std::async(std::launch::async, [&, p] {
      Err result;
      for (int i = 0; i < kPushes && result.ok(); i++) {
        std::unique_ptr<Tx> tx;
        if ((result = s->BeginTx(ctx, &tx))) break;
        std::string path = "p" + std::to_string(p) + "-" + std::to_string(i) + ".md";
        int64_t seen = 0;
        bool conflict = false;
        result = PushOne(tx.get(), ctx, v, path, "dev-" + std::to_string(p), std::to_string(i), 0,
                         &seen, &conflict);
        // Widen the gap between taking an id and committing it.
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
        if (result.ok()) result = tx->Commit();
      }
      running--;
      return result;
    }));
  }

  std::vector<int64_t> seen;
  int64_t cursor = 0;
  Err pullErr;
  for (;;) {
    bool last = running.load() == 0;  // read before pulling: nothing commits after
    std::vector<Change> page;
    if ((pullErr = s->Pull(ctx, v, cursor, 7, &page, &cursor))) break;
    for (const Change& c : page) seen.push_back(c.ID);
    if (last && page.empty()) break;
  }
  for (auto& f : pushers) ASSERT_OK(f.get());
  ASSERT_OK(pullErr);

  std::vector<Change> all;
  int64_t next = 0;
  ASSERT_OK(s->Pull(ctx, v, 0, 1000, &all, &next));
  ASSERT_EQ(all.size(), static_cast<size_t>(kPushers * kPushes));
  std::vector<int64_t> want;
  for (const Change& c : all) want.push_back(c.ID);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen, want) << "the puller skipped or repeated entries";
}

// A request whose client goes away while its push waits for a lock stops
// waiting; the holder is not disturbed.
TEST_F(PGStoreTest, CancelledRequestStopsWaitingForALock) {
  auto s = Store();
  ASSERT_NE(s, nullptr);
  int64_t u = NewUser(s.get(), "u@example.com");
  int64_t v = NewVault(s.get(), u);
  std::unique_ptr<Tx> holder;
  ASSERT_OK(s->BeginTx(ctx, &holder));
  int64_t saw = -1;
  bool conflict = false;
  ASSERT_OK(PushOne(holder.get(), ctx, v, "x.md", "dev-1", "c1", 0, &saw, &conflict));

  Ctx request;
  auto waiter = std::async(std::launch::async, [&] {
    std::unique_ptr<Tx> tx;
    Err e = s->BeginTx(request, &tx);
    if (e) return e;
    int64_t seen = -1;
    std::optional<std::string> hash;
    e = tx->CurrentVersion(request, v, "x.md", &seen, &hash);
    Err c = tx->Commit();
    EXPECT_FALSE(c.ok());
    EXPECT_TRUE(tx->Rollback().ok());
    return e;
  });
  ASSERT_TRUE(WaitForLockWaiters(1));
  request.Cancel();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the cancelled request kept waiting";
  Err e = waiter.get();
  EXPECT_EQ(e.message(), "context canceled");
  ASSERT_OK(holder->Commit());
  std::vector<Head> heads;
  ASSERT_OK(s->ListHeads(ctx, v, &heads));
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].Version, 1);
}

// A connection ended by the server in the middle of a transaction fails
// that transaction; the pool drops it and the store goes on working.
TEST_F(PGStoreTest, DroppedConnectionsAreReplaced) {
  auto s = Store();
  ASSERT_NE(s, nullptr);
  int64_t u = NewUser(s.get(), "u@example.com");
  int64_t v = NewVault(s.get(), u);

  std::unique_ptr<Tx> tx;
  ASSERT_OK(s->BeginTx(ctx, &tx));
  int64_t saw = -1;
  bool conflict = false;
  ASSERT_OK(PushOne(tx.get(), ctx, v, "a.md", "dev", "c1", 0, &saw, &conflict));
  // Warm several idle pool connections, then end every session.
  {
    std::vector<std::future<Err>> readers;
    for (int i = 0; i < 4; i++)
      readers.push_back(std::async(std::launch::async, [&] {
        std::vector<store::Vault> vs;
        return s->ListVaults(ctx, u, &vs);
      }));
    for (auto& f : readers) ASSERT_OK(f.get());
  }
  ASSERT_GE(TerminateOthers(), 2);

  Change c{0, v, "dev", "c2", "b.md", "upsert", "h", 1, 0, {}};
  Err e = tx->AppendChange(ctx, &c);
  if (e.ok()) e = tx->Commit();
  EXPECT_FALSE(e.ok()) << "a transaction on a dropped connection succeeded";
  EXPECT_TRUE(tx->Rollback().ok());

  // Idle connections that the server closed are not handed out: every
  // request after the drop works, alone and many at once.
  for (int i = 0; i < 3; i++) {
    std::vector<store::Vault> vs;
    ASSERT_OK(s->ListVaults(ctx, u, &vs));
    EXPECT_EQ(vs.size(), 1u);
  }
  std::vector<std::future<Err>> many;
  for (int i = 0; i < 16; i++)
    many.push_back(std::async(std::launch::async, [&, i] {
      std::unique_ptr<Tx> t;
      Err err = s->BeginTx(ctx, &t);
      int64_t seen = 0;
      bool conf = false;
      if (err.ok())
        err = PushOne(t.get(), ctx, v, "n" + std::to_string(i) + ".md", "dev", "n" + std::to_string(i),
                      0, &seen, &conf);
      if (err.ok()) err = t->Commit();
      return err;
    }));
  for (auto& f : many) ASSERT_OK(f.get());
  std::vector<Change> log;
  int64_t next = 0;
  ASSERT_OK(s->Pull(ctx, v, 0, 100, &log, &next));
  EXPECT_EQ(log.size(), 16u);  // nothing of the dropped transaction
}

// A push's statements are prepared on each pooled connection the first
// time it carries one: pushes that spread over the pool, and pushes after
// every session was ended (new sessions without them), all go through with
// the same results, and a push whose session ends midway is not reported
// as written.
TEST_F(PGStoreTest, PushStatementsWorkOnEveryConnectionAndAfterADrop) {
  auto s = Store();
  ASSERT_NE(s, nullptr);
  int64_t u = NewUser(s.get(), "u@example.com");
  ASSERT_OK(s->PutBlob(ctx, "hb", u, "bytes"));
  std::vector<int64_t> vaults;
  for (int i = 0; i < 12; ++i) vaults.push_back(NewVault(s.get(), u));

  auto push = [&](int64_t vault, const std::string& device, std::vector<sync::PushChange> changes,
                  std::vector<sync::PushResult>* out) {
    return s->GroupWrite(ctx, [&](Tx& tx) {
      return sync::ApplyPushBatch(ctx, tx, vault, u, device, changes, out, true);
    });
  };
  // Every vault at once (more than one connection each round), twice:
  // the second round replays the first and updates, and a stale base
  // conflicts.
  auto round = [&](const std::string& tag) {
    std::vector<std::future<std::string>> all;
    for (int64_t v : vaults)
      all.push_back(std::async(std::launch::async, [&, v]() -> std::string {
        std::vector<sync::PushResult> out;
        const std::string d = "d" + std::to_string(v);
        Err e = push(v, d, {{tag + "1", "a.md", "upsert", "hb", 0}, {tag + "2", "b.md", "delete", std::nullopt, 0}},
                     &out);
        if (!e.ok()) return "first: " + e.message();
        if (out.size() != 2 || out[0].status != "accepted" || out[0].version != 1 || out[1].status != "accepted")
          return "first push's results";
        e = push(v, d,
                 {{tag + "1", "a.md", "upsert", "hb", 0},
                  {tag + "3", "a.md", "upsert", "hb", 1},
                  {tag + "4", "b.md", "upsert", "hb", 0},
                  {tag + "5", "c.md", "upsert", "unknown", 0}},
                 &out);
        if (!e.ok()) return "second: " + e.message();
        if (out.size() != 4) return "second push's result count";
        if (out[0].status != "accepted" || out[0].version != 1) return "replay: " + out[0].status;
        if (out[1].status != "accepted" || out[1].version != 2) return "update: " + out[1].status;
        if (out[2].status != "conflict" || out[2].server_version != 1) return "stale base: " + out[2].status;
        if (out[3].status != "rejected") return "unknown blob: " + out[3].status;
        return "";
      }));
    for (auto& f : all) {
      std::string why = f.get();
      EXPECT_EQ(why, "") << tag;
    }
  };
  auto wipe = [&] { Exec("TRUNCATE heads, changes"); };
  round("r");
  wipe();

  // A push whose session ends between its reads and its commit.
  {
    std::unique_ptr<Tx> tx;
    ASSERT_OK(s->BeginTx(ctx, &tx));
    std::vector<Head> heads;
    std::vector<bool> seen, blobs;
    bool owned = false;
    ASSERT_OK(tx->PushReads(ctx, vaults[0], u, "dd", {"x.md"}, {"x1"}, {"hb"}, &heads, &seen, &blobs, &owned));
    ASSERT_TRUE(owned);
    ASSERT_GE(TerminateOthers(), 1);
    std::vector<Change> cs = {{0, vaults[0], "dd", "x1", "x.md", "upsert", "hb", 1, 0, {}, u},
                              {0, vaults[0], "dd", "x2", "y.md", "upsert", "hb", 1, 0, {}, u}};
    Err e = tx->PushWrites(ctx, {{vaults[0], "x.md", 1, "hb", false}, {vaults[0], "y.md", 1, "hb", false}}, &cs);
    if (e.ok()) e = tx->Commit();
    EXPECT_FALSE(e.ok()) << "a push on an ended session was reported as written";
    (void)tx->Rollback();
  }
  EXPECT_EQ(Column("SELECT count(*) FROM changes")[0], "0");
  round("s");

  // Writes held back by PushWrites go out before a later statement of the
  // same transaction, which sees them.
  {
    std::unique_ptr<Tx> tx;
    ASSERT_OK(s->BeginTx(ctx, &tx));
    std::vector<Head> heads;
    std::vector<bool> seen, blobs;
    ASSERT_OK(tx->PushReads(ctx, vaults[1], u, "de", {"p.md", "q.md"}, {"e1", "e2"}, {"hb"}, &heads, &seen, &blobs));
    std::vector<Change> cs = {{0, vaults[1], "de", "e1", "p.md", "upsert", "hb", 1, 0, {}, u},
                              {0, vaults[1], "de", "e2", "q.md", "upsert", "hb", 1, 0, {}, u}};
    ASSERT_OK(tx->PushWrites(ctx, {{vaults[1], "p.md", 1, "hb", false}, {vaults[1], "q.md", 1, "hb", false}}, &cs));
    bool exists = false;
    ASSERT_OK(tx->ChangeExists(ctx, u, "de", "e2", &exists));
    EXPECT_TRUE(exists);
    ASSERT_OK(tx->Commit());
  }
  std::vector<Change> log;
  int64_t next = 0;
  ASSERT_OK(s->Pull(ctx, vaults[1], 0, 100, &log, &next));
  ASSERT_EQ(log.size(), 5u);  // the round's three entries and these two
  EXPECT_EQ(log[3].Path, "p.md");
  EXPECT_EQ(log[4].Path, "q.md");
  EXPECT_LT(log[3].ID, log[4].ID);

  // A NUL byte in a pushed client id is refused, not cut, and nothing is
  // kept.
  std::vector<sync::PushResult> out;
  Err e = push(vaults[2], "dn", {{std::string("n\0x", 3), "n.md", "upsert", "hb", 0}}, &out);
  if (e.ok()) {
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].status, "accepted");
  } else {
    EXPECT_NE(e.message().find("0x00"), std::string::npos) << e.message();
  }
  EXPECT_EQ(Column("SELECT count(*) FROM heads WHERE path = 'n.md'")[0], "0");
  EXPECT_EQ(Column("SELECT count(*) FROM changes WHERE path = 'n.md'")[0], "0");
}

TEST_F(PGStoreTest, DeleteUserFailingMidwayLeavesEverything) {
  auto s = Store();
  ASSERT_NE(s, nullptr);
  int64_t u = NewUser(s.get(), "u@example.com");
  int64_t v = NewVault(s.get(), u);
  ASSERT_OK(s->PutBlob(ctx, "h1", u, "abc"));
  ASSERT_OK(s->CreateDevice(ctx, "dev", u));
  {
    std::unique_ptr<Tx> tx;
    ASSERT_OK(s->BeginTx(ctx, &tx));
    int64_t saw = 0;
    bool conflict = false;
    ASSERT_OK(PushOne(tx.get(), ctx, v, "a.md", "dev", "c1", 0, &saw, &conflict));
    ASSERT_OK(tx->Commit());
  }
  // The fifth deletion (devices) fails.
  Exec(
      "CREATE FUNCTION keep_devices() RETURNS trigger LANGUAGE plpgsql AS"
      " $$ BEGIN RAISE EXCEPTION 'devices are locked'; END $$;"
      "CREATE TRIGGER keep_devices BEFORE DELETE ON devices"
      " FOR EACH ROW EXECUTE FUNCTION keep_devices()");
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
  std::string content;
  ASSERT_OK(s->GetBlob(ctx, "h1", u, &content));
  store::User user;
  ASSERT_OK(s->GetUserByEmail(ctx, "u@example.com", &user));

  Exec("DROP TRIGGER keep_devices ON devices");
  ASSERT_OK(s->DeleteUser(ctx, u));
  EXPECT_TRUE(s->GetUserByEmail(ctx, "u@example.com", &user).Is(store::ErrNoRows));
}

// Times come back in UTC with the database's microseconds, whatever the
// session's time zone.
TEST_F(PGStoreTest, TimesAreUTCInstants) {
  Exec("ALTER DATABASE " + Column("SELECT current_database()")[0] +
       " SET timezone TO 'Asia/Kolkata'");
  auto s = Store();
  ASSERT_NE(s, nullptr);
  int64_t u = NewUser(s.get(), "u@example.com");
  int64_t v = NewVault(s.get(), u);
  std::vector<store::Vault> vaults;
  ASSERT_OK(s->ListVaults(ctx, u, &vaults));
  ASSERT_EQ(vaults.size(), 1u);
  auto want = Column(
      "SELECT (extract(epoch FROM created_at) * 1000000)::bigint FROM vaults WHERE id = " +
      std::to_string(v));
  ASSERT_EQ(want.size(), 1u);
  EXPECT_EQ(vaults[0].CreatedAt.ns / 1000, std::stoll(want[0]));

  // An expiry with nanoseconds is kept to the microsecond.
  const Time expires = Time::FromNanos(4102444800LL * 1000000000 + 123456789);
  ASSERT_OK(s->CreateRefreshToken(ctx, "t", u, expires));
  EXPECT_EQ(Column("SELECT to_char(expires_at AT TIME ZONE 'UTC',"
                   " 'YYYY-MM-DD\"T\"HH24:MI:SS.US') FROM refresh_tokens"),
            std::vector<std::string>{"2100-01-01T00:00:00.123457"});
}

}  // namespace
}  // namespace pelnik::testsupport
