#include "store/pg.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>
#include <pthread.h>

#include <pqxx/pqxx>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pelnik::store {

// Times are read as text in UTC with microseconds, the database's precision.
#define PELNIK_PG_TIME(col) "to_char((" col ") AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')"

namespace {

const char kDriverNoRowsTag = 0;
// A single-row query that found nothing; mapPGErr turns it into ErrNoRows.
const Err errDriverNoRows("no rows in result set", &kDriverNoRowsTag);

Err errCanceled() { return Err("context canceled"); }
Err errClosed() { return Err("closed pool"); }
Err errTxClosed() { return Err("tx is closed"); }
Err errCommitRollback() { return Err("commit unexpectedly resulted in rollback"); }

// libpq's messages span lines and carry a severity prefix with two blanks;
// errors here are one line each.
std::string OneLine(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  bool space = false;
  for (char ch : in) {
    bool ws = ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r';
    if (ws) {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(ch);
  }
  return out;
}

// The server's primary message (without DETAIL/HINT lines) and its SQLSTATE.
std::string SQLErrText(const pqxx::sql_error& e) {
  std::string what = e.what();
  size_t nl = what.find('\n');
  std::string first = OneLine(nl == std::string::npos ? what : what.substr(0, nl));
  if (!e.sqlstate().empty()) first += " (SQLSTATE " + e.sqlstate() + ")";
  return first;
}

// Runs f, turning every exception into an error value. *sqlstate receives
// the server's SQLSTATE of a failed statement.
template <typename F>
Err Guard(F&& f, std::string* sqlstate = nullptr) {
  try {
    f();
    return Err();
  } catch (const pqxx::sql_error& e) {
    if (sqlstate != nullptr) *sqlstate = e.sqlstate();
    return Err(SQLErrText(e));
  } catch (const std::exception& e) {
    return Err(OneLine(e.what()));
  }
}

// mapPGErr: the driver's no-rows error becomes ErrNoRows and a unique
// violation ErrEmailExists. Only CreateUser passes a SQLSTATE: there the one
// unique constraint that can fail is the e-mail address's. Elsewhere a
// duplicate (a device id, a token digest) stays the database's own error.
Err mapPGErr(const Err& e, const std::string& sqlstate = "") {
  if (e.ok()) return e;
  if (e.Is(errDriverNoRows)) return ErrNoRows;
  if (sqlstate == "23505") return ErrEmailExists;
  return e;
}

// Text parameters: PostgreSQL text cannot hold a NUL byte, and libpq would
// silently cut the value at it. Such a value is refused instead.
void CheckParam(const std::string& s) {
  if (s.find('\0') != std::string::npos)
    throw std::invalid_argument("invalid byte sequence for encoding \"UTF8\": 0x00");
}
template <typename T>
void CheckParam(const T&) {}

template <typename... Args>
pqxx::result Exec(pqxx::transaction_base& t, const char* name, Args&&... args) {
  (CheckParam(args), ...);
  return t.exec_prepared(name, std::forward<Args>(args)...);
}

// A nullable text parameter: nullptr is SQL NULL.
const char* Nullable(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  CheckParam(*s);
  return s->c_str();
}

std::optional<std::string> OptText(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return f.as<std::string>();
}

Time TimeOf(const pqxx::field& f) {
  if (f.is_null()) return Time{};
  Time t;
  if (!ParseRFC3339(f.c_str(), &t)) return Time{};
  return t;
}

// ---- schema ----

// The schema, in order; a failure is reported with its number counted from 1.
const char* const kDDL[] = {
    "CREATE TABLE IF NOT EXISTS users ("
    " id BIGSERIAL PRIMARY KEY,"
    " email TEXT UNIQUE NOT NULL,"
    " password_hash TEXT NOT NULL,"
    " created_at TIMESTAMPTZ NOT NULL DEFAULT now())",

    "CREATE TABLE IF NOT EXISTS vaults ("
    " id BIGSERIAL PRIMARY KEY,"
    " user_id BIGINT NOT NULL REFERENCES users(id),"
    " name TEXT NOT NULL,"
    " created_at TIMESTAMPTZ NOT NULL DEFAULT now())",

    "ALTER TABLE vaults ADD COLUMN IF NOT EXISTS deleted_at TIMESTAMPTZ",

    "CREATE TABLE IF NOT EXISTS devices ("
    " id TEXT PRIMARY KEY,"
    " user_id BIGINT NOT NULL REFERENCES users(id),"
    " created_at TIMESTAMPTZ NOT NULL DEFAULT now())",

    "CREATE TABLE IF NOT EXISTS blobs ("
    " hash TEXT NOT NULL,"
    " user_id BIGINT NOT NULL REFERENCES users(id),"
    " size BIGINT NOT NULL,"
    " content BYTEA NOT NULL,"
    " created_at TIMESTAMPTZ NOT NULL DEFAULT now(),"
    " PRIMARY KEY (hash, user_id))",

    "CREATE TABLE IF NOT EXISTS heads ("
    " vault_id BIGINT NOT NULL,"
    " path TEXT NOT NULL,"
    " version BIGINT NOT NULL DEFAULT 0,"
    " blob_hash TEXT,"
    " deleted BOOLEAN NOT NULL DEFAULT FALSE,"
    " PRIMARY KEY (vault_id, path))",

    "CREATE TABLE IF NOT EXISTS changes ("
    " id BIGSERIAL PRIMARY KEY,"
    " vault_id BIGINT NOT NULL,"
    " device_id TEXT NOT NULL,"
    " client_change_id TEXT NOT NULL,"
    " path TEXT NOT NULL,"
    " op TEXT NOT NULL CHECK (op IN ('upsert', 'delete')),"
    " blob_hash TEXT,"
    " version BIGINT NOT NULL,"
    " base_version BIGINT NOT NULL DEFAULT 0,"
    " created_at TIMESTAMPTZ NOT NULL DEFAULT now(),"
    " user_id BIGINT NOT NULL DEFAULT 0,"
    " CONSTRAINT changes_user_device_client_key UNIQUE (user_id, device_id, client_change_id))",

    "CREATE INDEX IF NOT EXISTS idx_changes_vault ON changes (vault_id, id)",

    "CREATE TABLE IF NOT EXISTS mcp_tokens ("
    " id BIGSERIAL PRIMARY KEY,"
    " token_hash TEXT NOT NULL UNIQUE,"
    " user_id BIGINT NOT NULL REFERENCES users(id),"
    " name TEXT NOT NULL DEFAULT '',"
    " prefix TEXT NOT NULL DEFAULT '',"
    " created_at TIMESTAMPTZ NOT NULL DEFAULT now(),"
    " last_used_at TIMESTAMPTZ)",

    "CREATE TABLE IF NOT EXISTS refresh_tokens ("
    " token TEXT PRIMARY KEY,"
    " user_id BIGINT NOT NULL REFERENCES users(id),"
    " expires_at TIMESTAMPTZ NOT NULL,"
    " created_at TIMESTAMPTZ NOT NULL DEFAULT now())",
};

// Indexes for per-path history and trash look-ups and for the per-user scans
// of DeleteUser, UserBlobBytes and the foreign-key checks of deleting a user.
const char* const kExtraIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_changes_path ON changes (vault_id, path, version)",
    "CREATE INDEX IF NOT EXISTS idx_vaults_user ON vaults (user_id)",
    "CREATE INDEX IF NOT EXISTS idx_blobs_user ON blobs (user_id)",
    "CREATE INDEX IF NOT EXISTS idx_devices_user ON devices (user_id)",
    "CREATE INDEX IF NOT EXISTS idx_mcp_tokens_user ON mcp_tokens (user_id)",
    "CREATE INDEX IF NOT EXISTS idx_refresh_tokens_user ON refresh_tokens (user_id)",
    // Refresh-token families: the token each one was issued from and when it
    // was first used (NULL for tokens made before, which start families).
    "ALTER TABLE refresh_tokens ADD COLUMN IF NOT EXISTS family TEXT,"
    " ADD COLUMN IF NOT EXISTS parent TEXT, ADD COLUMN IF NOT EXISTS used_at TIMESTAMPTZ",
    "CREATE INDEX IF NOT EXISTS idx_refresh_tokens_parent ON refresh_tokens (parent)",
    "CREATE INDEX IF NOT EXISTS idx_refresh_tokens_family ON refresh_tokens (family)",
};

// A database made when client ids were unique per device across all users
// gets the per-user replay key (user, device, client change id), each
// entry's owner taken from its vault. Runs once: only while the column is
// missing.
const char kChangesKeyed[] =
    "SELECT EXISTS (SELECT 1 FROM information_schema.columns"
    " WHERE table_schema = current_schema() AND table_name = 'changes' AND column_name = 'user_id')";
const char* const kRekeyChanges[] = {
    "ALTER TABLE changes ADD COLUMN user_id BIGINT NOT NULL DEFAULT 0",
    "UPDATE changes c SET user_id = v.user_id FROM vaults v WHERE v.id = c.vault_id",
    "ALTER TABLE changes DROP CONSTRAINT IF EXISTS changes_device_id_client_change_id_key",
    "ALTER TABLE changes ADD CONSTRAINT changes_user_device_client_key"
    " UNIQUE (user_id, device_id, client_change_id)",
};

// Two servers migrating one database at once would race on the catalogue;
// the migration holds this session lock. Negative, so never a vault id.
const char kMigrateLock[] = "SELECT pg_advisory_lock(-7305516148377510001)";
const char kMigrateUnlock[] = "SELECT pg_advisory_unlock(-7305516148377510001)";

// ---- statements (prepared per connection on first use) ----

struct Stmt {
  const char* name;
  const char* sql;
};

const char kCreateUser[] = "create_user";
const char kGetUserByEmail[] = "get_user_by_email";
const char kUpdatePasswordHash[] = "update_password_hash";
const char kListUsers[] = "list_users";
const char kUserBlobBytes[] = "user_blob_bytes";
const char kCreateRefreshToken[] = "create_refresh_token";
const char kGetRefreshTokenUser[] = "get_refresh_token_user";
const char kRetireRefreshToken[] = "retire_refresh_token";
const char kCreateDevice[] = "create_device";
const char kListVaults[] = "list_vaults";
const char kCreateVault[] = "create_vault";
const char kVaultOwnedBy[] = "vault_owned_by";
const char kDeleteVault[] = "delete_vault";
const char kListDeletedVaultIDs[] = "list_deleted_vault_ids";
const char kRenameVault[] = "rename_vault";
const char kPutBlob[] = "put_blob";
const char kGetBlob[] = "get_blob";
const char kGetBlobRange[] = "get_blob_range";
const char kPull[] = "pull";
const char kHistory[] = "history";
const char kDeletedFiles[] = "deleted_files";
const char kListHeads[] = "list_heads";
const char kCreateMCPToken[] = "create_mcp_token";
const char kGetMCPTokenUser[] = "get_mcp_token_user";
const char kTouchMCPToken[] = "touch_mcp_token";
const char kListMCPTokens[] = "list_mcp_tokens";
const char kDeleteMCPToken[] = "delete_mcp_token";
const char kChangeExists[] = "change_exists";
const char kVaultLock[] = "vault_lock";
const char kHeadLock[] = "head_lock";
const char kCurrentVersion[] = "current_version";
const char kBlobExists[] = "blob_exists";
const char kChangesExist[] = "changes_exist";
const char kHeadLocks[] = "head_locks";
const char kCurrentVersions[] = "current_versions";
const char kBlobsExist[] = "blobs_exist";
const char kUpsertHead[] = "upsert_head";
const char kAppendChange[] = "append_change";
const char kUpsertHeads[] = "upsert_heads";
const char kAppendChanges[] = "append_changes";
const char kRefreshFamilyLock[] = "refresh_family_lock";
const char kRefreshLookup[] = "refresh_lookup";
const char kRefreshSuccessorUsed[] = "refresh_successor_used";
const char kRefreshRevokeFamily[] = "refresh_revoke_family";
const char kRefreshMarkUsed[] = "refresh_mark_used";
const char kRefreshCreateChild[] = "refresh_create_child";
const char kRefreshFamilyOf[] = "refresh_family_of";
const char kRefreshRevokeSuccessors[] = "refresh_revoke_successors";
const char kRefreshRevoked[] = "refresh_revoked";
const char kRevokeUserRefreshTokens[] = "revoke_user_refresh_tokens";
const char* const kDeleteUser[] = {"delete_user_1", "delete_user_2", "delete_user_3",
                                   "delete_user_4", "delete_user_5", "delete_user_6",
                                   "delete_user_7", "delete_user_8"};

const Stmt kStatements[] = {
    {kCreateUser, "INSERT INTO users (email, password_hash) VALUES ($1, $2) RETURNING id"},
    {kGetUserByEmail, "SELECT id, email, password_hash FROM users WHERE email = $1"},
    {kUpdatePasswordHash, "UPDATE users SET password_hash = $2 WHERE id = $1"},
    {kListUsers, "SELECT id, email, password_hash FROM users ORDER BY id"},
    {kUserBlobBytes, "SELECT COALESCE(SUM(size), 0)::BIGINT FROM blobs WHERE user_id = $1"},
    {kCreateRefreshToken,
     "INSERT INTO refresh_tokens (token, user_id, expires_at) VALUES ($1, $2, $3::timestamptz)"},
    {kGetRefreshTokenUser,
     "SELECT user_id FROM refresh_tokens WHERE token = $1 AND expires_at > now()"},
    {kRetireRefreshToken,
     "UPDATE refresh_tokens SET expires_at = $2::timestamptz"
     " WHERE token = $1 AND expires_at > $2::timestamptz"},
    {kCreateDevice, "INSERT INTO devices (id, user_id) VALUES ($1, $2)"},
    {kListVaults,
     "SELECT id, user_id, name, " PELNIK_PG_TIME("created_at") " FROM vaults"
     " WHERE user_id = $1 AND deleted_at IS NULL ORDER BY id"},
    {kCreateVault, "INSERT INTO vaults (user_id, name) VALUES ($1, $2) RETURNING id"},
    {kVaultOwnedBy,
     "SELECT EXISTS (SELECT 1 FROM vaults WHERE id = $1 AND user_id = $2 AND deleted_at IS NULL)"},
    {kDeleteVault,
     "UPDATE vaults SET deleted_at = now() WHERE id = $1 AND user_id = $2 AND deleted_at IS NULL"},
    {kListDeletedVaultIDs,
     "SELECT id FROM vaults WHERE user_id = $1 AND deleted_at IS NOT NULL ORDER BY id"},
    {kRenameVault,
     "UPDATE vaults SET name = $3 WHERE id = $1 AND user_id = $2 AND deleted_at IS NULL"},
    {kPutBlob,
     "INSERT INTO blobs (hash, user_id, size, content) VALUES ($1, $2, $3, $4)"
     " ON CONFLICT (hash, user_id) DO NOTHING"},
    {kGetBlob, "SELECT content FROM blobs WHERE hash = $1 AND user_id = $2"},
    {kGetBlobRange,
     "SELECT octet_length(content), substring(content FROM $3::int + 1 FOR $4::int)"
     " FROM blobs WHERE hash = $1 AND user_id = $2"},
    {kPull,
     "SELECT id, vault_id, device_id, client_change_id, path, op, blob_hash, version,"
     " base_version, " PELNIK_PG_TIME("created_at") " FROM changes"
     " WHERE vault_id = $1 AND id > $2 ORDER BY id LIMIT $3"},
    // Sizes come from the owner's blobs only: another user's blob under the
    // same hash says nothing about this vault.
    {kHistory,
     "SELECT c.version, c.op, c.blob_hash,"
     " COALESCE((SELECT b.size FROM blobs b WHERE b.hash = c.blob_hash AND b.user_id = $3), 0),"
     " c.device_id, " PELNIK_PG_TIME("c.created_at") " FROM changes c"
     " WHERE c.vault_id = $1 AND c.path = $2 ORDER BY c.version DESC LIMIT $4"},
    // The trash: every deleted head with the entry that deleted it (the entry
    // of the head's version), the blob of the path's last upsert and that
    // blob's size among the owner's blobs; newest deletion first.
    {kDeletedFiles,
     "SELECT t.path, t.version, t.blob_hash,"
     " COALESCE((SELECT b.size FROM blobs b WHERE b.hash = t.blob_hash AND b.user_id = $2), 0),"
     " " PELNIK_PG_TIME("t.deleted_at") " FROM ("
     "  SELECT h.path AS path, h.version AS version, d.id AS delete_id,"
     "   d.created_at AS deleted_at,"
     "   (SELECT u.blob_hash FROM changes u WHERE u.vault_id = h.vault_id AND u.path = h.path"
     "     AND u.op = 'upsert' ORDER BY u.version DESC, u.id DESC LIMIT 1) AS blob_hash"
     "  FROM heads h JOIN changes d ON d.id = (SELECT MAX(x.id) FROM changes x"
     "   WHERE x.vault_id = h.vault_id AND x.path = h.path AND x.version = h.version)"
     "  WHERE h.vault_id = $1 AND h.deleted = TRUE"
     " ) t ORDER BY t.delete_id DESC"},
    // Byte order, as with SQLite, whatever the database's collation.
    {kListHeads,
     "SELECT path, version, blob_hash FROM heads"
     " WHERE vault_id = $1 AND deleted = FALSE AND blob_hash IS NOT NULL"
     " ORDER BY path COLLATE \"C\""},
    {kCreateMCPToken,
     "INSERT INTO mcp_tokens (token_hash, user_id, name, prefix) VALUES ($1, $2, $3, $4)"},
    {kGetMCPTokenUser, "SELECT user_id FROM mcp_tokens WHERE token_hash = $1"},
    {kTouchMCPToken, "UPDATE mcp_tokens SET last_used_at = now() WHERE token_hash = $1"},
    {kListMCPTokens,
     "SELECT id, name, prefix, " PELNIK_PG_TIME("created_at") ", " PELNIK_PG_TIME(
         "last_used_at") " FROM mcp_tokens WHERE user_id = $1 ORDER BY id"},
    {kDeleteMCPToken, "DELETE FROM mcp_tokens WHERE id = $2 AND user_id = $1"},
    {kChangeExists,
     "SELECT EXISTS (SELECT 1 FROM changes WHERE user_id = $3 AND device_id = $1"
     " AND client_change_id = $2)"},
    {kVaultLock, "SELECT pg_advisory_xact_lock($1::bigint)"},
    {kHeadLock, "SELECT pg_advisory_xact_lock($1::int4, $2::int4)"},
    {kCurrentVersion, "SELECT version, blob_hash FROM heads WHERE vault_id = $1 AND path = $2"},
    {kBlobExists, "SELECT EXISTS (SELECT 1 FROM blobs WHERE hash = $1 AND user_id = $2)"},
    // Batch forms: the keys come as one array parameter. The head locks are
    // taken one after another in the arrays' order, which the caller sorts.
    {kChangesExist,
     "SELECT client_change_id FROM changes WHERE user_id = $3 AND device_id = $1"
     " AND client_change_id = ANY($2::text[])"},
    {kHeadLocks,
     "SELECT pg_advisory_xact_lock(k.a, k.b) FROM unnest($1::int4[], $2::int4[]) AS k(a, b)"},
    {kCurrentVersions,
     "SELECT path, version, blob_hash FROM heads WHERE vault_id = $1 AND path = ANY($2::text[])"},
    {kBlobsExist, "SELECT hash FROM blobs WHERE user_id = $1 AND hash = ANY($2::text[])"},
    {kUpsertHead,
     "INSERT INTO heads (vault_id, path, version, blob_hash, deleted) VALUES ($1, $2, $3, $4, $5)"
     " ON CONFLICT (vault_id, path) DO UPDATE SET version = excluded.version,"
     " blob_hash = excluded.blob_hash, deleted = excluded.deleted"},
    {kAppendChange,
     "INSERT INTO changes (vault_id, device_id, client_change_id, path, op, blob_hash, version,"
     " base_version, user_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING id"},
    // Batch writes: one statement per table for a push, the rows as one
    // array parameter per column. Entries are inserted in their order, so
    // their ids (from the sequence) ascend with it.
    {kUpsertHeads,
     "INSERT INTO heads (vault_id, path, version, blob_hash, deleted)"
     " SELECT * FROM unnest($1::int8[], $2::text[], $3::int8[], $4::text[], $5::bool[])"
     " ON CONFLICT (vault_id, path) DO UPDATE SET version = excluded.version,"
     " blob_hash = excluded.blob_hash, deleted = excluded.deleted"},
    {kAppendChanges,
     "INSERT INTO changes (vault_id, device_id, client_change_id, path, op, blob_hash, version,"
     " base_version, user_id)"
     " SELECT v, d, c, p, o, b, n, bv, u FROM unnest($1::int8[], $2::text[], $3::text[],"
     " $4::text[], $5::text[], $6::text[], $7::int8[], $8::int8[], $9::int8[])"
     " WITH ORDINALITY AS r(v, d, c, p, o, b, n, bv, u, k) ORDER BY k RETURNING id"},
    // Refresh-token rotation (see RotateRefreshToken). A token without a
    // family is the first of its own; revoked tokens expire at the epoch.
    {kRefreshFamilyLock, "SELECT pg_advisory_xact_lock(hashtextextended($1, 0) | (1::bigint << 63))"},
    {kRefreshLookup,
     "SELECT user_id, COALESCE(family, token) FROM refresh_tokens"
     " WHERE token = $1 AND expires_at > now() FOR UPDATE"},
    {kRefreshSuccessorUsed,
     "SELECT EXISTS (SELECT 1 FROM refresh_tokens WHERE parent = $1 AND used_at IS NOT NULL)"},
    {kRefreshRevokeFamily,
     "UPDATE refresh_tokens SET expires_at = 'epoch' WHERE family = $1 OR token = $1"},
    {kRefreshMarkUsed,
     "UPDATE refresh_tokens SET used_at = COALESCE(used_at, now()),"
     " expires_at = LEAST(expires_at, $2::timestamptz) WHERE token = $1"},
    {kRefreshCreateChild,
     "INSERT INTO refresh_tokens (token, user_id, expires_at, family, parent)"
     " VALUES ($1, $2, $3::timestamptz, $4, $5)"},
    {kRefreshFamilyOf, "SELECT COALESCE(family, token) FROM refresh_tokens WHERE token = $1"},
    // One live successor per token: those issued earlier from a token
    // presented again are revoked before the new one is stored.
    {kRefreshRevokeSuccessors, "UPDATE refresh_tokens SET expires_at = 'epoch' WHERE parent = $1"},
    {kRefreshRevoked,
     "SELECT EXISTS (SELECT 1 FROM refresh_tokens WHERE token = $1 AND expires_at = 'epoch')"},
    // A replaced password ends the user's sessions.
    {kRevokeUserRefreshTokens,
     "UPDATE refresh_tokens SET expires_at = 'epoch' WHERE user_id = $1 AND expires_at > 'epoch'"},
    // DeleteUser, in this order: rows found through the user's vaults go
    // before the vaults, and every table referring to users before the user.
    {"delete_user_1",
     "DELETE FROM changes WHERE vault_id IN (SELECT id FROM vaults WHERE user_id = $1)"},
    {"delete_user_2",
     "DELETE FROM heads WHERE vault_id IN (SELECT id FROM vaults WHERE user_id = $1)"},
    {"delete_user_3", "DELETE FROM vaults WHERE user_id = $1"},
    {"delete_user_4", "DELETE FROM blobs WHERE user_id = $1"},
    {"delete_user_5", "DELETE FROM devices WHERE user_id = $1"},
    {"delete_user_6", "DELETE FROM refresh_tokens WHERE user_id = $1"},
    {"delete_user_7", "DELETE FROM mcp_tokens WHERE user_id = $1"},
    {"delete_user_8", "DELETE FROM users WHERE id = $1"},
};

// Head locks live in PostgreSQL's shared lock table, which holds only a few
// thousand locks for the whole server (max_locks_per_transaction x
// connections): one lock per path would make a push of many thousand new
// notes fail with "out of shared memory", and every other connection with
// it. So the heads of a vault are spread over kHeadLockSlots locks: a push
// holds at most that many, and each head is still covered by exactly one.
constexpr uint32_t kHeadLockSlots = 256;

// The head-lock key of (vault, path): a hash of the vault id and, second,
// the slot that FNV-1a over the vault id's eight bytes and the path picks.
std::pair<int32_t, int32_t> HeadKey(int64_t vaultID, const std::string& path) {
  uint64_t h = 14695981039346656037ULL;
  auto mix = [&h](unsigned char b) {
    h ^= b;
    h *= 1099511628211ULL;
  };
  for (int i = 0; i < 8; i++) mix(static_cast<unsigned char>(static_cast<uint64_t>(vaultID) >> (8 * i)));
  const uint64_t vault = h;
  for (char c : path) mix(static_cast<unsigned char>(c));
  return {static_cast<int32_t>(static_cast<uint32_t>(vault >> 32) ^ static_cast<uint32_t>(vault)),
          static_cast<int32_t>(static_cast<uint32_t>(h % kHeadLockSlots))};
}

// A text[] literal of the texts: each quoted, with quotes and backslashes
// escaped. A NUL is refused when the statement's parameters are checked.
std::string TextArray(const std::vector<std::string>& texts) {
  size_t n = 2;
  for (const auto& t : texts) n += t.size() + 3;
  std::string out;
  out.reserve(n);
  out.push_back('{');
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('"');
    for (char ch : texts[i]) {
      if (ch == '"' || ch == '\\') out.push_back('\\');
      out.push_back(ch);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

// Array literals of a column for the batch writes: numbers, booleans, and
// texts where a missing value is SQL NULL.
template <typename T, typename F>
std::string ArrayOf(const std::vector<T>& rows, F&& item) {
  std::string out = "{";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out.push_back(',');
    item(rows[i], out);
  }
  out.push_back('}');
  return out;
}

void AppendQuoted(const std::string& text, std::string& out) {
  out.push_back('"');
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
}

void AppendNullable(const std::optional<std::string>& text, std::string& out) {
  if (text)
    AppendQuoted(*text, out);
  else
    out += "NULL";
}

// The positions of each text in `texts` (a text may occur more than once).
std::unordered_map<std::string, std::vector<size_t>> Positions(const std::vector<std::string>& texts) {
  std::unordered_map<std::string, std::vector<size_t>> at;
  at.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) at[texts[i]].push_back(i);
  return at;
}

// ---- a push's statements, through libpq's pipeline mode ----
//
// A push sends its reads (with BEGIN and the vault lock) in one round trip
// and its writes with the COMMIT in another. libpqxx 6 can pipeline only
// literal SQL, which the database parses and plans afresh on every push;
// libpq's pipeline mode sends prepared statements with their parameters
// the same way. libpqxx keeps its libpq handle private: the one access
// below reads it; a pipeline is always left again before libpqxx next uses
// the connection.

using RawConnFn = pqxx::internal::pq::PGconn* (pqxx::connection_base::*)() const;
struct RawConnTag {
  friend RawConnFn RawConnOf(RawConnTag);
};
template <RawConnFn F>
struct RawConnExport {
  friend RawConnFn RawConnOf(RawConnTag) { return F; }
};
template struct RawConnExport<&pqxx::connection_base::raw_connection>;

// A pooled connection with what this file prepared on its database session.
struct PooledConn : pqxx::connection {
  using pqxx::connection::connection;
  // The libpq handle and backend the push statements were prepared on (a
  // connection libpqxx reopened is a new session without them).
  PGconn* preparedOn = nullptr;
  int preparedPid = 0;
};

const char kPushLockOwned[] = "push_lock_owned";
const char kPushOwned[] = "push_owned";
const char kPushLock[] = "push_lock";
const char kPushReads[] = "push_reads";
const char kPushWrites[] = "push_writes";

const Stmt kPushStatements[] = {
    // The vault lock taken only for a vault among the user's live ones.
    {kPushLockOwned,
     "SELECT pg_advisory_xact_lock(id) FROM vaults WHERE id = $1::int8 AND user_id = $2::int8"
     " AND deleted_at IS NULL"},
    {kPushOwned, "SELECT 1 FROM vaults WHERE id = $1::int8 AND user_id = $2::int8 AND deleted_at IS NULL"},
    {kPushLock, "SELECT pg_advisory_xact_lock($1::int8)"},
    // The heads of the paths (kind 0), the client ids already in the log
    // (1) and the blobs the user has (2), in one statement run after the
    // vault lock. Each key is looked up on its own: as a filter over the
    // vault's heads or the device's entries (the plan young tables get)
    // every push would read the vault's or the device's whole history.
    {kPushReads,
     "SELECT 0, k.p, h.version, h.blob_hash FROM unnest($3::text[]) AS k(p)"
     " CROSS JOIN LATERAL (SELECT version, blob_hash FROM heads WHERE vault_id = $1::int8 AND path = k.p"
     " LIMIT 1) AS h"
     " UNION ALL SELECT 1, k.id, NULL::int8, NULL::text FROM unnest($5::text[]) AS k(id)"
     " CROSS JOIN LATERAL (SELECT 1 FROM changes WHERE user_id = $2::int8 AND device_id = $4::text"
     " AND client_change_id = k.id LIMIT 1) AS c"
     " UNION ALL SELECT 2, k.h, NULL::int8, NULL::text FROM unnest($6::text[]) AS k(h)"
     " CROSS JOIN LATERAL (SELECT 1 FROM blobs WHERE hash = k.h AND user_id = $2::int8 LIMIT 1) AS b"},
    // Both tables in one statement; the entries take their ids in order.
    {kPushWrites,
     "WITH h AS (INSERT INTO heads (vault_id, path, version, blob_hash, deleted)"
     " SELECT * FROM unnest($1::int8[], $2::text[], $3::int8[], $4::text[], $5::bool[])"
     " ON CONFLICT (vault_id, path) DO UPDATE SET version = excluded.version,"
     " blob_hash = excluded.blob_hash, deleted = excluded.deleted)"
     " INSERT INTO changes (vault_id, device_id, client_change_id, path, op, blob_hash, version,"
     " base_version, user_id) SELECT v, d, c, p, o, b, n, bv, u FROM unnest($6::int8[], $7::text[],"
     " $8::text[], $9::text[], $10::text[], $11::text[], $12::int8[], $13::int8[], $14::int8[])"
     " WITH ORDINALITY AS r(v, d, c, p, o, b, n, bv, u, k) ORDER BY k RETURNING id"},
};

struct PGresultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using RawResult = std::unique_ptr<PGresult, PGresultFree>;

// The connection's libpq handle with the push statements prepared on its
// session (once per session).
PGconn* RawConn(PooledConn& c) {
  PGconn* raw = (c.*RawConnOf(RawConnTag{}))();
  if (raw == nullptr || PQstatus(raw) != CONNECTION_OK) throw pqxx::broken_connection("connection is not open");
  const int pid = PQbackendPID(raw);
  if (raw == c.preparedOn && pid == c.preparedPid) return raw;
  for (const Stmt& s : kPushStatements) {
    RawResult r(PQprepare(raw, s.name, s.sql, 0, nullptr));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
      if (PQstatus(raw) != CONNECTION_OK) throw pqxx::broken_connection(OneLine(PQerrorMessage(raw)));
      const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
      throw pqxx::sql_error(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(raw), s.sql, state);
    }
  }
  c.preparedOn = raw;
  c.preparedPid = pid;
  return raw;
}

