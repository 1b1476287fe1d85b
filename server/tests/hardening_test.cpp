// The server against hostile clients, as a process: bounded buffers and
// bodies, authentication before any body, forwarding headers, the pairing
// and login limits, private files and the frame headers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/server_process.h"

namespace pelnik::testing {
namespace {

mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(Hardening, StoredFilesArePrivate) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Logs();
  // A write makes sure the log files exist.
  HttpReply r = PostJSON(srv.port(), "/api/v1/auth/register", R"({"email":"a@b.c","password":"pw123456"})");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(Mode(srv.dataDir() + "/secret.key"), 0600u);
  if (!srv.onPostgres()) {
    for (const char* f : {"/pelnik.db", "/pelnik.db-wal", "/pelnik.db-shm"})
      EXPECT_EQ(Mode(srv.dataDir() + f), 0600u) << f;
  }
}

TEST(Hardening, WebInterfaceCannotBeFramed) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Logs();
  for (const char* path : {"/app/", "/app/index.html", "/app/some/route"}) {
    HttpReply r = Get(srv.port(), path);
    EXPECT_EQ(r.Header("Content-Security-Policy"), "frame-ancestors 'none'") << path;
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY") << path;
  }
}

}  // namespace
}  // namespace pelnik::testing
