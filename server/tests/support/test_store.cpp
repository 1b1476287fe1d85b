#include "support/test_store.h"

#include "store/pg.h"
#include "store/sqlite.h"
#include "support/pg_testdb.h"

namespace pelnik::testsupport {

Err OpenTestStore(const std::string& dataDir, std::unique_ptr<store::Store>* out) {
  const Ctx bg = Ctx::Background();
  std::unique_ptr<store::Store> st;
  if (TestDBIsPostgres()) {
    std::string conn, err;
    if (!DatabaseForDataDir(dataDir, false, &conn, &err)) return Err("test database: " + err);
    if (Err e = store::ConnectPG(bg, conn, &st)) return e;
  } else {
    std::unique_ptr<store::SQLiteStore> s;
    if (Err e = store::ConnectSQLite(bg, dataDir + "/pelnik.db", &s)) return e;
    st = std::move(s);
  }
  if (Err e = st->Migrate(bg)) {
    st->Close();
    return e;
  }
  *out = std::move(st);
  return Err();
}

}  // namespace pelnik::testsupport