// Statements sent together and answered in one round trip. The database
// runs them in order; after a failed one it skips the rest, and Run throws
// the first failure as libpqxx would.
class RawPipeline {
 public:
  explicit RawPipeline(PooledConn& c) : raw_(RawConn(c)) {
    if (PQenterPipelineMode(raw_) != 1) Fail();
  }
  ~RawPipeline() {
    // An abandoned pipeline leaves the connection unusable: close it.
    if (raw_ != nullptr && PQpipelineStatus(raw_) != PQ_PIPELINE_OFF) Broken();
  }
  RawPipeline(const RawPipeline&) = delete;
  RawPipeline& operator=(const RawPipeline&) = delete;

  // A prepared statement with text parameters (nullptr is SQL NULL).
  void Prepared(const char* name, const std::vector<const char*>& params) {
    if (PQsendQueryPrepared(raw_, name, static_cast<int>(params.size()), params.data(), nullptr, nullptr, 0) != 1)
      Fail();
    names_.push_back(name);
  }
  // A statement without parameters (BEGIN, COMMIT).
  void Plain(const char* sql) {
    if (PQsendQueryParams(raw_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) != 1) Fail();
    names_.push_back(sql);
  }
  // Sends them, waits for every answer and leaves pipeline mode; the
  // results in the order sent.
  std::vector<RawResult> Run() {
    if (PQpipelineSync(raw_) != 1) Fail();
    std::vector<RawResult> out;
    std::string err, errQuery, errState;
    for (const char* name : names_) {
      RawResult r(PQgetResult(raw_));
      if (!r) Fail();
      while (PGresult* more = PQgetResult(raw_)) PQclear(more);
      const ExecStatusType st = PQresultStatus(r.get());
      if (st == PGRES_FATAL_ERROR && err.empty()) {
        err = PQresultErrorMessage(r.get());
        errQuery = name;
        const char* s = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
        errState = s != nullptr ? s : "";
        if (err.empty()) err = "statement failed";
      }
      out.push_back(std::move(r));
    }
    RawResult sync(PQgetResult(raw_));
    if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) Fail();
    if (PQexitPipelineMode(raw_) != 1) Fail();
    if (!err.empty()) {
      if (PQstatus(raw_) != CONNECTION_OK) throw pqxx::broken_connection(OneLine(err));
      throw pqxx::sql_error(err, errQuery, errState.empty() ? nullptr : errState.c_str());
    }
    return out;
  }

 private:
  [[noreturn]] void Fail() {
    std::string msg = OneLine(PQerrorMessage(raw_));
    Broken();
    throw pqxx::broken_connection(msg.empty() ? "pipeline failed" : msg);
  }
  // The session's state is unknown: the socket is shut, so every later
  // use fails and the pool drops the connection.
  void Broken() {
    if (raw_ == nullptr) return;
    const int fd = PQsocket(raw_);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    raw_ = nullptr;
  }

  PGconn* raw_;
  std::vector<const char*> names_;
};

