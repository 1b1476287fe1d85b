/*
 * Creates PostgreSQL databases on the test server and notes each name in one process-wide
 * registry. DatabaseForDataDir also remembers which connection string belongs to which data
 * folder, so a server restarted there finds its data again. A GoogleTest environment, registered
 * during static initialization, drops the noted databases after the last test.
 */
#include "support/pg_testdb.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <pqxx/pqxx>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <vector>

namespace pelnik::testsupport {
namespace {

// Quotes a value for a libpq key=value string, where a backslash escapes quotes and backslashes:
// it's becomes 'it\'s'. An empty value becomes '', which is still valid.
std::string Quote(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

// mu guards both the names and byDataDir. Add and DropAll take it themselves, so don't call them
// while holding it.
class Registry {
 public:
  void Add(const std::string& name) {
    std::lock_guard<std::mutex> l(mu);
    names_.push_back(name);
  }
  // Drops every database made so far.
  void DropAll() {
    std::vector<std::string> names;
    {
      std::lock_guard<std::mutex> l(mu);
      // Taking the list out lets the slow drops run without the lock, and a second call finds
      // nothing to do.
      names.swap(names_);
    }
    std::string admin = TestPGURL();
    if (admin.empty() || names.empty()) return;
    try {
      pqxx::connection c(admin);
      for (const auto& n : names) {
        // DROP DATABASE cannot run inside a transaction block. FORCE ends sessions that are still
        // connected, which would otherwise make the drop fail.
        pqxx::nontransaction t(c);
        t.exec("DROP DATABASE IF EXISTS " + t.quote_name(n) + " WITH (FORCE)");
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "drop test databases: %s\n", e.what());
    }
  }
  std::mutex mu;
  std::map<std::string, std::string> byDataDir;

 private:
  std::vector<std::string> names_;
};

// Built on first use, so it does not depend on the order of static initialization.
Registry& Reg() {
  static Registry r;
  return r;
}

// The databases go when the tests end, while the client library still works
// (static destructors run too late for it).
class DropDatabases : public ::testing::Environment {
 public:
  void TearDown() override { Reg().DropAll(); }
};
// The comma expression runs the registration for its side effect; GoogleTest then owns the
// environment and deletes it.
const bool kDropRegistered =
    (::testing::AddGlobalTestEnvironment(new DropDatabases), true);

}  // namespace

std::string TestPGURL() {
  const char* v = std::getenv("PELNIK_TEST_PG_URL");
  return v == nullptr ? "" : v;
}

bool TestDBIsPostgres() {
  const char* v = std::getenv("PELNIK_TEST_DB");
  return v != nullptr && std::string(v) == "postgres";
}

bool WithDatabase(const std::string& base, const std::string& dbname, std::string* out,
                  std::string* err) {
  char* msg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(base.c_str(), &msg);
  if (opts == nullptr) {
    *err = msg != nullptr ? msg : "cannot parse connection string";
    if (msg != nullptr) PQfreemem(msg);
    return false;
  }
  std::string s;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; o++) {
    // Options that base does not set have a null value and are left out, so libpq's defaults still
    // apply to them.
    if (std::string(o->keyword) == "dbname" || o->val == nullptr) continue;
    s += std::string(o->keyword) + "=" + Quote(o->val) + " ";
  }
  PQconninfoFree(opts);
  *out = s + "dbname=" + Quote(dbname);
  return true;
}

bool CreateTestDatabase(std::string* connString, std::string* err) {
  std::string admin = TestPGURL();
  if (admin.empty()) {
    *err = "PELNIK_TEST_PG_URL is not set";
    return false;
  }
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}();
  // The process id separates test programs running at once, the salt separates runs that get the
  // same id, and the counter separates databases within one run: pelnik_t_4211_90017_0, then _1.
  std::string name = "pelnik_t_" + std::to_string(::getpid()) + "_" + std::to_string(salt % 100000) +
                     "_" + std::to_string(counter++);
  try {
    pqxx::connection c(admin);
    // template0 holds no local additions and allows an encoding other than the template's own.
    std::string create = "CREATE DATABASE " + c.quote_name(name) + " TEMPLATE template0 ENCODING 'UTF8'";
    try {
      // Copying the files is the quicker way for a small template (PostgreSQL 15).
      pqxx::nontransaction t(c);
      t.exec(create + " STRATEGY FILE_COPY");
    } catch (const pqxx::sql_error&) {
      // Older servers reject STRATEGY as a syntax error, so try again without it; a second failure
      // reaches the outer catch.
      pqxx::nontransaction t(c);
      t.exec(create);
    }
  } catch (const std::exception& e) {
    *err = e.what();
    return false;
  }
  // Noted before the string is built, so the database is dropped even if that step fails.
  Reg().Add(name);
  return WithDatabase(admin, name, connString, err);
}

bool DatabaseForDataDir(const std::string& dataDir, bool fresh, std::string* connString,
                        std::string* err) {
  Registry& r = Reg();
  if (!fresh) {
    std::lock_guard<std::mutex> l(r.mu);
    auto it = r.byDataDir.find(dataDir);
    if (it != r.byDataDir.end()) {
      *connString = it->second;
      return true;
    }
  }
  // The lock is not held here: CreateTestDatabase calls Add, which takes the same mutex.
  if (!CreateTestDatabase(connString, err)) return false;
  std::lock_guard<std::mutex> l(r.mu);
  r.byDataDir[dataDir] = *connString;
  return true;
}

}  // namespace pelnik::testsupport
