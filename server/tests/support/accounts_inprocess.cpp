/*
 * Runs the whole API inside the test process: the constructor opens and migrates a SQLite file,
 * ties the token manager and the server to one clock, and keeps the handler from Routes(). Do then
 * calls that handler directly, with no socket in between. The row helpers go around the store and
 * open a short-lived connection of their own to the same file. Failed setup steps throw, so a test
 * does not go on with a half-built server.
 */
#include "support/accounts_inprocess.h"

#include <sqlite3.h>

#include <stdexcept>

#include "auth/auth.h"

namespace pelnik::testing {

namespace {

// Opened without SQLITE_OPEN_CREATE, so a wrong path is an error and not a new empty database.
struct Db {
  explicit Db(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("open " + path);
    // The store has the same file open; wait up to 5 seconds for its lock before a statement fails
    // as busy.
    sqlite3_busy_timeout(db, 5000);
  }
  ~Db() { sqlite3_close(db); }
  sqlite3* db = nullptr;
};

}  // namespace

InProcessAPI::InProcessAPI(const std::string& adminEmail) {
  dbPath = dir.File("pelnik.db");
  if (Err e = store::ConnectSQLite(ctx, dbPath, &st)) throw std::runtime_error(e.message());
  if (Err e = st->Migrate(ctx)) throw std::runtime_error(e.message());
  // The offset is read at each call, so a test can move time after construction.
  Clock clock = [this] { return Now().Add(clockOffset.load()); };
  jwt = std::make_unique<auth::Manager>("in-process-test-secret-0123456789abcdef", clock);
  srv.st = st.get();
  srv.jwt = jwt.get();
  srv.adminEmail = adminEmail;
  srv.clock = clock;
  handler = srv.Routes();
}

api::Response InProcessAPI::Do(const std::string& method, const std::string& target,
                               const std::string& body, const std::string& bearer) {
  api::Request r;
  r.method = method;
  r.target = target;
  size_t q = target.find('?');
  // "/a?x=1" gives path "/a" and rawQuery "x=1"; without a '?', q is npos and substr takes the
  // whole target.
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  if (!bearer.empty()) r.headers.emplace_back("Authorization", "Bearer " + bearer);
  if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
  r.body = body;
  r.remoteAddr = "127.0.0.1";
  api::Response w;
  handler(r, w);
  return w;
}

std::string InProcessAPI::Token(int64_t userID) {
  std::string t;
  if (jwt->IssueAccess(userID, &t)) throw std::runtime_error("IssueAccess");
  return t;
}

int64_t InProcessAPI::MakeUser(const std::string& email, const std::string& hash) {
  int64_t id = 0;
  if (Err e = st->CreateUser(ctx, email, hash, &id)) throw std::runtime_error(e.message());
  return id;
}

bool InProcessAPI::Exec(const std::string& sql) {
  Db d(dbPath);
  return sqlite3_exec(d.db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

void InProcessAPI::AgeRefreshTokens(int days) {
  // For days = 3 the modifier reads '-3 days'.
  if (!Exec("UPDATE refresh_tokens SET expires_at = strftime('%Y-%m-%dT%H:%M:%fZ', expires_at, '-" +
            std::to_string(days) + " days')"))
    throw std::runtime_error("AgeRefreshTokens");
}

std::string InProcessAPI::RefreshExpiry(const std::string& token) {
  Db d(dbPath);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(d.db, "SELECT expires_at FROM refresh_tokens WHERE token = ?1", -1, &s, nullptr);
  // The table is searched by the token's digest, not by its plain text.
  std::string digest = auth::TokenDigest(token);
  sqlite3_bind_text(s, 1, digest.c_str(), -1, SQLITE_TRANSIENT);
  std::string out;
  if (sqlite3_step(s) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  return out;
}

int64_t InProcessAPI::CountRows(const std::string& table) {
  Db d(dbPath);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(d.db, ("SELECT COUNT(*) FROM " + table).c_str(), -1, &s, nullptr) != SQLITE_OK)
    throw std::runtime_error("count " + table);
  int64_t n = -1;
  if (sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return n;
}

}  // namespace pelnik::testing