// Text parameters, each checked for a NUL byte (libpq would cut the value
// there).
std::vector<const char*> ParamPointers(const std::vector<std::string>& params) {
  std::vector<const char*> out;
  out.reserve(params.size());
  for (const auto& p : params) {
    CheckParam(p);
    out.push_back(p.c_str());
  }
  return out;
}

// The text of row `i`, column `j` of a raw result.
std::string RawText(const PGresult* r, int i, int j) {
  return std::string(PQgetvalue(r, i, j), static_cast<size_t>(PQgetlength(r, i, j)));
}

using ConnPtr = std::unique_ptr<PooledConn>;

// ---- connection pool ----

class Pool {
 public:
  Pool(std::string connString, int max) : connString_(std::move(connString)), max_(max) {}
  ~Pool() { Close(); }

  // A connection for the caller's exclusive use; waits while all are busy.
  Err Acquire(const Ctx& ctx, ConnPtr* out) {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (closed_) return errClosed();
      if (ctx.Cancelled()) return errCanceled();
      if (!idle_.empty()) {
        ConnPtr c = std::move(idle_.back());
        idle_.pop_back();
        if (Dead(*c)) {
          open_--;
          l.unlock();
          c.reset();  // closing may touch the network: outside the lock
          l.lock();
          continue;
        }
        *out = std::move(c);
        return Err();
      }
      if (open_ < max_) {
        open_++;
        l.unlock();
        ConnPtr c;
        Err e = Open(&c);
        l.lock();
        if (e) {
          open_--;
          cv_.notify_one();
          return e;
        }
        *out = std::move(c);
        return Err();
      }
      cv_.wait_for(l, std::chrono::milliseconds(50));
    }
  }

  // Gives a connection back; a broken one (or any after Close) is dropped.
  void Release(ConnPtr c) {
    if (!c) return;
    bool keep = c->is_open();
    {
      std::lock_guard<std::mutex> l(mu_);
      if (keep && !closed_) {
        idle_.push_back(std::move(c));
      } else {
        open_--;
      }
    }
    cv_.notify_one();
    c.reset();
  }

  void Close() {
    std::vector<ConnPtr> idle;
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
      open_ -= static_cast<int>(idle_.size());
      idle.swap(idle_);
    }
    cv_.notify_all();
  }

  Err Open(ConnPtr* out) {
    return Guard([&] {
      auto c = std::make_unique<PooledConn>(connString_);
      for (const Stmt& s : kStatements) c->prepare(s.name, s.sql);
      *out = std::move(c);
    });
  }

 private:
  // An idle connection has nothing to read: readable means the server closed
  // it (or sent its last words) while it sat in the pool.
  static bool Dead(pqxx::connection& c) {
    if (!c.is_open()) return true;
    pollfd p{c.sock(), POLLIN, 0};
    if (p.fd < 0) return true;
    return ::poll(&p, 1, 0) != 0;
  }

  const std::string connString_;
  const int max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ConnPtr> idle_;
  int open_ = 0;
  bool closed_ = false;
};

