// Fresh PostgreSQL databases for tests, made on the private test server
// whose connection string is in PELNIK_TEST_PG_URL (scripts/pg-test-server.sh
// starts one). Every database made here is dropped when the test binary
// exits.
#pragma once
#include <string>

namespace pelnik::testsupport {

// PELNIK_TEST_PG_URL, or "" when unset.
std::string TestPGURL();

// Whether process-level tests should run the server on PostgreSQL
// (PELNIK_TEST_DB=postgres).
bool TestDBIsPostgres();

// Creates an empty database; on success *connString is a libpq connection
// string for it. False (with *err) when there is no test server or the
// creation fails.
bool CreateTestDatabase(std::string* connString, std::string* err);

// The database that belongs to a server data folder: made on first use (or
// anew when `fresh`, for a folder just made), the same one for later servers
// started on that folder.
bool DatabaseForDataDir(const std::string& dataDir, bool fresh, std::string* connString,
                        std::string* err);

// `base` with its database name replaced by `dbname`, as a key=value string.
bool WithDatabase(const std::string& base, const std::string& dbname, std::string* out,
                  std::string* err);

}  // namespace pelnik::testsupport
