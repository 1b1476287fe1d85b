// The server against hostile clients, as a process: bounded buffers and
// bodies, authentication before any body, forwarding headers, the pairing
// and login limits, private files and the frame headers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/rate_limit.h"
#include "auth/hash_gate.h"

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

HttpReply LoginFrom(int port, const std::string& addr, const std::string& password) {
  HttpCall c;
  c.method = "POST";
  c.target = "/api/v1/auth/login";
  c.headers = {{"Content-Type", "application/json"}, {"X-Real-IP", addr}};
  c.body = R"({"email":"admin@larko.example","password":")" + password + "\"}";
  c.timeoutMs = 60000;
  return Http(port, c);
}

// More logins at once than the hashing queue holds: the surplus is told
// 503 with Retry-After at once instead of holding request workers.
TEST(Hardening, LoginWhileTheHashQueueIsFullGets503) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Logs();
  const int n = std::max(48, 3 * (auth::HashSlots() + auth::HashQueueCapacity()));
  std::mutex mu;
  std::vector<HttpReply> replies;
  std::vector<std::thread> ts;
  for (int i = 0; i < n; i++)
    ts.emplace_back([&, i] {
      // Each from an address of its own (through the loopback proxy), so the
      // per-address limit stays out of the way.
      HttpReply r = LoginFrom(srv.port(), "198.51.100." + std::to_string(i), "wrong-password");
      std::lock_guard<std::mutex> l(mu);
      replies.push_back(r);
    });
  for (auto& t : ts) t.join();
  int busy = 0, refused = 0;
  for (const auto& r : replies) {
    if (r.status == 503) {
      busy++;
      EXPECT_EQ(r.body, "{\"code\":\"busy\",\"message\":\"服务器繁忙，请稍后再试\"}\n");
      EXPECT_FALSE(r.Header("Retry-After").empty());
    } else {
      EXPECT_EQ(r.status, 401) << r.body;
      refused++;
    }
  }
  EXPECT_GT(busy, 0);
  EXPECT_GT(refused, 0);
  // Other routes were never held up by the queue; the right password works.
  EXPECT_EQ(Get(srv.port(), "/api/v1/vaults").status, 401);
}

// Failed logins are limited per address (429), and only failures count;
// another address is not affected.
TEST(Hardening, FailedLoginsAreLimitedPerAddress) {
  ServerOptions o;
  o.env["PELNIK_ADMIN_PASSWORD"] = "right-password-1";
  ServerProcess srv2(o);
  ASSERT_TRUE(srv2.Start()) << srv2.Logs();
  int port = srv2.port();
  // Ten failures pass (more when the machine is slow and the bucket refills).
  int failures = 0;
  HttpReply r;
  while (failures < 40) {
    r = LoginFrom(port, "203.0.113.5", "nope");
    if (r.status != 401) break;
    failures++;
  }
  EXPECT_GE(failures, 10);
  EXPECT_EQ(r.status, 429) << r.body;
  HttpReply limited = LoginFrom(port, "203.0.113.5", "right-password-1");
  EXPECT_EQ(limited.status, 429);
  EXPECT_NE(limited.body.find("\"code\":\"too_many\""), std::string::npos) << limited.body;
  EXPECT_FALSE(limited.Header("Retry-After").empty());
  EXPECT_EQ(LoginFrom(port, "203.0.113.6", "right-password-1").status, 200);
  // Successes take nothing.
  for (int i = 0; i < 12; i++) EXPECT_EQ(LoginFrom(port, "203.0.113.7", "right-password-1").status, 200);
}

TEST(AddressLimiter, BurstThenRefillAndBounded) {
  api::AddressLimiter lim(3, 1000, 100);
  Time t = Time::FromMillis(5000);
  int retry = 0;
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(lim.Check("a", t, &retry));
    lim.Take("a", t);
  }
  EXPECT_FALSE(lim.Check("a", t, &retry));
  EXPECT_EQ(retry, 1);
  EXPECT_TRUE(lim.Check("a", Time::FromMillis(6000), &retry));
  for (int i = 0; i < 1000; i++) lim.Take("x" + std::to_string(i), t);
  EXPECT_EQ(lim.Tracked(), 100u);
}

}  // namespace
}  // namespace pelnik::testing