// A pooled connection, given back when destroyed.
class Lease {
 public:
  explicit Lease(Pool* p) : p_(p) {}
  ~Lease() { Release(); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Err Acquire(const Ctx& ctx) { return p_->Acquire(ctx, &c_); }
  pqxx::connection& conn() { return *c_; }
  PooledConn& pooled() { return *c_; }
  void Release() {
    if (c_) p_->Release(std::move(c_));
  }

 private:
  Pool* p_;
  ConnPtr c_;
};

// Sends a cancel request for a running statement whose context goes away
// (a client that hung up while its request waits for a lock, say). Entries
// are registered around each statement that runs for a context.
class Watchdog {
 public:
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (th_.joinable()) th_.join();
  }

  struct Entry {
    const Ctx* a;
    const Ctx* b;
    pqxx::connection* c;
    bool sent;
  };

  std::list<Entry>::iterator Add(const Ctx* a, const Ctx* b, pqxx::connection* c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!th_.joinable()) th_ = std::thread([this] { Loop(); });
    entries_.push_front(Entry{a, b, c, false});
    return entries_.begin();
  }
  // After this returns no cancel request for the entry is sent any more.
  void Remove(std::list<Entry>::iterator it) {
    std::lock_guard<std::mutex> l(mu_);
    entries_.erase(it);
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      for (Entry& e : entries_) {
        if (e.sent) continue;
        if ((e.a != nullptr && e.a->Cancelled()) || (e.b != nullptr && e.b->Cancelled())) {
          e.sent = true;
          try {
            e.c->cancel_query();
          } catch (...) {
            // The statement fails or finishes by itself either way.
          }
        }
      }
      cv_.wait_for(l, std::chrono::milliseconds(20));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Entry> entries_;
  bool stop_ = false;
  std::thread th_;
};

class Watch {
 public:
  Watch(Watchdog* w, const Ctx* a, const Ctx* b, pqxx::connection* c)
      : w_(w), it_(w->Add(a, b, c)) {}
  ~Watch() { w_->Remove(it_); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  Watchdog* w_;
  std::list<Watchdog::Entry>::iterator it_;
};

class PGStore;

class PGTx : public Tx {
 public:
  PGTx(PGStore* s, Ctx ctx);
  ~PGTx() override { (void)Rollback(); }
  PGTx(const PGTx&) = delete;
  PGTx& operator=(const PGTx&) = delete;

  Err Begin();

  Err ChangeExists(const Ctx& ctx, int64_t userID, const std::string& deviceID,
                   const std::string& clientChangeID, bool* exists) override;
  Err CurrentVersion(const Ctx& ctx, int64_t vaultID, const std::string& path,
                     int64_t* version, std::optional<std::string>* blobHash) override;
  Err BlobExists(const Ctx& ctx, const std::string& hash, int64_t userID,
                 bool* exists) override;
  Err UpsertHead(const Ctx& ctx, const Head& h) override;
  Err AppendChange(const Ctx& ctx, Change* c) override;
  Err Commit() override;
  Err Rollback() override;

  Err ChangesExist(const Ctx& ctx, int64_t userID, const std::string& deviceID,
                   const std::vector<std::string>& clientIDs, std::vector<bool>* found) override;
  Err PutBlob(const Ctx& ctx, const std::string& hash, int64_t userID,
              const std::string& content) override;
  Err CurrentVersions(const Ctx& ctx, int64_t vaultID, const std::vector<std::string>& paths,
                      std::vector<Head>* heads) override;
  Err BlobsExist(const Ctx& ctx, int64_t userID, const std::vector<std::string>& hashes,
                 std::vector<bool>* found) override;
  Err UpsertHeads(const Ctx& ctx, const std::vector<Head>& heads) override;
  Err AppendChanges(const Ctx& ctx, std::vector<Change>* changes) override;
  Err PushReads(const Ctx& ctx, int64_t vaultID, int64_t userID, const std::string& deviceID,
                const std::vector<std::string>& paths, const std::vector<std::string>& ids,
                const std::vector<std::string>& hashes, std::vector<Head>* heads,
                std::vector<bool>* seen, std::vector<bool>* haveBlob, bool* owned = nullptr) override;
  Err VaultOwned(const Ctx& ctx, int64_t vaultID, int64_t userID, bool* owned) override;
  // Holds the writes back and sends them with the COMMIT (the entries'
  // ids are not read back).
  Err PushWrites(const Ctx& ctx, const std::vector<Head>& heads, std::vector<Change>* changes) override;

 private:
  // Runs f inside the transaction for the statement's context `ctx`;
  // begins the transaction first unless `beginsItself` (f then sends BEGIN
  // ahead of its own statements when begun_ is false, and sets begun_).
  template <typename F>
  Err Run(const Ctx& ctx, F&& f, bool beginsItself = false);
  // Ends the database transaction with `sql` (COMMIT or ROLLBACK); a
  // connection whose state is unknown after a failure is closed, so the
  // pool never hands out one still inside a transaction.
  Err Finish(const char* sql);
  // Takes the vault's lock once per transaction (see pg.h).
  void LockVault(pqxx::transaction_base& t, int64_t vaultID);
  // Ends the database transaction, discarding its writes.
  void AbortNow();
  void End();

