#include "store/sqlite.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "util/bufpool.h"

namespace pelnik::store {

// The time format of every time the database writes itself.
#define PELNIK_SQLITE_NOW "strftime('%Y-%m-%dT%H:%M:%fZ','now')"

namespace sqlite_detail {

// One database connection with its cached prepared statements. The contexts
// watched by the progress handler are set while a statement runs.
struct Conn {
  sqlite3* db = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> cache;
  const Ctx* ctxA = nullptr;
  const Ctx* ctxB = nullptr;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    for (auto& [sql, st] : cache) sqlite3_finalize(st);
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

}  // namespace sqlite_detail

using sqlite_detail::Conn;

namespace {

const char kDriverNoRowsTag = 0;
// A single-row query that found nothing; mapSQLErr turns it into ErrNoRows.
const Err errDriverNoRows("sql: no rows in result set", &kDriverNoRowsTag);

Err errCanceled() { return Err("context canceled"); }
Err errClosed() { return Err("sql: database is closed"); }
Err errTxDone() { return Err("sql: transaction has already been committed or rolled back"); }

Err mapSQLErr(const Err& e) {
  if (e.ok()) return e;
  if (e.Is(errDriverNoRows)) return ErrNoRows;
  if (e.message().find("UNIQUE constraint failed: users.email") != std::string::npos)
    return ErrEmailExists;
  return e;
}

// Lets a long statement stop soon after its request's context is cancelled.
int progressHandler(void* arg) {
  auto* c = static_cast<Conn*>(arg);
  return (c->ctxA != nullptr && c->ctxA->Cancelled()) ||
         (c->ctxB != nullptr && c->ctxB->Cancelled());
}

Time timeFromText(const unsigned char* text, int n) {
  Time t;
  if (text == nullptr) return Time{};
  if (!ParseRFC3339(std::string_view(reinterpret_cast<const char*>(text), n), &t)) return Time{};
  return t;
}

// One run of a cached statement: prepared on first use with the connection,
// reset and cleared of its bindings when the run ends. The first failure
// (cancelled context, prepare, bind or step) is kept in err().
class Query {
 public:
  Query(Conn* c, const char* sql, const Ctx& ctx, const Ctx* txCtx = nullptr) : c_(c) {
    if (ctx.Cancelled() || (txCtx != nullptr && txCtx->Cancelled())) {
      err_ = errCanceled();
      return;
    }
    auto it = c->cache.find(sql);
    if (it != c->cache.end()) {
      st_ = it->second;
    } else {
      if (sqlite3_prepare_v3(c->db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr) !=
          SQLITE_OK) {
        err_ = Err(sqlite3_errmsg(c->db));
        sqlite3_finalize(st_);
        st_ = nullptr;
        return;
      }
      c->cache.emplace(sql, st_);
    }
    c->ctxA = &ctx;
    c->ctxB = txCtx;
  }
  ~Query() {
    if (st_ != nullptr) {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
    c_->ctxA = nullptr;
    c_->ctxB = nullptr;
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  const Err& err() const { return err_; }

  void Bind(int i, int64_t v) {
    if (err_.ok()) check(sqlite3_bind_int64(st_, i, v));
  }
  void Bind(int i, const std::string& s) {
    if (err_.ok())
      check(sqlite3_bind_text64(st_, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  void Bind(int i, const std::optional<std::string>& s) {
    if (!s) {
      if (err_.ok()) check(sqlite3_bind_null(st_, i));
    } else {
      Bind(i, *s);
    }
  }
  // Binds bytes without copying: `b` must outlive the run. Empty content is
  // a zero-length blob, never NULL.
  void BindBlob(int i, const std::string& b) {
    if (!err_.ok()) return;
    if (b.empty())
      check(sqlite3_bind_zeroblob(st_, i, 0));
    else
      check(sqlite3_bind_blob64(st_, i, b.data(), b.size(), SQLITE_STATIC));
  }

  // True when a row is ready; false at the end or on a failure (see err()).
  bool Step() {
    if (!err_.ok()) return false;
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) stepFailed(rc);
    return false;
  }
  // Runs a statement that gives no rows to its end.
  Err Exec() {
    while (Step()) {
    }
    return err_;
  }
  // Steps to the only row; no row is errDriverNoRows.
  Err One() {
    if (Step()) return Err();
    if (err_.ok()) return errDriverNoRows;
    return err_;
  }

  int64_t Int(int col) const { return sqlite3_column_int64(st_, col); }
  std::string Text(int col) const {
    const unsigned char* p = sqlite3_column_text(st_, col);
    if (p == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, col));
  }
  std::optional<std::string> OptText(int col) const {
    if (sqlite3_column_type(st_, col) == SQLITE_NULL) return std::nullopt;
    return Text(col);
  }
  std::string Blob(int col) const {
    const void* p = sqlite3_column_blob(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    if (p == nullptr || n == 0) return std::string();
    return std::string(static_cast<const char*>(p), n);
  }
  Time TimeCol(int col) const {
    const unsigned char* p = sqlite3_column_text(st_, col);
    return timeFromText(p, sqlite3_column_bytes(st_, col));
  }
  bool IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

  int64_t Changes() const { return sqlite3_changes64(c_->db); }
  int64_t LastID() const { return sqlite3_last_insert_rowid(c_->db); }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) err_ = Err(sqlite3_errmsg(c_->db));
  }
  void stepFailed(int rc) {
    if ((rc & 0xff) == SQLITE_INTERRUPT &&
        ((c_->ctxA != nullptr && c_->ctxA->Cancelled()) ||
         (c_->ctxB != nullptr && c_->ctxB->Cancelled())))
      err_ = errCanceled();
    else
      err_ = Err(sqlite3_errmsg(c_->db));
  }

  Conn* c_;
  sqlite3_stmt* st_ = nullptr;
  Err err_;
};

// Runs a parameterless statement that gives no rows on the connection.
Err execSimple(Conn* c, const char* sql, const Ctx& ctx) {
  Query q(c, sql, ctx);
  return q.Exec();
}

// Ends the connection's open transaction, if any, discarding its writes.
Err rollbackIfOpen(Conn* c) {
  if (sqlite3_get_autocommit(c->db)) return Err();
  const Ctx background = Ctx::Background();
  Query q(c, "ROLLBACK", background);
  return q.Exec();
}

bool inMemoryPath(const std::string& path);

// The database holds every note and password hash: a new file is made
// readable by the server's user only. SQLite gives its -wal and -shm files
// the database file's mode.
void createPrivate(const std::string& path) {
  if (inMemoryPath(path) || path.rfind("file:", 0) == 0) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

Err openConn(const std::string& path, bool readOnly, std::unique_ptr<Conn>* out) {
  auto c = std::make_unique<Conn>();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (!readOnly) {
    flags |= SQLITE_OPEN_CREATE;
    createPrivate(path);
  }
  int rc = sqlite3_open_v2(path.c_str(), &c->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = c->db != nullptr ? sqlite3_errmsg(c->db) : sqlite3_errstr(rc);
    return Err(msg);
  }
  // Every connection gets the same three settings, in this order. The writer
  // keeps full durability of every commit; readers may never write. The
  // writer's statement and savepoint journals stay in memory: a group commit
  // opens a savepoint per request, and on disk each one cost a temporary
  // file, created and unlinked, and hundreds of writes per commit.
  const char* pragmas = readOnly
                            ? "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; "
                              "PRAGMA foreign_keys = ON; PRAGMA query_only = ON;"
                              // Reads map the file: no copy through the page
                              // cache for log pages and large blobs.
                              " PRAGMA mmap_size = 1073741824;"
                            : "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; "
                              "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL; PRAGMA temp_store = MEMORY;";
  char* msg = nullptr;
  if (sqlite3_exec(c->db, pragmas, nullptr, nullptr, &msg) != SQLITE_OK) {
    Err e(msg != nullptr ? msg : sqlite3_errmsg(c->db));
    sqlite3_free(msg);
    return e;
  }
  sqlite3_progress_handler(c->db, 1000, progressHandler, c.get());
  *out = std::move(c);
  return Err();
}

// The change log. A client change id is unique per user and device: the
// replay key is (user, device, client change id).
#define PELNIK_CHANGES_COLUMNS(table)                          \
  "CREATE TABLE " table " ("                                   \
  " id INTEGER PRIMARY KEY AUTOINCREMENT,"                     \
  " vault_id INTEGER NOT NULL,"                                \
  " device_id TEXT NOT NULL,"                                  \
  " client_change_id TEXT NOT NULL,"                           \
  " path TEXT NOT NULL,"                                       \
  " op TEXT NOT NULL CHECK (op IN ('upsert', 'delete')),"      \
  " blob_hash TEXT,"                                           \
  " version INTEGER NOT NULL,"                                 \
  " base_version INTEGER NOT NULL DEFAULT 0,"                  \
  " created_at TEXT NOT NULL DEFAULT (" PELNIK_SQLITE_NOW "),"  \
  " user_id INTEGER NOT NULL DEFAULT 0,"                       \
  " UNIQUE (user_id, device_id, client_change_id))"
const char kCreateChanges[] = PELNIK_CHANGES_COLUMNS("IF NOT EXISTS changes");

// A database made when client ids were unique per device across all users
// gets the per-user key: the table is rebuilt (SQLite cannot drop a
// constraint) with every row, id and the id sequence kept, and each entry's
// owner taken from its vault.
const char* const kRekeyChanges[] = {
    PELNIK_CHANGES_COLUMNS("changes_rekeyed"),
    "INSERT INTO changes_rekeyed (id, vault_id, device_id, client_change_id, path, op, blob_hash,"
    " version, base_version, created_at, user_id)"
    " SELECT c.id, c.vault_id, c.device_id, c.client_change_id, c.path, c.op, c.blob_hash,"
    " c.version, c.base_version, c.created_at,"
    " COALESCE((SELECT v.user_id FROM vaults v WHERE v.id = c.vault_id), 0) FROM changes c",
    "CREATE TEMP TABLE changes_seq AS SELECT seq FROM sqlite_sequence WHERE name = 'changes'",
    "DROP TABLE changes",
    "ALTER TABLE changes_rekeyed RENAME TO changes",
    "DELETE FROM sqlite_sequence WHERE name = 'changes'",
    "INSERT INTO sqlite_sequence (name, seq) SELECT 'changes', MAX(COALESCE((SELECT MAX(seq) FROM"
    " changes_seq), 0), COALESCE((SELECT MAX(id) FROM changes), 0))",
    "DROP TABLE changes_seq",
    "CREATE INDEX IF NOT EXISTS idx_changes_vault ON changes (vault_id, id)",
};

// The schema, in order; a failure is reported with its number counted from 1.
const char* const kDDL[] = {
    "CREATE TABLE IF NOT EXISTS users ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " email TEXT UNIQUE NOT NULL,"
    " password_hash TEXT NOT NULL,"
    " created_at TEXT NOT NULL DEFAULT (" PELNIK_SQLITE_NOW "))",

    "CREATE TABLE IF NOT EXISTS vaults ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " user_id INTEGER NOT NULL REFERENCES users(id),"
    " name TEXT NOT NULL,"
    " created_at TEXT NOT NULL DEFAULT (" PELNIK_SQLITE_NOW "))",

    "CREATE TABLE IF NOT EXISTS devices ("
    " id TEXT PRIMARY KEY,"
    " user_id INTEGER NOT NULL REFERENCES users(id),"
    " created_at TEXT NOT NULL DEFAULT (" PELNIK_SQLITE_NOW "))",

    "CREATE TABLE IF NOT EXISTS blobs ("
    " hash TEXT NOT NULL,"
    " user_id INTEGER NOT NULL REFERENCES users(id),"
    " size INTEGER NOT NULL,"
    " content BLOB NOT NULL,"
    " created_at TEXT NOT NULL DEFAULT (" PELNIK_SQLITE_NOW "),"
    " PRIMARY KEY (hash, user_id))",

    "CREATE TABLE IF NOT EXISTS heads ("
    " vault_id INTEGER NOT NULL,"
    " path TEXT NOT NULL,"
    " version INTEGER NOT NULL DEFAULT 0,"
    " blob_hash TEXT,"
    " deleted INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (vault_id, path))",

    kCreateChanges,

    "CREATE INDEX IF NOT EXISTS idx_changes_vault ON changes (vault_id, id)",

    "CREATE TABLE IF NOT EXISTS mcp_tokens ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " token_hash TEXT NOT NULL UNIQUE,"
    " user_id INTEGER NOT NULL REFERENCES users(id),"
    " name TEXT NOT NULL DEFAULT '',"
    " prefix TEXT NOT NULL DEFAULT '',"
    " created_at TEXT NOT NULL DEFAULT (" PELNIK_SQLITE_NOW "),"
    " last_used_at TEXT)",

    "CREATE TABLE IF NOT EXISTS refresh_tokens ("
    " token TEXT PRIMARY KEY,"
    " user_id INTEGER NOT NULL REFERENCES users(id),"
    " expires_at TEXT NOT NULL,"
    " created_at TEXT NOT NULL DEFAULT (" PELNIK_SQLITE_NOW "))",
};

// Indexes for per-path history and trash look-ups and for the per-user
// scans of DeleteUser, UserBlobBytes and the foreign-key checks that deleting
// a user runs on every table referring to users.
const char* const kExtraIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_changes_path ON changes (vault_id, path, version)",
    "CREATE INDEX IF NOT EXISTS idx_vaults_user ON vaults (user_id)",
    "CREATE INDEX IF NOT EXISTS idx_blobs_user ON blobs (user_id, size)",
    "CREATE INDEX IF NOT EXISTS idx_devices_user ON devices (user_id)",
    "CREATE INDEX IF NOT EXISTS idx_mcp_tokens_user ON mcp_tokens (user_id)",
    "CREATE INDEX IF NOT EXISTS idx_refresh_tokens_user ON refresh_tokens (user_id)",
    "CREATE INDEX IF NOT EXISTS idx_refresh_tokens_parent ON refresh_tokens (parent)",
    "CREATE INDEX IF NOT EXISTS idx_refresh_tokens_family ON refresh_tokens (family)",
};

Err execDDL(Conn* c, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(c->db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    Err e(msg != nullptr ? msg : sqlite3_errmsg(c->db));
    sqlite3_free(msg);
    return e;
  }
  return Err();
}

// Statements.
const char kCreateUser[] = "INSERT INTO users (email, password_hash) VALUES (?1, ?2)";
const char kGetUserByEmail[] = "SELECT id, email, password_hash FROM users WHERE email = ?1";
const char kUpdatePasswordHash[] = "UPDATE users SET password_hash = ?2 WHERE id = ?1";
const char kListUsers[] = "SELECT id, email, password_hash FROM users ORDER BY id";
const char kUserBlobBytes[] = "SELECT COALESCE(SUM(size), 0) FROM blobs WHERE user_id = ?1";
const char kCreateRefreshToken[] =
    "INSERT INTO refresh_tokens (token, user_id, expires_at) VALUES (?1, ?2, ?3)";
const char kGetRefreshTokenUser[] =
    "SELECT user_id FROM refresh_tokens WHERE token = ?1 AND expires_at > " PELNIK_SQLITE_NOW;
const char kRetireRefreshToken[] =
    "UPDATE refresh_tokens SET expires_at = ?2 WHERE token = ?1 AND expires_at > ?2";
const char kCreateDevice[] = "INSERT INTO devices (id, user_id) VALUES (?1, ?2)";
const char kListVaults[] =
    "SELECT id, user_id, name, created_at FROM vaults"
    " WHERE user_id = ?1 AND deleted_at IS NULL ORDER BY id";
const char kCreateVault[] = "INSERT INTO vaults (user_id, name) VALUES (?1, ?2)";
const char kVaultOwnedBy[] =
    "SELECT EXISTS (SELECT 1 FROM vaults WHERE id = ?1 AND user_id = ?2 AND deleted_at IS NULL)";
const char kDeleteVault[] = "UPDATE vaults SET deleted_at = " PELNIK_SQLITE_NOW
                            " WHERE id = ?1 AND user_id = ?2 AND deleted_at IS NULL";
const char kListDeletedVaultIDs[] =
    "SELECT id FROM vaults WHERE user_id = ?1 AND deleted_at IS NOT NULL ORDER BY id";
const char kRenameVault[] =
    "UPDATE vaults SET name = ?3 WHERE id = ?1 AND user_id = ?2 AND deleted_at IS NULL";
const char kPutBlob[] =
    "INSERT INTO blobs (hash, user_id, size, content) VALUES (?1, ?2, ?3, ?4)"
    " ON CONFLICT (hash, user_id) DO NOTHING";
const char kGetBlob[] = "SELECT content FROM blobs WHERE hash = ?1 AND user_id = ?2";
// The row of a blob; its bytes are then read straight into the caller's
// buffer (no intermediate copy of a large value).
const char kGetBlobRow[] = "SELECT rowid FROM blobs WHERE hash = ?1 AND user_id = ?2";
const char kPull[] =
    "SELECT id, vault_id, device_id, client_change_id, path, op, blob_hash, version,"
    " base_version, created_at FROM changes WHERE vault_id = ?1 AND id > ?2 ORDER BY id LIMIT ?3";
// Sizes come from the owner's blobs only: another user's blob under the same
// hash says nothing about this vault.
const char kHistory[] =
    "SELECT c.version, c.op, c.blob_hash,"
    " COALESCE((SELECT b.size FROM blobs b WHERE b.hash = c.blob_hash AND b.user_id = ?3), 0),"
    " c.device_id, c.created_at"
    " FROM changes c WHERE c.vault_id = ?1 AND c.path = ?2 ORDER BY c.version DESC LIMIT ?4";
// The trash: every deleted head with the entry that deleted it (the entry of
// the head's version), the blob of the path's last upsert and that blob's
// size among the owner's blobs; newest deletion first.
const char kDeletedFiles[] =
    "SELECT t.path, t.version, t.blob_hash,"
    " COALESCE((SELECT b.size FROM blobs b WHERE b.hash = t.blob_hash AND b.user_id = ?2), 0),"
    " t.deleted_at FROM ("
    "  SELECT h.path AS path, h.version AS version, d.id AS delete_id,"
    "   d.created_at AS deleted_at,"
    "   (SELECT u.blob_hash FROM changes u WHERE u.vault_id = h.vault_id AND u.path = h.path"
    "     AND u.op = 'upsert' ORDER BY u.version DESC, u.id DESC LIMIT 1) AS blob_hash"
    "  FROM heads h JOIN changes d ON d.id = (SELECT MAX(x.id) FROM changes x"
    "   WHERE x.vault_id = h.vault_id AND x.path = h.path AND x.version = h.version)"
    "  WHERE h.vault_id = ?1 AND h.deleted = 1"
    " ) t ORDER BY t.delete_id DESC";
const char kListHeads[] =
    "SELECT path, version, blob_hash FROM heads"
    " WHERE vault_id = ?1 AND deleted = 0 AND blob_hash IS NOT NULL ORDER BY path";
const char kCreateMCPToken[] =
    "INSERT INTO mcp_tokens (token_hash, user_id, name, prefix) VALUES (?1, ?2, ?3, ?4)";
const char kGetMCPTokenUser[] = "SELECT user_id FROM mcp_tokens WHERE token_hash = ?1";
const char kTouchMCPToken[] =
    "UPDATE mcp_tokens SET last_used_at = " PELNIK_SQLITE_NOW " WHERE token_hash = ?1";
const char kListMCPTokens[] =
    "SELECT id, name, prefix, created_at, last_used_at FROM mcp_tokens"
    " WHERE user_id = ?1 ORDER BY id";
const char kDeleteMCPToken[] = "DELETE FROM mcp_tokens WHERE id = ?2 AND user_id = ?1";

const char kBegin[] = "BEGIN IMMEDIATE";
const char kCommit[] = "COMMIT";
const char kChangeExists[] =
    "SELECT EXISTS (SELECT 1 FROM changes WHERE user_id = ?3 AND device_id = ?1"
    " AND client_change_id = ?2)";
const char kCurrentVersion[] = "SELECT version, blob_hash FROM heads WHERE vault_id = ?1 AND path = ?2";
const char kBlobExists[] = "SELECT EXISTS (SELECT 1 FROM blobs WHERE hash = ?1 AND user_id = ?2)";
// The batch reads take their keys as one JSON array of texts (json_each),
// so one prepared statement serves a batch of any size; `key` is the index.
const char kChangesExist[] =
    "SELECT j.key FROM json_each(?2) AS j WHERE EXISTS"
    " (SELECT 1 FROM changes WHERE user_id = ?3 AND device_id = ?1 AND client_change_id = j.value)";
const char kCurrentVersions[] =
    "SELECT j.key, h.version, h.blob_hash FROM json_each(?2) AS j"
    " CROSS JOIN heads AS h ON h.vault_id = ?1 AND h.path = j.value";
const char kBlobsExist[] =
    "SELECT j.key FROM json_each(?2) AS j WHERE EXISTS"
    " (SELECT 1 FROM blobs WHERE hash = j.value AND user_id = ?1)";
const char kUpsertHead[] =
    "INSERT INTO heads (vault_id, path, version, blob_hash, deleted) VALUES (?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT (vault_id, path) DO UPDATE SET version = excluded.version,"
    " blob_hash = excluded.blob_hash, deleted = excluded.deleted";
const char kAppendChange[] =
    "INSERT INTO changes (vault_id, device_id, client_change_id, path, op, blob_hash, version,"
    " base_version, user_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
const char kSavepoint[] = "SAVEPOINT member";
const char kRollbackToSavepoint[] = "ROLLBACK TO member";
const char kReleaseSavepoint[] = "RELEASE member";

// Refresh-token rotation. A token without a family is the first of its own.
const char kRefreshLookup[] =
    "SELECT user_id, COALESCE(family, token) FROM refresh_tokens"
    " WHERE token = ?1 AND expires_at > " PELNIK_SQLITE_NOW;
const char kRefreshSuccessorUsed[] =
    "SELECT EXISTS (SELECT 1 FROM refresh_tokens WHERE parent = ?1 AND used_at IS NOT NULL)";
// Revoked tokens expire at the epoch, before any "now".
const char kRefreshRevokeFamily[] =
    "UPDATE refresh_tokens SET expires_at = '1970-01-01T00:00:00.000Z'"
    " WHERE family = ?1 OR token = ?1";
const char kRefreshMarkUsed[] =
    "UPDATE refresh_tokens SET used_at = COALESCE(used_at, " PELNIK_SQLITE_NOW "),"
    " expires_at = CASE WHEN expires_at > ?2 THEN ?2 ELSE expires_at END WHERE token = ?1";
// The successors issued earlier from a token presented again: one live
// successor per token, so a replay cannot grow a second branch.
const char kRefreshRevokeSuccessors[] =
    "UPDATE refresh_tokens SET expires_at = '1970-01-01T00:00:00.000Z' WHERE parent = ?1";
// A revoked token presented again: the family it belonged to, if any.
const char kRefreshRevokedFamily[] =
    "SELECT COALESCE(family, token) FROM refresh_tokens"
    " WHERE token = ?1 AND expires_at = '1970-01-01T00:00:00.000Z'";
// A replaced password ends the user's sessions; their live refresh tokens
// are revoked with it.
const char kRevokeUserRefreshTokens[] =
    "UPDATE refresh_tokens SET expires_at = '1970-01-01T00:00:00.000Z'"
    " WHERE user_id = ?1 AND expires_at > '1970-01-01T00:00:00.000Z'";
const char kRefreshCreateChild[] =
    "INSERT INTO refresh_tokens (token, user_id, expires_at, family, parent)"
    " VALUES (?1, ?2, ?3, ?4, ?5)";

// DeleteUser, in this order: rows found through the user's vaults go before
// the vaults, and every table referring to users before the user.
const char* const kDeleteUser[] = {
    "DELETE FROM changes WHERE vault_id IN (SELECT id FROM vaults WHERE user_id = ?1)",
    "DELETE FROM heads WHERE vault_id IN (SELECT id FROM vaults WHERE user_id = ?1)",
    "DELETE FROM vaults WHERE user_id = ?1",
    "DELETE FROM blobs WHERE user_id = ?1",
    "DELETE FROM devices WHERE user_id = ?1",
    "DELETE FROM refresh_tokens WHERE user_id = ?1",
    "DELETE FROM mcp_tokens WHERE user_id = ?1",
    "DELETE FROM users WHERE id = ?1",
};

bool inMemoryPath(const std::string& path) { return path.empty() || path == ":memory:"; }

}  // namespace

// ---- locks and connection leases ----

void SQLiteStore::WriterLock::lock() {
  std::unique_lock<std::mutex> l(m_);
  cv_.wait(l, [this] { return !held_; });
  held_ = true;
}

void SQLiteStore::WriterLock::unlock() {
  {
    std::lock_guard<std::mutex> l(m_);
    held_ = false;
  }
  cv_.notify_one();
}

SQLiteStore::ReadLease::ReadLease(SQLiteStore* s) : s_(s), conn_(nullptr) {
  {
    std::unique_lock<std::mutex> l(s->poolMu_);
    if (!s->readers_.empty()) {
      s->poolCv_.wait(l, [s] { return !s->idle_.empty() || s->closed_; });
      if (s->closed_) return;
      conn_ = s->idle_.back();
      s->idle_.pop_back();
      return;
    }
  }
  // No read connections (an in-memory database): read on the writer.
  s->mu.lock();
  writer_ = true;
  conn_ = s->writer_.get();
}

SQLiteStore::ReadLease::~ReadLease() {
  if (writer_) {
    s_->mu.unlock();
    return;
  }
  if (conn_ == nullptr) return;
  {
    std::lock_guard<std::mutex> l(s_->poolMu_);
    s_->idle_.push_back(conn_);
  }
  s_->poolCv_.notify_all();
}

// ---- store ----

SQLiteStore::SQLiteStore() = default;

SQLiteStore::~SQLiteStore() { Close(); }

Err SQLiteStore::GroupWrite(const Ctx& ctx, const std::function<Err(Tx&)>& fn) {
  if (ctx.Cancelled()) return errCanceled();
  std::unique_lock<std::mutex> l(jobMu_);
  // Closed, or called from the writer itself: a transaction of its own.
  if (jobsStopped_ || std::this_thread::get_id() == jobThreadID_) {
    l.unlock();
    return Store::GroupWrite(ctx, fn);
  }
  if (!jobThread_.joinable()) {
    jobThread_ = std::thread([this] { writeLoop(); });
    jobThreadID_ = jobThread_.get_id();
  }
  GroupJob job{&ctx, &fn, Err(), false};
  jobs_.push_back(&job);
  jobCv_.notify_one();
  doneCv_.wait(l, [&] { return job.done; });
  return job.result;
}

size_t SQLiteStore::PendingWrites() {
  std::lock_guard<std::mutex> l(jobMu_);
  return jobs_.size();
}

// The single writer: takes every job queued meanwhile, runs them in one
// transaction, commits once, then answers them all. While it commits, the
// next group gathers.
void SQLiteStore::writeLoop() {
  // Named so a profile or `top -H` tells the writer from the HTTP threads.
  pthread_setname_np(pthread_self(), "pelnik-writer");
  std::unique_lock<std::mutex> l(jobMu_);
  while (true) {
    jobCv_.wait(l, [this] { return jobsStopped_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopped and drained
    std::vector<GroupJob*> group(jobs_.begin(), jobs_.end());
    jobs_.clear();
    l.unlock();
    runGroup(group);
    l.lock();
    for (GroupJob* j : group) j->done = true;
    doneCv_.notify_all();
  }
}

void SQLiteStore::runGroup(const std::vector<GroupJob*>& group) {
  std::lock_guard<WriterLock> g(mu);
  if (!writer_) {
    for (GroupJob* j : group) j->result = errClosed();
    return;
  }
  Conn* c = writer_.get();
  const Ctx bg = Ctx::Background();
  size_t next = 0;
  while (next < group.size()) {
    if (Err e = execSimple(c, kBegin, bg)) {
      rollbackIfOpen(c);
      for (; next < group.size(); ++next) group[next]->result = e;
      return;
    }
    // Members whose writes wait for the shared commit.
    std::vector<GroupJob*> members;
    bool lost = false;
    for (; next < group.size() && !lost; ++next) {
      GroupJob* j = group[next];
      if (j->ctx->Cancelled()) {
        j->result = errCanceled();
        continue;
      }
      Err r = execSimple(c, kSavepoint, bg);
      if (!r) {
        SQLiteTx tx(this, *j->ctx, /*member=*/true);
        r = (*j->fn)(tx);
      }
      // A client that hung up gets nothing of its request.
      if (!r && j->ctx->Cancelled()) r = errCanceled();
      if (sqlite3_get_autocommit(c->db)) {
        // The database ended the whole transaction (a full disk, an I/O
        // error): every member's writes are gone with it. The rest of the
        // group starts a new one.
        j->result = r ? r : errTxDone();
        for (GroupJob* m : members) m->result = j->result;
        members.clear();
        lost = true;
        continue;
      }
      if (!r) r = execSimple(c, kReleaseSavepoint, bg);
      if (r) {
        // Undo the member's writes alone; the savepoint stays open until
        // released.
        (void)execSimple(c, kRollbackToSavepoint, bg);
        (void)execSimple(c, kReleaseSavepoint, bg);
        j->result = r;
        continue;
      }
      members.push_back(j);
    }
    if (lost) {
      rollbackIfOpen(c);
      continue;
    }
    Err ce = execSimple(c, kCommit, bg);
    if (ce)
      rollbackIfOpen(c);
    else
      groupCommits_++;
    for (GroupJob* m : members) m->result = ce;
  }
}

void SQLiteStore::Close() {
  {
    // Jobs already queued still run; later ones run on their callers.
    std::unique_lock<std::mutex> l(jobMu_);
    jobsStopped_ = true;
    jobCv_.notify_all();
  }
  if (jobThread_.joinable() && std::this_thread::get_id() != jobThreadID_) jobThread_.join();
  {
    std::unique_lock<std::mutex> l(poolMu_);
    if (closed_) return;
    closed_ = true;
    poolCv_.notify_all();
    // Wait for reads in flight to give their connections back.
    poolCv_.wait(l, [this] { return idle_.size() == readers_.size(); });
    idle_.clear();
    readers_.clear();
  }
  std::lock_guard<WriterLock> g(mu);
  writer_.reset();
}

Err ConnectSQLite(const Ctx& ctx, const std::string& path, std::unique_ptr<SQLiteStore>* out) {
  std::unique_ptr<SQLiteStore> s(new SQLiteStore());
  if (Err e = openConn(path, false, &s->writer_)) return e.Wrap("open sqlite: ");
  {
    Query q(s->writer_.get(), "SELECT count(*) FROM sqlite_master", ctx);
    if (Err e = q.One()) return e.Wrap("ping sqlite: ");
  }
  if (!inMemoryPath(path)) {
    for (int i = 0; i < SQLiteStore::kReaders; i++) {
      std::unique_ptr<Conn> c;
      if (Err e = openConn(path, true, &c)) return e.Wrap("open sqlite: ");
      s->idle_.push_back(c.get());
      s->readers_.push_back(std::move(c));
    }
  }
  *out = std::move(s);
  return Err();
}

Err SQLiteStore::Migrate(const Ctx& ctx) {
  std::lock_guard<WriterLock> g(mu);
  if (!writer_) return errClosed();
  int n = 0;
  for (const char* sql : kDDL) {
    n++;
    if (ctx.Cancelled()) return errCanceled();
    if (Err e = execDDL(writer_.get(), sql)) {
      char prefix[32];
      std::snprintf(prefix, sizeof prefix, "ddl %d: ", n);
      return e.Wrap(prefix);
    }
  }
  if (Err e = addColumnIfMissing(ctx, "vaults", "deleted_at", "TEXT")) return e;
  // Refresh-token families: the token each one was issued from and when it
  // was first used (NULL for tokens made before, which start families).
  for (const char* column : {"family", "parent", "used_at"})
    if (Err e = addColumnIfMissing(ctx, "refresh_tokens", column, "TEXT")) return e;
  bool keyed = false;
  if (Err e = hasColumn("changes", "user_id", &keyed)) return e;
  if (!keyed) {
    if (ctx.Cancelled()) return errCanceled();
    Conn* c = writer_.get();
    if (Err e = execSimple(c, kBegin, ctx)) return e.Wrap("rekey changes: ");
    for (const char* sql : kRekeyChanges) {
      if (Err e = execDDL(c, sql)) {
        rollbackIfOpen(c);
        return e.Wrap("rekey changes: ");
      }
    }
    if (Err e = execSimple(c, kCommit, Ctx::Background())) {
      rollbackIfOpen(c);
      return e.Wrap("rekey changes: ");
    }
  }
  for (const char* sql : kExtraIndexes) {
    if (ctx.Cancelled()) return errCanceled();
    if (Err e = execDDL(writer_.get(), sql)) return e.Wrap("index: ");
  }
  return Err();
}

// Adds a column to a table made before the column existed. The names are the
// program's own constants, never outside input. Caller holds `mu`.
Err SQLiteStore::addColumnIfMissing(const Ctx& ctx, const std::string& table,
                                    const std::string& column, const std::string& type) {
  if (ctx.Cancelled()) return errCanceled();
  bool found = false;
  if (Err e = hasColumn(table, column, &found)) return e;
  if (found) return Err();
  return execDDL(writer_.get(), ("ALTER TABLE " + table + " ADD COLUMN " + column + " " + type).c_str());
}

// Whether the table has the column. Caller holds `mu`.
Err SQLiteStore::hasColumn(const std::string& table, const std::string& column, bool* has) {
  sqlite3_stmt* st = nullptr;
  std::string info = "PRAGMA table_info(" + table + ")";
  if (sqlite3_prepare_v2(writer_->db, info.c_str(), -1, &st, nullptr) != SQLITE_OK)
    return Err(sqlite3_errmsg(writer_->db));
  bool found = false;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(st, 1);
    if (name != nullptr && column == reinterpret_cast<const char*>(name)) found = true;
  }
  Err e;
  if (rc != SQLITE_DONE) e = Err(sqlite3_errmsg(writer_->db));
  sqlite3_finalize(st);
  if (!e) *has = found;
  return e;
}

// ---- users ----

Err SQLiteStore::CreateUser(const Ctx& ctx, const std::string& email,
                            const std::string& passwordHash, int64_t* id) {
  std::lock_guard<WriterLock> g(mu);
  if (!writer_) return errClosed();
  Query q(writer_.get(), kCreateUser, ctx);
  q.Bind(1, email);
  q.Bind(2, passwordHash);
  if (Err e = q.Exec()) return mapSQLErr(e);
  *id = q.LastID();
  return Err();
}

Err SQLiteStore::GetUserByEmail(const Ctx& ctx, const std::string& email, User* u) {
  ReadLease r(this);
  if (r.conn() == nullptr) return errClosed();
  Query q(r.conn(), kGetUserByEmail, ctx);
  q.Bind(1, email);
  if (Err e = q.One()) return mapSQLErr(e);
  u->ID = q.Int(0);
  u->Email = q.Text(1);
  u->PasswordHash = q.Text(2);
  return Err();
}

Err SQLiteStore::UpdatePasswordHash(const Ctx& ctx, int64_t userID,
                                    const std::string& passwordHash) {
  std::lock_guard<WriterLock> g(mu);
  if (!writer_) return errClosed();
  Conn* c = writer_.get();
  if (Err e = execSimple(c, kBegin, ctx)) {
    rollbackIfOpen(c);
    return e;
  }
  {
    Query q(c, kUpdatePasswordHash, ctx);
    q.Bind(1, userID);
    q.Bind(2, passwordHash);
    if (Err e = q.Exec()) {
      rollbackIfOpen(c);
      return e;
    }
  }
  {
    Query q(c, kRevokeUserRefreshTokens, ctx);
    q.Bind(1, userID);
    if (Err e = q.Exec()) {
      rollbackIfOpen(c);
      return e;
    }
  }
  if (Err e = execSimple(c, kCommit, ctx)) {
    rollbackIfOpen(c);
    return e;
  }
  return Err();
}

Err SQLiteStore::ListUsers(const Ctx& ctx, std::vector<User>* out) {
  out->clear();
  ReadLease r(this);
  if (r.conn() == nullptr) return errClosed();
  Query q(r.conn(), kListUsers, ctx);
  std::vector<User> users;
  while (q.Step()) users.push_back(User{q.Int(0), q.Text(1), q.Text(2)});
  if (q.err()) return q.err();
  *out = std::move(users);
  return Err();
}

Err SQLiteStore::DeleteUser(const Ctx& ctx, int64_t userID) {
  std::lock_guard<WriterLock> g(mu);
  if (!writer_) return errClosed();
  Conn* c = writer_.get();
  if (Err e = execSimple(c, kBegin, ctx)) return e;
  for (const char* sql : kDeleteUser) {
    Err e;
    {
      Query q(c, sql, ctx);
      q.Bind(1, userID);
      e = q.Exec();
    }
    if (e) {
      rollbackIfOpen(c);
      return e;
    }
  }
  if (ctx.Cancelled()) {
    rollbackIfOpen(c);
    return errCanceled();
  }
  Err e = execSimple(c, kCommit, Ctx::Background());
  if (e) rollbackIfOpen(c);
  return e;
}

Err SQLiteStore::UserBlobBytes(const Ctx& ctx, int64_t userID, int64_t* bytes) {
  ReadLease r(this);
  if (r.conn() == nullptr) return errClosed();
  Query q(r.conn(), kUserBlobBytes, ctx);
  q.Bind(1, userID);
  if (Err e = q.One()) return e;
  *bytes = q.Int(0);
  return Err();
}

// ---- refresh tokens ----
// Expiries are written with exactly three fraction digits, the database's own
// format, so that comparing them as text with "now" orders them correctly.

Err SQLiteStore::CreateRefreshToken(const Ctx& ctx, const std::string& tokenDigest,
                                    int64_t userID, Time expiresAt) {
  std::lock_guard<WriterLock> g(mu);
  if (!writer_) return errClosed();
  Query q(writer_.get(), kCreateRefreshToken, ctx);
  q.Bind(1, tokenDigest);
  q.Bind(2, userID);
  q.Bind(3, FormatMillis(expiresAt));
  return q.Exec();
}

Err SQLiteStore::GetRefreshTokenUser(const Ctx& ctx, const std::string& tokenDigest,
                                     int64_t* userID) {
  ReadLease r(this);
  if (r.conn() == nullptr) return errClosed();
  Query q(r.conn(), kGetRefreshTokenUser, ctx);
  q.Bind(1, tokenDigest);
  if (Err e = q.One()) return mapSQLErr(e);
  *userID = q.Int(0);
  return Err();
}

Err SQLiteStore::RetireRefreshToken(const Ctx& ctx, const std::string& tokenDigest, Time at) {
  std::lock_guard<WriterLock> g(mu);
  if (!writer_) return errClosed();
  Query q(writer_.get(), kRetireRefreshToken, ctx);
  q.Bind(1, tokenDigest);
  q.Bind(2, FormatMillis(at));
  return q.Exec();
}

Err SQLiteStore::RotateRefreshToken(const Ctx& ctx, const std::string& old, Time retireAt,
                                    const std::string& fresh, Time freshExpiry, int64_t* userID,
                                    RefreshOutcome* outcome) {
  std::lock_guard<WriterLock> g(mu);
  if (!writer_) return errClosed();
  Conn* c = writer_.get();
  if (Err e = execSimple(c, kBegin, ctx)) {
    rollbackIfOpen(c);
    return e;
  }
  auto fail = [c](Err e) {
    rollbackIfOpen(c);
    return e;
  };
  int64_t uid = 0;
  std::string family;
  {
    Query q(c, kRefreshLookup, ctx);
    q.Bind(1, old);
    Err e = q.One();
    if (e.Is(errDriverNoRows)) {
      // A revoked token comes back when a successor another holder branched
      // off replaced it: that branch goes with the whole family.
      Query rq(c, kRefreshRevokedFamily, ctx);
      rq.Bind(1, old);
      Err re = rq.One();
      if (re && !re.Is(errDriverNoRows)) return fail(re);
      *outcome = RefreshOutcome::kInvalid;
      if (re) return fail(Err());
      family = rq.Text(0);
      Query revoke(c, kRefreshRevokeFamily, ctx);
      revoke.Bind(1, family);
      if (Err ve = revoke.Exec()) return fail(ve);
      if (Err ce = execSimple(c, kCommit, Ctx::Background())) return fail(ce);
      *outcome = RefreshOutcome::kReused;
      return Err();
    }
    if (e) return fail(e);
    uid = q.Int(0);
    family = q.Text(1);
  }
  bool reused = false;
  {
    Query q(c, kRefreshSuccessorUsed, ctx);
    q.Bind(1, old);
    if (Err e = q.One()) return fail(e);
    reused = q.Int(0) != 0;
  }
  if (reused) {
    Query q(c, kRefreshRevokeFamily, ctx);
    q.Bind(1, family);
    if (Err e = q.Exec()) return fail(e);
  } else {
    {
      Query q(c, kRefreshRevokeSuccessors, ctx);
      q.Bind(1, old);
      if (Err e = q.Exec()) return fail(e);
    }
    {
      Query q(c, kRefreshMarkUsed, ctx);
      q.Bind(1, old);
      q.Bind(2, FormatMillis(retireAt));
      if (Err e = q.Exec()) return fail(e);
    }
    Query q(c, kRefreshCreateChild, ctx);
    q.Bind(1, fresh);
    q.Bind(2, uid);
    q.Bind(3, FormatMillis(freshExpiry));
    q.Bind(4, family);
    q.Bind(5, old);
    if (Err e = q.Exec()) return fail(e);
  }
  // The revocation is kept even when the client has gone.
  if (Err e = execSimple(c, kCommit, Ctx::Background())) return fail(e);
  *outcome = reused ? RefreshOutcome::kReused : RefreshOutcome::kRotated;
  if (!reused) *userID = uid;
  return Err();
}

// ---- devices ----

Err SQLiteStore::CreateDevice(const Ctx& ctx, const std::string& deviceID, int64_t userID) {
  std::lock_guard<WriterLock> g(mu);
  if (!writer_) return errClosed();
  Query q(writer_.get(), kCreateDevice, ctx);
  q.Bind(1, deviceID);
  q.Bind(2, userID);
  return mapSQLErr(q.Exec());
}

// ---- vaults ----

Err SQLiteStore::ListVaults(const Ctx& ctx, int64_t userID, std::vector<Vault>* out) {
  out->clear();
  ReadLease r(this);
  if (r.conn() == nullptr) return errClosed();
  Query q(r.conn(), kListVaults, ctx);
  q.Bind(1, userID);
  std::vector<Vault> vaults;
  while (q.Step()) vaults.push_back(Vault{q.Int(0), q.Int(1), q.Text(2), q.TimeCol(3)});
  if (q.err()) return q.err();
  *out = std::move(vaults);
  return Err();
}

Err SQLiteStore::CreateVault(const Ctx& ctx, int64_t userID, const std::string& name,
                             int64_t* id) {
  std::lock_guard<WriterLock> g(mu);
  if (!writer_) return errClosed();
  Query q(writer_.get(), kCreateVault, ctx);
  q.Bind(1, userID);
  q.Bind(2, name);
  if (Err e = q.Exec()) return e;
  *id = q.LastID();
  return Err();
}

Err SQLiteStore::VaultOwnedBy(const Ctx& ctx, int64_t vaultID, int64_t userID, bool* owned) {
  ReadLease r(this);
  if (r.conn() == nullptr) return errClosed();
  Query q(r.conn(), kVaultOwnedBy, ctx);
  q.Bind(1, vaultID);
  q.Bind(2, userID);
  if (Err e = q.One()) return e;
  *owned = q.Int(0) != 0;
  return Err();
}

Err SQLiteStore::DeleteVault(const Ctx& ctx, int64_t vaultID, int64_t userID) {
  std::lock_guard<WriterLock> g(mu);
  if (!writer_) return errClosed();
  Query q(writer_.get(), kDeleteVault, ctx);
  q.Bind(1, vaultID);
  q.Bind(2, userID);
  if (Err e = q.Exec()) return e;
  if (q.Changes() == 0) return ErrNoRows;
  return Err();
}

Err SQLiteStore::ListDeletedVaultIDs(const Ctx& ctx, int64_t userID,
                                     std::vector<int64_t>* out) {
  out->clear();
  ReadLease r(this);
  if (r.conn() == nullptr) return errClosed();
  Query q(r.conn(), kListDeletedVaultIDs, ctx);
  q.Bind(1, userID);
  std::vector<int64_t> ids;
  while (q.Step()) ids.push_back(q.Int(0));
  if (q.err()) return q.err();
  *out = std::move(ids);
  return Err();
}

Err SQLiteStore::RenameVault(const Ctx& ctx, int64_t vaultID, int64_t userID,
                             const std::string& name) {
  std::lock_guard<WriterLock> g(mu);
  if (!writer_) return errClosed();
  Query q(writer_.get(), kRenameVault, ctx);
  q.Bind(1, vaultID);
  q.Bind(2, userID);
  q.Bind(3, name);
  if (Err e = q.Exec()) return e;
  // SQLite counts every row the WHERE matched, also when the name is unchanged.
  if (q.Changes() == 0) return ErrNoRows;
  return Err();
}

// ---- blobs ----

// Uploads that arrive together share one commit.
Err SQLiteStore::PutBlob(const Ctx& ctx, const std::string& hash, int64_t userID,
                         const std::string& content) {
  return GroupWrite(ctx, [&](Tx& tx) { return tx.PutBlob(ctx, hash, userID, content); });
}

Err SQLiteStore::GetBlob(const Ctx& ctx, const std::string& hash, int64_t userID,
                         std::string* content) {
  ReadLease r(this);
  if (r.conn() == nullptr) return errClosed();
  {
    // The statement stays open while the bytes are read, so both see the
    // same snapshot.
    Query q(r.conn(), kGetBlobRow, ctx);
    q.Bind(1, hash);
    q.Bind(2, userID);
    if (Err e = q.One()) return mapSQLErr(e);
    sqlite3_blob* b = nullptr;
    if (sqlite3_blob_open(r.conn()->db, "main", "blobs", "content", q.Int(0), 0, &b) == SQLITE_OK) {
      std::string out;
      out.resize(static_cast<size_t>(sqlite3_blob_bytes(b)));
      int rc = out.empty() ? SQLITE_OK : sqlite3_blob_read(b, out.data(), static_cast<int>(out.size()), 0);
      sqlite3_blob_close(b);
      if (rc == SQLITE_OK) {
        *content = std::move(out);
        return Err();
      }
    } else if (b != nullptr) {
      sqlite3_blob_close(b);
    }
  }
  Query q(r.conn(), kGetBlob, ctx);
  q.Bind(1, hash);
  q.Bind(2, userID);
  if (Err e = q.One()) return mapSQLErr(e);
  *content = q.Blob(0);
  return Err();
}

Err SQLiteStore::ReadBlobRange(const Ctx& ctx, const std::string& hash, int64_t userID,
                               uint64_t offset, size_t n, std::string* out, uint64_t* size) {
  ReadLease r(this);
  if (r.conn() == nullptr) return errClosed();
  Query q(r.conn(), kGetBlobRow, ctx);
  q.Bind(1, hash);
  q.Bind(2, userID);
  if (Err e = q.One()) return mapSQLErr(e);
  sqlite3_blob* b = nullptr;
  if (sqlite3_blob_open(r.conn()->db, "main", "blobs", "content", q.Int(0), 0, &b) != SQLITE_OK) {
    if (b != nullptr) sqlite3_blob_close(b);
    return Err(sqlite3_errmsg(r.conn()->db));
  }
  const uint64_t total = static_cast<uint64_t>(sqlite3_blob_bytes(b));
  const size_t take = offset < total ? static_cast<size_t>(std::min<uint64_t>(n, total - offset)) : 0;
  // Overwritten whole below: no need to clear it first.
  std::string got = TakeBuffer(take);
  int rc = take == 0 ? SQLITE_OK
                     : sqlite3_blob_read(b, got.data(), static_cast<int>(take), static_cast<int>(offset));
  sqlite3_blob_close(b);
  if (rc != SQLITE_OK) return Err(sqlite3_errstr(rc));
  *out = std::move(got);
  *size = total;
  return Err();
}

// ---- change log ----

Err SQLiteStore::Pull(const Ctx& ctx, int64_t vaultID, int64_t cursor, int limit,
                      std::vector<Change>* out, int64_t* next) {
  out->clear();
  ReadLease r(this);
  if (r.conn() == nullptr) return errClosed();
  Query q(r.conn(), kPull, ctx);
  q.Bind(1, vaultID);
  q.Bind(2, cursor);
  q.Bind(3, static_cast<int64_t>(limit));
  std::vector<Change> changes;
  // A page is often full: its entries are made in place, never moved.
  changes.reserve(static_cast<size_t>(std::clamp(limit, 0, 1000)));
  while (q.Step()) {
    Change c;
    c.ID = q.Int(0);
    c.VaultID = q.Int(1);
    c.DeviceID = q.Text(2);
    c.ClientID = q.Text(3);
    c.Path = q.Text(4);
    c.Op = q.Text(5);
    c.BlobHash = q.OptText(6);
    c.Version = q.Int(7);
    c.BaseVer = q.Int(8);
    c.CreatedAt = q.TimeCol(9);
    changes.push_back(std::move(c));
  }
  if (q.err()) return q.err();
  *next = changes.empty() ? cursor : changes.back().ID;
  *out = std::move(changes);
  return Err();
}

Err SQLiteStore::History(const Ctx& ctx, int64_t vaultID, int64_t ownerID,
                         const std::string& path, int limit, std::vector<Version>* out) {
  out->clear();
  ReadLease r(this);
  if (r.conn() == nullptr) return errClosed();
  Query q(r.conn(), kHistory, ctx);
  q.Bind(1, vaultID);
  q.Bind(2, path);
  q.Bind(3, ownerID);
  q.Bind(4, static_cast<int64_t>(limit));
  std::vector<Version> versions;
  while (q.Step()) {
    Version v;
    v.Version = q.Int(0);
    v.Op = q.Text(1);
    v.BlobHash = q.OptText(2);
    v.Size = q.Int(3);
    v.DeviceID = q.Text(4);
    v.CreatedAt = q.TimeCol(5);
    versions.push_back(std::move(v));
  }
  if (q.err()) return q.err();
  *out = std::move(versions);
  return Err();
}

Err SQLiteStore::DeletedFiles(const Ctx& ctx, int64_t vaultID, int64_t ownerID,
                              std::vector<DeletedFile>* out) {
  out->clear();
  ReadLease r(this);
  if (r.conn() == nullptr) return errClosed();
  Query q(r.conn(), kDeletedFiles, ctx);
  q.Bind(1, vaultID);
  q.Bind(2, ownerID);
  std::vector<DeletedFile> files;
  while (q.Step()) {
    DeletedFile f;
    f.Path = q.Text(0);
    f.Version = q.Int(1);
    f.BlobHash = q.OptText(2);
    f.Size = q.Int(3);
    f.DeletedAt = q.TimeCol(4);
    files.push_back(std::move(f));
  }
  if (q.err()) return q.err();
  *out = std::move(files);
  return Err();
}

Err SQLiteStore::ListHeads(const Ctx& ctx, int64_t vaultID, std::vector<Head>* out) {
  out->clear();
  ReadLease r(this);
  if (r.conn() == nullptr) return errClosed();
  Query q(r.conn(), kListHeads, ctx);
  q.Bind(1, vaultID);
  std::vector<Head> heads;
  while (q.Step()) heads.push_back(Head{vaultID, q.Text(0), q.Int(1), q.OptText(2), false});
  if (q.err()) return q.err();
  *out = std::move(heads);
  return Err();
}

// ---- MCP tokens ----

Err SQLiteStore::CreateMCPToken(const Ctx& ctx, const std::string& tokenDigest, int64_t userID,
                                const std::string& name) {
  std::lock_guard<WriterLock> g(mu);
  if (!writer_) return errClosed();
  Query q(writer_.get(), kCreateMCPToken, ctx);
  q.Bind(1, tokenDigest);
  q.Bind(2, userID);
  q.Bind(3, name);
  q.Bind(4, tokenDigest.substr(0, 8));
  return mapSQLErr(q.Exec());
}

Err SQLiteStore::GetMCPTokenUser(const Ctx& ctx, const std::string& tokenDigest,
                                 int64_t* userID) {
  {
    ReadLease r(this);
    if (r.conn() == nullptr) return errClosed();
    Query q(r.conn(), kGetMCPTokenUser, ctx);
    q.Bind(1, tokenDigest);
    if (Err e = q.One()) return mapSQLErr(e);
    *userID = q.Int(0);
  }
  // Recording the use is best effort: the token was valid either way.
  std::lock_guard<WriterLock> g(mu);
  if (writer_) {
    Query q(writer_.get(), kTouchMCPToken, ctx);
    q.Bind(1, tokenDigest);
    (void)q.Exec();
  }
  return Err();
}

Err SQLiteStore::ListMCPTokens(const Ctx& ctx, int64_t userID, std::vector<MCPToken>* out) {
  out->clear();
  ReadLease r(this);
  if (r.conn() == nullptr) return errClosed();
  Query q(r.conn(), kListMCPTokens, ctx);
  q.Bind(1, userID);
  std::vector<MCPToken> tokens;
  while (q.Step()) {
    MCPToken t;
    t.ID = q.Int(0);
    t.Name = q.Text(1);
    t.Prefix = q.Text(2);
    t.CreatedAt = q.TimeCol(3);
    if (!q.IsNull(4)) t.LastUsedAt = q.TimeCol(4);
    tokens.push_back(std::move(t));
  }
  if (q.err()) return q.err();
  *out = std::move(tokens);
  return Err();
}

Err SQLiteStore::DeleteMCPToken(const Ctx& ctx, int64_t userID, int64_t tokenID) {
  std::lock_guard<WriterLock> g(mu);
  if (!writer_) return errClosed();
  Query q(writer_.get(), kDeleteMCPToken, ctx);
  q.Bind(1, userID);
  q.Bind(2, tokenID);
  if (Err e = q.Exec()) return mapSQLErr(e);
  if (q.Changes() == 0) return ErrNoRows;
  return Err();
}

// ---- transactions ----

Err SQLiteStore::BeginTx(const Ctx& ctx, std::unique_ptr<Tx>* tx) {
  if (ctx.Cancelled()) return errCanceled();
  mu.lock();
  if (!writer_) {
    mu.unlock();
    return errClosed();
  }
  if (Err e = execSimple(writer_.get(), kBegin, ctx)) {
    rollbackIfOpen(writer_.get());
    mu.unlock();
    return e;
  }
  *tx = std::make_unique<SQLiteTx>(this, ctx);
  return Err();
}

SQLiteTx::~SQLiteTx() { (void)Rollback(); }

Err SQLiteTx::usable() const {
  if (done_) return errTxDone();
  if (member_) {
    // Never ends the shared transaction: the writer rolls back to the
    // member's savepoint.
    if (ctx_.Cancelled()) return errCanceled();
    if (sqlite3_get_autocommit(store_->writer_->db)) return errTxDone();
    return Err();
  }
  if (ctx_.Cancelled()) {
    rollbackIfOpen(store_->writer_.get());
    return errCanceled();
  }
  // A failure the database answered by rolling back (a full disk, an
  // interrupted write) ends the transaction: later statements must not run
  // outside it.
  if (sqlite3_get_autocommit(store_->writer_->db)) return errTxDone();
  return Err();
}

Err SQLiteTx::after(Err e) {
  if (e && !member_ && ctx_.Cancelled()) rollbackIfOpen(store_->writer_.get());
  return e;
}

// Each statement's run ends (its Query is destroyed) before after() may roll
// the transaction back.
Err SQLiteTx::ChangeExists(const Ctx& ctx, int64_t userID, const std::string& deviceID,
                           const std::string& clientChangeID, bool* exists) {
  if (Err e = usable()) return e;
  Err e;
  {
    Query q(store_->writer_.get(), kChangeExists, qctx(ctx), txctx());
    q.Bind(1, deviceID);
    q.Bind(2, clientChangeID);
    q.Bind(3, userID);
    e = q.One();
    if (!e) *exists = q.Int(0) != 0;
  }
  return after(e);
}

Err SQLiteTx::CurrentVersion(const Ctx& ctx, int64_t vaultID, const std::string& path,
                             int64_t* version, std::optional<std::string>* blobHash) {
  if (Err e = usable()) return e;
  Err e;
  {
    Query q(store_->writer_.get(), kCurrentVersion, qctx(ctx), txctx());
    q.Bind(1, vaultID);
    q.Bind(2, path);
    if (q.Step()) {
      *version = q.Int(0);
      *blobHash = q.OptText(1);
      return Err();
    }
    e = q.err();
    if (!e) {
      *version = 0;
      *blobHash = std::nullopt;
    }
  }
  return after(e);
}

Err SQLiteTx::BlobExists(const Ctx& ctx, const std::string& hash, int64_t userID,
                         bool* exists) {
  if (Err e = usable()) return e;
  if (knownBlobs_.count({userID, hash}) != 0) {
    *exists = true;
    return Err();
  }
  Err e;
  {
    Query q(store_->writer_.get(), kBlobExists, qctx(ctx), txctx());
    q.Bind(1, hash);
    q.Bind(2, userID);
    e = q.One();
    if (!e) *exists = q.Int(0) != 0;
  }
  if (!e && *exists) knownBlobs_.emplace(userID, hash);
  return after(e);
}

namespace {
// The texts as a JSON array for json_each: quotes, backslashes and control
// characters escaped, every other byte copied (SQLite's JSON reader gives
// them back unchanged). False when a text holds a NUL, which json_each would
// cut short: such a batch is asked item by item.
bool JSONTextArray(const std::vector<std::string>& texts, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  size_t n = 2;
  for (const auto& t : texts) n += t.size() + 3;
  out->clear();
  out->reserve(n);
  out->push_back('[');
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out->push_back(',');
    out->push_back('"');
    for (unsigned char ch : texts[i]) {
      if (ch == 0) return false;
      if (ch == '"' || ch == '\\') {
        out->push_back('\\');
        out->push_back(static_cast<char>(ch));
      } else if (ch < 0x20) {
        out->append("\\u00");
        out->push_back(kHex[ch >> 4]);
        out->push_back(kHex[ch & 15]);
      } else {
        out->push_back(static_cast<char>(ch));
      }
    }
    out->push_back('"');
  }
  out->push_back(']');
  return true;
}
}  // namespace

// Runs one of the json_each statements with (first, array) bound and calls
// row(query, index) for each row, its index taken from the first column.
template <typename First, typename F>
Err SQLiteTx::batchQuery(const Ctx& ctx, const char* sql, const First& first,
                         const std::string& array, size_t n, F&& row,
                         std::optional<int64_t> third) {
  if (Err e = usable()) return e;
  Err e;
  {
    Query q(store_->writer_.get(), sql, qctx(ctx), txctx());
    q.Bind(1, first);
    q.Bind(2, array);
    if (third) q.Bind(3, *third);
    while (q.Step()) {
      int64_t at = q.Int(0);
      if (at < 0 || static_cast<uint64_t>(at) >= n) continue;
      row(q, static_cast<size_t>(at));
    }
    e = q.err();
  }
  return after(e);
}

Err SQLiteTx::ChangesExist(const Ctx& ctx, int64_t userID, const std::string& deviceID,
                           const std::vector<std::string>& clientIDs, std::vector<bool>* found) {
  std::string array;
  if (!JSONTextArray(clientIDs, &array))
    return Tx::ChangesExist(ctx, userID, deviceID, clientIDs, found);
  std::vector<bool> got(clientIDs.size(), false);
  Err e = batchQuery(
      ctx, kChangesExist, deviceID, array, clientIDs.size(),
      [&](const Query&, size_t i) { got[i] = true; }, userID);
  if (e) return e;
  *found = std::move(got);
  return Err();
}

Err SQLiteTx::CurrentVersions(const Ctx& ctx, int64_t vaultID, const std::vector<std::string>& paths,
                              std::vector<Head>* heads) {
  std::string array;
  if (!JSONTextArray(paths, &array)) return Tx::CurrentVersions(ctx, vaultID, paths, heads);
  std::vector<Head> got(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    got[i].VaultID = vaultID;
    got[i].Path = paths[i];
  }
  Err e = batchQuery(ctx, kCurrentVersions, vaultID, array, paths.size(),
                     [&](const Query& q, size_t i) {
                       got[i].Version = q.Int(1);
                       got[i].BlobHash = q.OptText(2);
                     });
  if (e) return e;
  *heads = std::move(got);
  return Err();
}

Err SQLiteTx::BlobsExist(const Ctx& ctx, int64_t userID, const std::vector<std::string>& hashes,
                         std::vector<bool>* found) {
  std::string array;
  if (!JSONTextArray(hashes, &array)) return Tx::BlobsExist(ctx, userID, hashes, found);
  std::vector<bool> got(hashes.size(), false);
  Err e = batchQuery(ctx, kBlobsExist, userID, array, hashes.size(),
                     [&](const Query&, size_t i) { got[i] = true; });
  if (e) return e;
  *found = std::move(got);
  return Err();
}

Err SQLiteTx::UpsertHead(const Ctx& ctx, const Head& h) {
  if (Err e = usable()) return e;
  Err e;
  {
    Query q(store_->writer_.get(), kUpsertHead, qctx(ctx), txctx());
    q.Bind(1, h.VaultID);
    q.Bind(2, h.Path);
    q.Bind(3, h.Version);
    q.Bind(4, h.BlobHash);
    q.Bind(5, static_cast<int64_t>(h.Deleted ? 1 : 0));
    e = q.Exec();
  }
  return after(e);
}

Err SQLiteTx::AppendChange(const Ctx& ctx, Change* c) {
  if (Err e = usable()) return e;
  Err e;
  {
    Query q(store_->writer_.get(), kAppendChange, qctx(ctx), txctx());
    q.Bind(1, c->VaultID);
    q.Bind(2, c->DeviceID);
    q.Bind(3, c->ClientID);
    q.Bind(4, c->Path);
    q.Bind(5, c->Op);
    q.Bind(6, c->BlobHash);
    q.Bind(7, c->Version);
    q.Bind(8, c->BaseVer);
    q.Bind(9, c->UserID);
    e = q.Exec();
    if (!e) c->ID = q.LastID();
  }
  return after(e);
}

namespace {
// Batches are written kRowsPerInsert rows per statement: one statement
// run per many rows instead of one per row.
constexpr size_t kRowsPerInsert = 32;

std::string MultiRow(const char* head, const char* row, const char* tail) {
  std::string sql = head;
  for (size_t i = 0; i < kRowsPerInsert; ++i) {
    if (i > 0) sql += ", ";
    sql += row;
  }
  return sql + tail;
}

const char* UpsertHeadsSQL() {
  static const std::string sql = MultiRow(
      "INSERT INTO heads (vault_id, path, version, blob_hash, deleted) VALUES ", "(?, ?, ?, ?, ?)",
      " ON CONFLICT (vault_id, path) DO UPDATE SET version = excluded.version,"
      " blob_hash = excluded.blob_hash, deleted = excluded.deleted");
  return sql.c_str();
}

const char* AppendChangesSQL() {
  static const std::string sql = MultiRow(
      "INSERT INTO changes (vault_id, device_id, client_change_id, path, op, blob_hash, version,"
      " base_version, user_id) VALUES ",
      "(?, ?, ?, ?, ?, ?, ?, ?, ?)", "");
  return sql.c_str();
}
}  // namespace

Err SQLiteTx::UpsertHeads(const Ctx& ctx, const std::vector<Head>& heads) {
  size_t i = 0;
  for (; i + kRowsPerInsert <= heads.size(); i += kRowsPerInsert) {
    if (Err e = usable()) return e;
    Err e;
    {
      Query q(store_->writer_.get(), UpsertHeadsSQL(), qctx(ctx), txctx());
      int p = 1;
      for (size_t k = i; k < i + kRowsPerInsert; ++k) {
        const Head& h = heads[k];
        q.Bind(p++, h.VaultID);
        q.Bind(p++, h.Path);
        q.Bind(p++, h.Version);
        q.Bind(p++, h.BlobHash);
        q.Bind(p++, static_cast<int64_t>(h.Deleted ? 1 : 0));
      }
      e = q.Exec();
    }
    if (Err a = after(e)) return a;
  }
  for (; i < heads.size(); ++i)
    if (Err e = UpsertHead(ctx, heads[i])) return e;
  return Err();
}

Err SQLiteTx::AppendChanges(const Ctx& ctx, std::vector<Change>* changes) {
  size_t i = 0;
  for (; i + kRowsPerInsert <= changes->size(); i += kRowsPerInsert) {
    if (Err e = usable()) return e;
    Err e;
    int64_t last = 0;
    {
      Query q(store_->writer_.get(), AppendChangesSQL(), qctx(ctx), txctx());
      int p = 1;
      for (size_t k = i; k < i + kRowsPerInsert; ++k) {
        const Change& c = (*changes)[k];
        q.Bind(p++, c.VaultID);
        q.Bind(p++, c.DeviceID);
        q.Bind(p++, c.ClientID);
        q.Bind(p++, c.Path);
        q.Bind(p++, c.Op);
        q.Bind(p++, c.BlobHash);
        q.Bind(p++, c.Version);
        q.Bind(p++, c.BaseVer);
        q.Bind(p++, c.UserID);
      }
      e = q.Exec();
      if (!e) last = q.LastID();
    }
    if (Err a = after(e)) return a;
    // One statement's rows take consecutive ids, in order.
    for (size_t k = 0; k < kRowsPerInsert; ++k)
      (*changes)[i + k].ID = last - static_cast<int64_t>(kRowsPerInsert - 1 - k);
  }
  for (; i < changes->size(); ++i)
    if (Err e = AppendChange(ctx, &(*changes)[i])) return e;
  return Err();
}

Err SQLiteTx::PutBlob(const Ctx& ctx, const std::string& hash, int64_t userID,
                      const std::string& content) {
  if (Err e = usable()) return e;
  Err e;
  {
    Query q(store_->writer_.get(), kPutBlob, qctx(ctx), txctx());
    q.Bind(1, hash);
    q.Bind(2, userID);
    q.Bind(3, static_cast<int64_t>(content.size()));
    q.BindBlob(4, content);
    e = q.Exec();
  }
  if (!e) knownBlobs_.emplace(userID, hash);
  return after(e);
}

Err SQLiteTx::Commit() {
  if (done_) return Err();
  done_ = true;
  if (member_) return Err();  // the writer commits the group
  Conn* c = store_->writer_.get();
  Err e;
  if (ctx_.Cancelled()) {
    // The client went away: its transaction must not take effect.
    rollbackIfOpen(c);
    e = errCanceled();
  } else if (sqlite3_get_autocommit(c->db)) {
    e = errTxDone();
  } else {
    e = execSimple(c, kCommit, Ctx::Background());
    if (e) rollbackIfOpen(c);
  }
  store_->mu.unlock();
  return e;
}

Err SQLiteTx::Rollback() {
  if (done_) return Err();
  done_ = true;
  if (member_) return Err();  // the writer rolls back to the savepoint
  Err e = rollbackIfOpen(store_->writer_.get());
  store_->mu.unlock();
  return e;
}

}  // namespace pelnik::store
