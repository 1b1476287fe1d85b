// The store that a test server on a data folder uses: SQLite in
// <dataDir>/pelnik.db, or, with PELNIK_TEST_DB=postgres, the PostgreSQL
// database that ServerProcess gives a server on that folder (see
// server_process.h). Tests open it to seed data before a server starts or to
// run in-process handlers on the same back-end as the process-level pass.
#pragma once
#include <memory>
#include <string>

#include "store/store.h"

namespace pelnik::testsupport {

// Connects and migrates. *out stays empty on failure.
Err OpenTestStore(const std::string& dataDir, std::unique_ptr<store::Store>* out);

}  // namespace pelnik::testsupport