  PGStore* s_;
  Ctx ctx_;  // the context the transaction was begun with
  Lease lease_;
  // The transaction is ours, not the driver's: BEGIN goes out with the
  // first statement that needs it (a push's reads carry it in their one
  // round trip), COMMIT and ROLLBACK as plain statements.
  std::unique_ptr<pqxx::nontransaction> work_;
  bool begun_ = false;
  // A push's writes held back by PushWrites (the parameters of its
  // statement; none when empty): sent with the COMMIT, or before the next
  // statement of this transaction.
  std::vector<std::string> pendingWrites_;
  size_t pendingRows_ = 0;
  std::set<int64_t> lockedVaults_;
  bool done_ = false;
  bool failed_ = false;  // a statement failed: the database rolled back
};

class PGStore : public Store {
 public:
  explicit PGStore(const std::string& connString) : pool_(connString, PoolSize()) {}
  ~PGStore() override { Close(); }

  // Pushes waiting for a vault's lock hold their connection while they
  // wait, so the pool is larger than the number of cores.
  static int PoolSize() {
    int n = static_cast<int>(std::thread::hardware_concurrency());
    return std::max(8, 2 * n);
  }

  Err Ping(const Ctx& ctx) {
    Lease l(&pool_);
    if (Err e = l.Acquire(ctx)) return e;
    return Guard([&] {
      pqxx::nontransaction t(l.conn());
      t.exec("SELECT 1");
    });
  }

  Err Migrate(const Ctx& ctx) override {
    if (ctx.Cancelled()) return errCanceled();
    Lease l(&pool_);
    if (Err e = l.Acquire(ctx)) return e;
    pqxx::connection& c = l.conn();
    if (Err e = Guard([&] {
          pqxx::nontransaction t(c);
          t.exec(kMigrateLock);
        }))
      return e;
    Err result;
    int n = 0;
    for (const char* sql : kDDL) {
      n++;
      if (ctx.Cancelled()) {
        result = errCanceled();
        break;
      }
      Err e = Guard([&] {
        pqxx::nontransaction t(c);
        t.exec(sql);
      });
      if (e) {
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "ddl %d: ", n);
        result = e.Wrap(prefix);
        break;
      }
    }
    if (result.ok()) {
      bool keyed = true;
      result = Guard([&] {
        pqxx::nontransaction t(c);
        keyed = t.exec(kChangesKeyed)[0][0].as<bool>();
      });
      if (result.ok() && !keyed) {
        result = Guard([&] {
          pqxx::work t(c);
          for (const char* sql : kRekeyChanges) t.exec(sql);
          t.commit();
        });
        if (result) result = result.Wrap("rekey changes: ");
      }
    }
    if (result.ok()) {
      for (const char* sql : kExtraIndexes) {
        Err e = Guard([&] {
          pqxx::nontransaction t(c);
          t.exec(sql);
        });
        if (e) {
          result = e.Wrap("index: ");
          break;
        }
      }
    }
    (void)Guard([&] {
      pqxx::nontransaction t(c);
      t.exec(kMigrateUnlock);
    });
    return result;
  }

  // ---- users ----

  Err CreateUser(const Ctx& ctx, const std::string& email, const std::string& passwordHash,
                 int64_t* id) override {
    std::string state;
    int64_t got = 0;
    Err e = Run(
        ctx, [&](pqxx::transaction_base& t) {
          got = Exec(t, kCreateUser, email, passwordHash)[0][0].as<int64_t>();
        },
        &state);
    if (e) return mapPGErr(e, state);
    *id = got;
    return Err();
  }

  Err GetUserByEmail(const Ctx& ctx, const std::string& email, User* u) override {
    User got;
    Err e = Run(ctx, [&](pqxx::transaction_base& t) {
      pqxx::result r = Exec(t, kGetUserByEmail, email);
      if (r.empty()) throw NoRows();
      got = User{r[0][0].as<int64_t>(), r[0][1].as<std::string>(), r[0][2].as<std::string>()};
    });
    if (e) return mapPGErr(e);
    *u = std::move(got);
    return Err();
  }

  Err UpdatePasswordHash(const Ctx& ctx, int64_t userID,
                         const std::string& passwordHash) override {
    return Run(ctx, [&](pqxx::transaction_base& t) {
      Exec(t, kUpdatePasswordHash, userID, passwordHash);
      Exec(t, kRevokeUserRefreshTokens, userID);
    });
  }

  Err ListUsers(const Ctx& ctx, std::vector<User>* out) override {
    out->clear();
    std::vector<User> users;
    Err e = Run(ctx, [&](pqxx::transaction_base& t) {
      for (const auto& row : Exec(t, kListUsers))
        users.push_back(User{row[0].as<int64_t>(), row[1].as<std::string>(),
                             row[2].as<std::string>()});
    });
    if (e) return e;
    *out = std::move(users);
    return Err();
  }

  Err DeleteUser(const Ctx& ctx, int64_t userID) override {
    if (ctx.Cancelled()) return errCanceled();
    Lease l(&pool_);
    if (Err e = l.Acquire(ctx)) return e;
    pqxx::connection& c = l.conn();
    std::unique_ptr<pqxx::work> w;
    if (Err e = Guard([&] { w = std::make_unique<pqxx::work>(c); })) return e;
    Err e;
    for (const char* name : kDeleteUser) {
      if (ctx.Cancelled()) {
        e = errCanceled();
        break;
      }
      Watch watch(&watchdog_, &ctx, nullptr, &c);
      e = Guard([&] { Exec(*w, name, userID); });
      if (e) {
        if (ctx.Cancelled()) e = errCanceled();
        break;
      }
    }
    if (e.ok() && ctx.Cancelled()) e = errCanceled();
    if (e) {
      (void)Guard([&] { w->abort(); });
      return e;
    }
    // The commit runs whatever happens to the request from here on.
    return Guard([&] { w->commit(); });
  }

  Err UserBlobBytes(const Ctx& ctx, int64_t userID, int64_t* bytes) override {
    int64_t got = 0;
    Err e = Run(ctx, [&](pqxx::transaction_base& t) {
      got = Exec(t, kUserBlobBytes, userID)[0][0].as<int64_t>();
    });
    if (e) return e;
    *bytes = got;
    return Err();
  }

  // ---- refresh tokens ----

  Err CreateRefreshToken(const Ctx& ctx, const std::string& tokenDigest, int64_t userID,
                         Time expiresAt) override {
    return Run(ctx, [&](pqxx::transaction_base& t) {
      Exec(t, kCreateRefreshToken, tokenDigest, userID, FormatRFC3339Nano(expiresAt));
    });
  }

  Err GetRefreshTokenUser(const Ctx& ctx, const std::string& tokenDigest,
                          int64_t* userID) override {
    int64_t got = 0;
    Err e = Run(ctx, [&](pqxx::transaction_base& t) {
      pqxx::result r = Exec(t, kGetRefreshTokenUser, tokenDigest);
      if (r.empty()) throw NoRows();
      got = r[0][0].as<int64_t>();
    });
    if (e) return mapPGErr(e);
    *userID = got;
    return Err();
  }

  Err RetireRefreshToken(const Ctx& ctx, const std::string& tokenDigest, Time at) override {
    return Run(ctx, [&](pqxx::transaction_base& t) {
      Exec(t, kRetireRefreshToken, tokenDigest, FormatRFC3339Nano(at));
    });
  }

  // One transaction; the family's lock serialises rotations of one family,
  // so a successor's first use and a replay of its parent cannot both pass.
  Err RotateRefreshToken(const Ctx& ctx, const std::string& old, Time retireAt,
                         const std::string& fresh, Time freshExpiry, int64_t* userID,
                         RefreshOutcome* outcome) override {
    if (ctx.Cancelled()) return errCanceled();
    Lease l(&pool_);
    if (Err e = l.Acquire(ctx)) return e;
    bool found = false, reused = false, revokedFamily = false;
    int64_t uid = 0;
    Err e;
    {
      Watch watch(&watchdog_, &ctx, nullptr, &l.conn());
      e = Guard([&] {
        pqxx::work t(l.conn());
        pqxx::result fam = Exec(t, kRefreshFamilyOf, old);
        if (fam.empty()) return;
        std::string family = fam[0][0].as<std::string>();
        Exec(t, kRefreshFamilyLock, family);
        pqxx::result r = Exec(t, kRefreshLookup, old);
        if (r.empty()) {
          // A revoked token comes back when a successor another holder
          // branched off replaced it: that branch goes with the family.
          if (Exec(t, kRefreshRevoked, old)[0][0].as<bool>()) {
            Exec(t, kRefreshRevokeFamily, family);
            revokedFamily = true;
            t.commit();
          }
          return;
        }
        found = true;
        uid = r[0][0].as<int64_t>();
        reused = Exec(t, kRefreshSuccessorUsed, old)[0][0].as<bool>();
        if (reused) {
          Exec(t, kRefreshRevokeFamily, family);
        } else {
          Exec(t, kRefreshRevokeSuccessors, old);
          Exec(t, kRefreshMarkUsed, old, FormatRFC3339Nano(retireAt));
          Exec(t, kRefreshCreateChild, fresh, uid, FormatRFC3339Nano(freshExpiry), family, old);
        }
        t.commit();
      });
    }
    if (e) return ctx.Cancelled() ? errCanceled() : e;
    *outcome = revokedFamily ? RefreshOutcome::kReused
               : !found      ? RefreshOutcome::kInvalid
               : reused      ? RefreshOutcome::kReused
                             : RefreshOutcome::kRotated;
    if (found && !reused) *userID = uid;
    return Err();
  }

  // ---- devices ----

  Err CreateDevice(const Ctx& ctx, const std::string& deviceID, int64_t userID) override {
    Err e = Run(ctx, [&](pqxx::transaction_base& t) { Exec(t, kCreateDevice, deviceID, userID); });
    return mapPGErr(e);
  }

  // ---- vaults ----

  Err ListVaults(const Ctx& ctx, int64_t userID, std::vector<Vault>* out) override {
    out->clear();
    std::vector<Vault> vaults;
    Err e = Run(ctx, [&](pqxx::transaction_base& t) {
      for (const auto& row : Exec(t, kListVaults, userID))
        vaults.push_back(Vault{row[0].as<int64_t>(), row[1].as<int64_t>(),
                               row[2].as<std::string>(), TimeOf(row[3])});
    });
    if (e) return e;
    *out = std::move(vaults);
    return Err();
  }

  Err CreateVault(const Ctx& ctx, int64_t userID, const std::string& name,
                  int64_t* id) override {
    int64_t got = 0;
    Err e = Run(ctx, [&](pqxx::transaction_base& t) {
      got = Exec(t, kCreateVault, userID, name)[0][0].as<int64_t>();
    });
    if (e) return e;
    *id = got;
    return Err();
  }

  Err VaultOwnedBy(const Ctx& ctx, int64_t vaultID, int64_t userID, bool* owned) override {
    bool got = false;
    Err e = Run(ctx, [&](pqxx::transaction_base& t) {
      got = Exec(t, kVaultOwnedBy, vaultID, userID)[0][0].as<bool>();
    });
    if (e) return e;
    *owned = got;
    return Err();
  }

  Err DeleteVault(const Ctx& ctx, int64_t vaultID, int64_t userID) override {
    size_t n = 0;
    Err e = Run(ctx, [&](pqxx::transaction_base& t) {
      n = Exec(t, kDeleteVault, vaultID, userID).affected_rows();
    });
    if (e) return e;
    if (n == 0) return ErrNoRows;
    return Err();
  }

  Err ListDeletedVaultIDs(const Ctx& ctx, int64_t userID, std::vector<int64_t>* out) override {
    out->clear();
    std::vector<int64_t> ids;
    Err e = Run(ctx, [&](pqxx::transaction_base& t) {
      for (const auto& row : Exec(t, kListDeletedVaultIDs, userID))
        ids.push_back(row[0].as<int64_t>());
    });
    if (e) return e;
    *out = std::move(ids);
    return Err();
  }

  Err RenameVault(const Ctx& ctx, int64_t vaultID, int64_t userID,
                  const std::string& name) override {
    size_t n = 0;
    Err e = Run(ctx, [&](pqxx::transaction_base& t) {
      n = Exec(t, kRenameVault, vaultID, userID, name).affected_rows();
    });
    if (e) return e;
    if (n == 0) return ErrNoRows;
    return Err();
  }

  // ---- blobs ----

  Err GetBlob(const Ctx& ctx, const std::string& hash, int64_t userID,
              std::string* content) override {
    std::string got;
    Err e = Run(ctx, [&](pqxx::transaction_base& t) {
      pqxx::result r = Exec(t, kGetBlob, hash, userID);
      if (r.empty()) throw NoRows();
      got = pqxx::binarystring(r[0][0]).str();
    });
    if (e) return mapPGErr(e);
    *content = std::move(got);
    return Err();
  }

  Err ReadBlobRange(const Ctx& ctx, const std::string& hash, int64_t userID, uint64_t offset,
                    size_t n, std::string* out, uint64_t* size) override {
    std::string got;
    int64_t total = 0;
    Err e = Run(ctx, [&](pqxx::transaction_base& t) {
      pqxx::result r = Exec(t, kGetBlobRange, hash, userID, static_cast<int64_t>(offset),
                            static_cast<int64_t>(n));
      if (r.empty()) throw NoRows();
      total = r[0][0].as<int64_t>();
      got = pqxx::binarystring(r[0][1]).str();
    });
    if (e) return mapPGErr(e);
    *out = std::move(got);
    *size = static_cast<uint64_t>(total);
    return Err();
  }

  // ---- change log ----

  Err Pull(const Ctx& ctx, int64_t vaultID, int64_t cursor, int limit,
           std::vector<Change>* out, int64_t* next) override {
    out->clear();
    std::vector<Change> changes;
    Err e = Run(ctx, [&](pqxx::transaction_base& t) {
      for (const auto& row : Exec(t, kPull, vaultID, cursor, static_cast<int64_t>(limit))) {
        Change c;
        c.ID = row[0].as<int64_t>();
        c.VaultID = row[1].as<int64_t>();
        c.DeviceID = row[2].as<std::string>();
        c.ClientID = row[3].as<std::string>();
        c.Path = row[4].as<std::string>();
        c.Op = row[5].as<std::string>();
        c.BlobHash = OptText(row[6]);
        c.Version = row[7].as<int64_t>();
        c.BaseVer = row[8].as<int64_t>();
        c.CreatedAt = TimeOf(row[9]);
        changes.push_back(std::move(c));
      }
    });
    if (e) return e;
    *next = changes.empty() ? cursor : changes.back().ID;
    *out = std::move(changes);
    return Err();
  }

  Err History(const Ctx& ctx, int64_t vaultID, int64_t ownerID, const std::string& path,
              int limit, std::vector<Version>* out) override {
    out->clear();
    std::vector<Version> versions;
    Err e = Run(ctx, [&](pqxx::transaction_base& t) {
      for (const auto& row :
           Exec(t, kHistory, vaultID, path, ownerID, static_cast<int64_t>(limit))) {
        Version v;
        v.Version = row[0].as<int64_t>();
        v.Op = row[1].as<std::string>();
        v.BlobHash = OptText(row[2]);
        v.Size = row[3].as<int64_t>();
        v.DeviceID = row[4].as<std::string>();
        v.CreatedAt = TimeOf(row[5]);
        versions.push_back(std::move(v));
      }
    });
    if (e) return e;
    *out = std::move(versions);
    return Err();
  }

  Err DeletedFiles(const Ctx& ctx, int64_t vaultID, int64_t ownerID,
                   std::vector<DeletedFile>* out) override {
    out->clear();
    std::vector<DeletedFile> files;
    Err e = Run(ctx, [&](pqxx::transaction_base& t) {
      for (const auto& row : Exec(t, kDeletedFiles, vaultID, ownerID)) {
        DeletedFile f;
        f.Path = row[0].as<std::string>();
        f.Version = row[1].as<int64_t>();
        f.BlobHash = OptText(row[2]);
        f.Size = row[3].as<int64_t>();
        f.DeletedAt = TimeOf(row[4]);
        files.push_back(std::move(f));
      }
    });
    if (e) return e;
    *out = std::move(files);
    return Err();
  }

  Err ListHeads(const Ctx& ctx, int64_t vaultID, std::vector<Head>* out) override {
    out->clear();
    std::vector<Head> heads;
    Err e = Run(ctx, [&](pqxx::transaction_base& t) {
      for (const auto& row : Exec(t, kListHeads, vaultID))
        heads.push_back(
            Head{vaultID, row[0].as<std::string>(), row[1].as<int64_t>(), OptText(row[2]), false});
    });
    if (e) return e;
    *out = std::move(heads);
    return Err();
  }

  // ---- MCP tokens ----

  Err CreateMCPToken(const Ctx& ctx, const std::string& tokenDigest, int64_t userID,
                     const std::string& name) override {
    Err e = Run(ctx, [&](pqxx::transaction_base& t) {
      Exec(t, kCreateMCPToken, tokenDigest, userID, name, tokenDigest.substr(0, 8));
    });
    return mapPGErr(e);
  }

  Err GetMCPTokenUser(const Ctx& ctx, const std::string& tokenDigest,
                      int64_t* userID) override {
    int64_t got = 0;
    Err e = Run(ctx, [&](pqxx::transaction_base& t) {
      pqxx::result r = Exec(t, kGetMCPTokenUser, tokenDigest);
      if (r.empty()) throw NoRows();
      got = r[0][0].as<int64_t>();
    });
    if (e) return mapPGErr(e);
    *userID = got;
    // Recording the use is best effort: the token was valid either way.
    (void)Run(ctx, [&](pqxx::transaction_base& t) { Exec(t, kTouchMCPToken, tokenDigest); });
    return Err();
  }

  Err ListMCPTokens(const Ctx& ctx, int64_t userID, std::vector<MCPToken>* out) override {
    out->clear();
    std::vector<MCPToken> tokens;
    Err e = Run(ctx, [&](pqxx::transaction_base& t) {
      for (const auto& row : Exec(t, kListMCPTokens, userID)) {
        MCPToken m;
        m.ID = row[0].as<int64_t>();
        m.Name = row[1].as<std::string>();
        m.Prefix = row[2].as<std::string>();
        m.CreatedAt = TimeOf(row[3]);
        if (!row[4].is_null()) m.LastUsedAt = TimeOf(row[4]);
        tokens.push_back(std::move(m));
      }
    });
    if (e) return e;
    *out = std::move(tokens);
    return Err();
  }

  Err DeleteMCPToken(const Ctx& ctx, int64_t userID, int64_t tokenID) override {
    size_t n = 0;
    Err e = Run(ctx, [&](pqxx::transaction_base& t) {
      n = Exec(t, kDeleteMCPToken, userID, tokenID).affected_rows();
    });
    if (e) return mapPGErr(e);
    if (n == 0) return ErrNoRows;
    return Err();
  }

  // ---- transactions ----

  Err BeginTx(const Ctx& ctx, std::unique_ptr<Tx>* tx) override {
    if (ctx.Cancelled()) return errCanceled();
    auto t = std::make_unique<PGTx>(this, ctx);
    if (Err e = t->Begin()) return e;
    *tx = std::move(t);
    return Err();
  }

  // No group commit here: each request's writes run in a transaction of
  // their own on a pooled connection, right on the request's thread.
  // PostgreSQL runs them side by side (pushes to different vaults take
  // different locks) and shares one flush of its log among the commits
  // that arrive together; a single writer would put every push behind the
  // round trips of all the others.
  Err PutBlob(const Ctx& ctx, const std::string& hash, int64_t userID,
              const std::string& content) override {
    return GroupWrite(ctx, [&](Tx& tx) { return tx.PutBlob(ctx, hash, userID, content); });
  }

  // The check costs no round trip of its own there (PGTx::PushReads).
  bool OwnerCheckInPush() const override { return true; }

  void Close() override { pool_.Close(); }

 private:
  friend class PGTx;

  // The driver's "no rows" for a single-row look-up.
  struct NoRows : std::exception {
    const char* what() const noexcept override { return "no rows in result set"; }
  };

  // One statement outside any transaction (autocommit), on a pooled
  // connection, for the context `ctx`.
  template <typename F>
  Err Run(const Ctx& ctx, F&& f, std::string* sqlstate = nullptr) {
    if (ctx.Cancelled()) return errCanceled();
    Lease l(&pool_);
    if (Err e = l.Acquire(ctx)) return e;
    if (ctx.Cancelled()) return errCanceled();
    bool noRows = false;
    Err e;
    {
      Watch watch(&watchdog_, &ctx, nullptr, &l.conn());
      e = Guard(
          [&] {
            try {
              pqxx::nontransaction t(l.conn());
              f(t);
            } catch (const NoRows&) {
              noRows = true;
            }
          },
          sqlstate);
    }
    if (noRows) return errDriverNoRows;
    if (e && ctx.Cancelled()) return errCanceled();
    return e;
  }

  Pool pool_;
  Watchdog watchdog_;
};

// ---- PGTx ----

PGTx::PGTx(PGStore* s, Ctx ctx) : s_(s), ctx_(std::move(ctx)), lease_(&s->pool_) {}


Err PGTx::Begin() {
  if (Err e = lease_.Acquire(ctx_)) {
    done_ = true;
    return e;
  }
  Err e = Guard([&] { work_ = std::make_unique<pqxx::nontransaction>(lease_.conn()); });
  if (e) {
    done_ = true;
    work_.reset();
    lease_.Release();
  }
  return e;
}

Err PGTx::Finish(const char* sql) {
  Err e;
  if (work_ && begun_) {
    // A failed statement has already rolled back (Run), so COMMIT never
    // meets a transaction the database has failed. Writes held back go
    // out with it, in one round trip; should they fail, the database skips
    // the COMMIT and the connection is closed below, which rolls back.
    const bool commit = std::string(sql) == "COMMIT";
    e = Guard([&] {
      if (commit && !pendingWrites_.empty()) {
        RawPipeline p(lease_.pooled());
        p.Prepared(kPushWrites, ParamPointers(pendingWrites_));
        p.Plain(sql);
        p.Run();
      } else {
        work_->exec(sql);
      }
    });
    if (e) {
      work_.reset();
      (void)Guard([&] { lease_.conn().disconnect(); });
    }
  }
  begun_ = false;
  pendingWrites_.clear();
  work_.reset();
  lease_.Release();
  return e;
}

void PGTx::AbortNow() { (void)Finish("ROLLBACK"); }

void PGTx::End() {
  done_ = true;
  work_.reset();
  lease_.Release();
}

template <typename F>
Err PGTx::Run(const Ctx& ctx, F&& f, bool beginsItself) {
  if (done_) return errTxClosed();
  if (ctx_.Cancelled()) {
    // The client went away: end the database transaction now, freeing its
    // locks; the caller's Commit or Rollback still ends this object.
    AbortNow();
    failed_ = true;
    return errCanceled();
  }
  if (ctx.Cancelled()) return errCanceled();
  if (failed_ || !work_) return Err("current transaction is aborted");
  Err e;
  {
    Watch watch(&s_->watchdog_, &ctx, &ctx_, &lease_.conn());
    e = Guard([&] {
      if (!begun_ && !beginsItself) {
        work_->exec("BEGIN");
        begun_ = true;
      }
      if (!pendingWrites_.empty()) {
        std::vector<std::string> params = std::move(pendingWrites_);
        pendingWrites_.clear();
        RawPipeline p(lease_.pooled());
        p.Prepared(kPushWrites, ParamPointers(params));
        if (static_cast<size_t>(PQntuples(p.Run()[0].get())) != pendingRows_)
          throw std::runtime_error("store: batch insert gave a wrong number of ids");
      }
      f(*work_);
    });
  }
  if (e) {
    // After a failed statement the database only rolls back: end the
    // transaction now, which also gives back a broken connection.
    failed_ = true;
    AbortNow();
    if (ctx.Cancelled() || ctx_.Cancelled()) e = errCanceled();
  }
  return e;
}

void PGTx::LockVault(pqxx::transaction_base& t, int64_t vaultID) {
  if (lockedVaults_.count(vaultID) != 0) return;
  Exec(t, kVaultLock, vaultID);
  lockedVaults_.insert(vaultID);
}

Err PGTx::ChangeExists(const Ctx& ctx, int64_t userID, const std::string& deviceID,
                       const std::string& clientChangeID, bool* exists) {
  bool got = false;
  Err e = Run(ctx, [&](pqxx::transaction_base& t) {
    got = Exec(t, kChangeExists, deviceID, clientChangeID, userID)[0][0].as<bool>();
  });
  if (e) return e;
  *exists = got;
  return Err();
}

Err PGTx::CurrentVersion(const Ctx& ctx, int64_t vaultID, const std::string& path,
                         int64_t* version, std::optional<std::string>* blobHash) {
  int64_t v = 0;
  std::optional<std::string> h;
  Err e = Run(ctx, [&](pqxx::transaction_base& t) {
    LockVault(t, vaultID);
    auto key = HeadKey(vaultID, path);
    Exec(t, kHeadLock, key.first, key.second);
    pqxx::result r = Exec(t, kCurrentVersion, vaultID, path);
    if (!r.empty()) {
      v = r[0][0].as<int64_t>();
      h = OptText(r[0][1]);
    }
  });
  if (e) return e;
  *version = v;
  *blobHash = std::move(h);
  return Err();
}

Err PGTx::ChangesExist(const Ctx& ctx, int64_t userID, const std::string& deviceID,
                       const std::vector<std::string>& clientIDs, std::vector<bool>* found) {
  std::vector<bool> got(clientIDs.size(), false);
  Err e = Run(ctx, [&](pqxx::transaction_base& t) {
    auto at = Positions(clientIDs);
    for (const auto& row : Exec(t, kChangesExist, deviceID, TextArray(clientIDs), userID)) {
      auto it = at.find(row[0].as<std::string>());
      if (it == at.end()) continue;
      for (size_t i : it->second) got[i] = true;
    }
  });
  if (e) return e;
  *found = std::move(got);
  return Err();
}

// The head-lock keys of the paths, sorted and distinct, as two int4[]
// literals.
std::pair<std::string, std::string> HeadLockArrays(int64_t vaultID, const std::vector<std::string>& paths) {
  std::vector<std::pair<int32_t, int32_t>> keys;
  keys.reserve(paths.size());
  for (const auto& p : paths) keys.push_back(HeadKey(vaultID, p));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::string hi = "{", lo = "{";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) {
      hi.push_back(',');
      lo.push_back(',');
    }
    hi += std::to_string(keys[i].first);
    lo += std::to_string(keys[i].second);
  }
  hi.push_back('}');
  lo.push_back('}');
  return {hi, lo};
}

// Every head's lock is taken, also for paths without a head, in the order of
// the lock keys: two batches that share paths, in whatever order they list
// them, take the shared locks in the same order and cannot deadlock.
Err PGTx::CurrentVersions(const Ctx& ctx, int64_t vaultID, const std::vector<std::string>& paths,
                          std::vector<Head>* heads) {
  std::vector<Head> got(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    got[i].VaultID = vaultID;
    got[i].Path = paths[i];
  }
  const auto [hi, lo] = HeadLockArrays(vaultID, paths);
  Err e = Run(ctx, [&](pqxx::transaction_base& t) {
    LockVault(t, vaultID);
    if (!paths.empty()) Exec(t, kHeadLocks, hi, lo);
    auto at = Positions(paths);
    for (const auto& row : Exec(t, kCurrentVersions, vaultID, TextArray(paths))) {
      auto it = at.find(row[0].as<std::string>());
      if (it == at.end()) continue;
      for (size_t i : it->second) {
        got[i].Version = row[1].as<int64_t>();
        got[i].BlobHash = OptText(row[2]);
      }
    }
  });
  if (e) return e;
  *heads = std::move(got);
  return Err();
}

Err PGTx::VaultOwned(const Ctx& ctx, int64_t vaultID, int64_t userID, bool* owned) {
  bool got = false;
  Err e = Run(ctx, [&](pqxx::transaction_base& t) {
    got = Exec(t, kVaultOwnedBy, vaultID, userID)[0][0].as<bool>();
  });
  if (e) return e;
  *owned = got;
  return Err();
}

Err PGTx::BlobsExist(const Ctx& ctx, int64_t userID, const std::vector<std::string>& hashes,
                     std::vector<bool>* found) {
  std::vector<bool> got(hashes.size(), false);
  Err e = Run(ctx, [&](pqxx::transaction_base& t) {
    auto at = Positions(hashes);
    for (const auto& row : Exec(t, kBlobsExist, userID, TextArray(hashes))) {
      auto it = at.find(row[0].as<std::string>());
      if (it == at.end()) continue;
      for (size_t i : it->second) got[i] = true;
    }
  });
  if (e) return e;
  *found = std::move(got);
  return Err();
}

Err PGTx::BlobExists(const Ctx& ctx, const std::string& hash, int64_t userID, bool* exists) {
  bool got = false;
  Err e = Run(ctx, [&](pqxx::transaction_base& t) {
    got = Exec(t, kBlobExists, hash, userID)[0][0].as<bool>();
  });
  if (e) return e;
  *exists = got;
  return Err();
}

Err PGTx::UpsertHead(const Ctx& ctx, const Head& h) {
  return Run(ctx, [&](pqxx::transaction_base& t) {
    LockVault(t, h.VaultID);
    Exec(t, kUpsertHead, h.VaultID, h.Path, h.Version, Nullable(h.BlobHash), h.Deleted);
  });
}

Err PGTx::AppendChange(const Ctx& ctx, Change* c) {
  int64_t id = 0;
  Err e = Run(ctx, [&](pqxx::transaction_base& t) {
    LockVault(t, c->VaultID);
    id = Exec(t, kAppendChange, c->VaultID, c->DeviceID, c->ClientID, c->Path, c->Op,
              Nullable(c->BlobHash), c->Version, c->BaseVer, c->UserID)[0][0]
             .as<int64_t>();
  });
  if (e) return e;
  c->ID = id;
  return Err();
}

Err PGTx::UpsertHeads(const Ctx& ctx, const std::vector<Head>& heads) {
  if (heads.empty()) return Err();
  if (heads.size() == 1) return UpsertHead(ctx, heads[0]);
  auto num = [](int64_t v, std::string& out) { out += std::to_string(v); };
  const std::string vaults = ArrayOf(heads, [&](const Head& h, std::string& o) { num(h.VaultID, o); });
  const std::string paths = ArrayOf(heads, [](const Head& h, std::string& o) { AppendQuoted(h.Path, o); });
  const std::string versions = ArrayOf(heads, [&](const Head& h, std::string& o) { num(h.Version, o); });
  const std::string hashes = ArrayOf(heads, [](const Head& h, std::string& o) { AppendNullable(h.BlobHash, o); });
  const std::string deleted = ArrayOf(heads, [](const Head& h, std::string& o) { o.push_back(h.Deleted ? 't' : 'f'); });
  return Run(ctx, [&](pqxx::transaction_base& t) {
    for (const auto& h : heads) LockVault(t, h.VaultID);
    Exec(t, kUpsertHeads, vaults, paths, versions, hashes, deleted);
  });
}

Err PGTx::AppendChanges(const Ctx& ctx, std::vector<Change>* changes) {
  auto& cs = *changes;
  if (cs.empty()) return Err();
  if (cs.size() == 1) return AppendChange(ctx, &cs[0]);
  auto num = [](int64_t v, std::string& out) { out += std::to_string(v); };
  using C = Change;
  const std::string vaults = ArrayOf(cs, [&](const C& c, std::string& o) { num(c.VaultID, o); });
  const std::string devices = ArrayOf(cs, [](const C& c, std::string& o) { AppendQuoted(c.DeviceID, o); });
  const std::string clients = ArrayOf(cs, [](const C& c, std::string& o) { AppendQuoted(c.ClientID, o); });
  const std::string paths = ArrayOf(cs, [](const C& c, std::string& o) { AppendQuoted(c.Path, o); });
  const std::string ops = ArrayOf(cs, [](const C& c, std::string& o) { AppendQuoted(c.Op, o); });
  const std::string hashes = ArrayOf(cs, [](const C& c, std::string& o) { AppendNullable(c.BlobHash, o); });
  const std::string versions = ArrayOf(cs, [&](const C& c, std::string& o) { num(c.Version, o); });
  const std::string bases = ArrayOf(cs, [&](const C& c, std::string& o) { num(c.BaseVer, o); });
  const std::string users = ArrayOf(cs, [&](const C& c, std::string& o) { num(c.UserID, o); });
  std::vector<int64_t> ids;
  Err e = Run(ctx, [&](pqxx::transaction_base& t) {
    for (const auto& c : cs) LockVault(t, c.VaultID);
    auto rows = Exec(t, kAppendChanges, vaults, devices, clients, paths, ops, hashes, versions,
                     bases, users);
    ids.reserve(rows.size());
    for (const auto& row : rows) ids.push_back(row[0].as<int64_t>());
  });
  if (e) return e;
  if (ids.size() != cs.size()) return Err("store: batch insert gave a wrong number of ids");
  // The rows took ids from the sequence in their order.
  std::sort(ids.begin(), ids.end());
  for (size_t i = 0; i < cs.size(); ++i) cs[i].ID = ids[i];
  return Err();
}

// One round trip instead of five: BEGIN, the vault lock and the reads,
// sent together as prepared statements and run by the database one after
// the other, so the reads see what the lock's last holder committed. The
// heads need no locks of their own here: every writer of a head
// (UpsertHead(s), and each push through CurrentVersion(s) or these reads)
// takes the vault lock first and holds it to its transaction's end, so
// while this transaction holds it no head of the vault can change.
//
// With `owned` the owner check rides along: the vault lock is then taken
// by a statement that finds the vault among the user's live ones, so a
// foreign vault's lock is never taken, and its row tells the answer. The
// reads behind it run either way (they are already sent) and are dropped.
Err PGTx::PushReads(const Ctx& ctx, int64_t vaultID, int64_t userID, const std::string& deviceID,
                    const std::vector<std::string>& paths, const std::vector<std::string>& ids,
                    const std::vector<std::string>& hashes, std::vector<Head>* heads,
                    std::vector<bool>* seen, std::vector<bool>* haveBlob, bool* owned) {
  std::vector<Head> got(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    got[i].VaultID = vaultID;
    got[i].Path = paths[i];
  }
  std::vector<bool> gotSeen(ids.size(), false), gotBlob(hashes.size(), false);
  const std::string vault = std::to_string(vaultID), user = std::to_string(userID);
  const std::string pathArray = TextArray(paths), idArray = TextArray(ids), hashArray = TextArray(hashes);
  const bool lockVault = lockedVaults_.count(vaultID) == 0;
  bool isOwned = false;
  Err e = Run(ctx, [&](pqxx::transaction_base&) {
    RawPipeline p(lease_.pooled());
    const bool sendBegin = !begun_;
    if (sendBegin) p.Plain("BEGIN");
    const std::vector<const char*> vaultUser = {vault.c_str(), user.c_str()};
    int ownerAt = -1;
    if (owned != nullptr) {
      ownerAt = sendBegin ? 1 : 0;
      p.Prepared(lockVault ? kPushLockOwned : kPushOwned, vaultUser);
    } else if (lockVault) {
      p.Prepared(kPushLock, {vault.c_str()});
    }
    p.Prepared(kPushReads, ParamPointers({vault, user, pathArray, deviceID, idArray, hashArray}));
    // BEGIN, first in line, runs before anything can fail; should it
    // fail itself, the ROLLBACK that follows a failure is harmless.
    begun_ = true;
    std::vector<RawResult> rs = p.Run();
    if (ownerAt >= 0) isOwned = PQntuples(rs[static_cast<size_t>(ownerAt)].get()) > 0;
    const PGresult* r = rs.back().get();
    std::unordered_map<std::string, std::vector<size_t>> atPath, atID, atHash;
    if (!paths.empty()) atPath = Positions(paths);
    if (!ids.empty()) atID = Positions(ids);
    if (!hashes.empty()) atHash = Positions(hashes);
    const int n = PQntuples(r);
    for (int i = 0; i < n; ++i) {
      const char kind = *PQgetvalue(r, i, 0);
      const std::string key = RawText(r, i, 1);
      if (kind == '0') {
        auto it = atPath.find(key);
        if (it == atPath.end()) continue;
        for (size_t k : it->second) {
          got[k].Version = std::stoll(PQgetvalue(r, i, 2));
          if (PQgetisnull(r, i, 3))
            got[k].BlobHash.reset();
          else
            got[k].BlobHash = RawText(r, i, 3);
        }
      } else {
        auto& at = kind == '1' ? atID : atHash;
        auto& out = kind == '1' ? gotSeen : gotBlob;
        auto it = at.find(key);
        if (it == at.end()) continue;
        for (size_t k : it->second) out[k] = true;
      }
    }
  }, true);
  if (e) return e;
  if (owned != nullptr) {
    *owned = isOwned;
    if (!isOwned) {
      heads->clear();
      seen->clear();
      haveBlob->clear();
      return Err();
    }
  }
  if (lockVault) lockedVaults_.insert(vaultID);
  *heads = std::move(got);
  *seen = ids.empty() ? std::vector<bool>() : std::move(gotSeen);
  *haveBlob = hashes.empty() ? std::vector<bool>() : std::move(gotBlob);
  return Err();
}

// Both tables in one prepared statement, held back and sent with the
// COMMIT: a push then costs the database two round trips (BEGIN with the
// lock and the reads, these writes with COMMIT). The log entries' ids are
// not read back (a push's reply does not name them).
Err PGTx::PushWrites(const Ctx& ctx, const std::vector<Head>& heads, std::vector<Change>* changes) {
  auto& cs = *changes;
  if (heads.empty() || cs.empty()) return Tx::PushWrites(ctx, heads, changes);
  if (done_) return errTxClosed();
  if (ctx_.Cancelled() || ctx.Cancelled()) return errCanceled();
  // Held back only under the vault locks the reads took; otherwise written
  // now, where the writes take them.
  bool locked = true;
  for (const auto& h : heads) locked = locked && lockedVaults_.count(h.VaultID) != 0;
  for (const auto& c : cs) locked = locked && lockedVaults_.count(c.VaultID) != 0;
  if (failed_ || !work_ || !begun_ || !pendingWrites_.empty() || !locked)
    return Tx::PushWrites(ctx, heads, changes);
  auto num = [](int64_t v, std::string& out) { out += std::to_string(v); };
  using C = Change;
  std::vector<std::string> params;
  Err e = Guard([&] {
    params = {
        ArrayOf(heads, [&](const Head& h, std::string& o) { num(h.VaultID, o); }),
        ArrayOf(heads, [](const Head& h, std::string& o) { AppendQuoted(h.Path, o); }),
        ArrayOf(heads, [&](const Head& h, std::string& o) { num(h.Version, o); }),
        ArrayOf(heads, [](const Head& h, std::string& o) { AppendNullable(h.BlobHash, o); }),
        ArrayOf(heads, [](const Head& h, std::string& o) { o.push_back(h.Deleted ? 't' : 'f'); }),
        ArrayOf(cs, [&](const C& c, std::string& o) { num(c.VaultID, o); }),
        ArrayOf(cs, [](const C& c, std::string& o) { AppendQuoted(c.DeviceID, o); }),
        ArrayOf(cs, [](const C& c, std::string& o) { AppendQuoted(c.ClientID, o); }),
        ArrayOf(cs, [](const C& c, std::string& o) { AppendQuoted(c.Path, o); }),
        ArrayOf(cs, [](const C& c, std::string& o) { AppendQuoted(c.Op, o); }),
        ArrayOf(cs, [](const C& c, std::string& o) { AppendNullable(c.BlobHash, o); }),
        ArrayOf(cs, [&](const C& c, std::string& o) { num(c.Version, o); }),
        ArrayOf(cs, [&](const C& c, std::string& o) { num(c.BaseVer, o); }),
        ArrayOf(cs, [&](const C& c, std::string& o) { num(c.UserID, o); }),
    };
    // A NUL byte is refused now, while the push can still report it.
    for (const auto& p : params) CheckParam(p);
  });
  if (e) return e;
  pendingWrites_ = std::move(params);
  pendingRows_ = cs.size();
  return Err();
}

Err PGTx::PutBlob(const Ctx& ctx, const std::string& hash, int64_t userID,
                  const std::string& content) {
  return Run(ctx, [&](pqxx::transaction_base& t) {
    Exec(t, kPutBlob, hash, userID, static_cast<int64_t>(content.size()),
         pqxx::binarystring(content.data(), content.size()));
  });
}

// Commit and Rollback run whatever happens to the request: no context can
// interrupt them. A transaction whose own context is gone does not commit.
Err PGTx::Commit() {
  if (done_) return Err();
  if (ctx_.Cancelled() || failed_ || !work_) {
    bool cancelled = ctx_.Cancelled();
    AbortNow();
    End();
    return cancelled ? errCanceled() : errCommitRollback();
  }
  Err e = Finish("COMMIT");
  done_ = true;
  return e;
}

Err PGTx::Rollback() {
  if (done_) return Err();
  Err e = Finish("ROLLBACK");
  done_ = true;
  return e;
}

// A value of a key=value connection string, quoted.
std::string ConninfoQuote(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

}  // namespace

Err ConnectPG(const Ctx& ctx, const std::string& connString, std::unique_ptr<Store>* out) {
  // Parsed first, so that a malformed string is told apart from a server
  // that cannot be reached.
  char* errmsg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(connString.c_str(), &errmsg);
  if (opts == nullptr) {
    std::string msg = errmsg != nullptr ? OneLine(errmsg) : "out of memory";
    if (errmsg != nullptr) PQfreemem(errmsg);
    return Err("parse db url: " + msg);
  }
  // A server that never answers would hold start-up, and every request that
  // needs a new connection, for minutes: unless the string or the
  // environment sets a connect time-out, 10 s applies.
  std::string effective = connString;
  bool hasTimeout = false;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; o++)
    if (std::string(o->keyword) == "connect_timeout" && o->val != nullptr && *o->val != '\0')
      hasTimeout = true;
  const char* envTimeout = std::getenv("PGCONNECT_TIMEOUT");
  if (!hasTimeout && (envTimeout == nullptr || *envTimeout == '\0')) {
    effective.clear();
    for (PQconninfoOption* o = opts; o->keyword != nullptr; o++) {
      if (o->val == nullptr) continue;
      effective += std::string(o->keyword) + "=" + ConninfoQuote(o->val) + " ";
    }
    effective += "connect_timeout=10";
  }
  PQconninfoFree(opts);
  auto s = std::make_unique<PGStore>(effective);
  if (Err e = s->Ping(ctx)) return e.Wrap("ping db: ");
  *out = std::move(s);
  return Err();
}

}  // namespace pelnik::store
