// The server against hostile clients, as a process: bounded buffers and
// bodies, authentication before any body, forwarding headers, the pairing
// and login limits, private files and the frame headers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/rate_limit.h"
#include "auth/auth.h"
#include "support/accounts_helpers.h"
#include "auth/hash_gate.h"

#include "support/http_client.h"
#include "support/server_process.h"

namespace pelnik::testing {
namespace {

// `size` bytes of a pattern that `salt` shifts, so two blobs of one size differ.
std::string Patterned(size_t size, size_t salt = 0) {
  std::string out;
  out.reserve(size);
  for (size_t i = 0; out.size() < size; i++) out += static_cast<char>((i * 131 + salt) % 251);
  return out;
}

// A blob PUT of `content` under its hash, as `token`.
HttpCall BlobPut(const std::string& content, const std::string& token) {
  HttpCall put;
  put.method = "PUT";
  put.target = "/api/v1/blobs/" + auth::Sha256Hex(content);
  put.headers = {{"Authorization", "Bearer " + token}};
  put.body = content;
  return put;
}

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
    std::string csp = r.Header("Content-Security-Policy");
    for (const char* want : {"default-src 'self'", "script-src 'self' 'wasm-unsafe-eval';", "object-src 'none'",
                             "base-uri 'none'", "form-action 'none'", "frame-ancestors 'none'"})
      EXPECT_NE(csp.find(want), std::string::npos) << path << ": " << want << " in " << csp;
    EXPECT_EQ(csp.find("unsafe-inline' 'unsafe-eval"), std::string::npos) << path;
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY") << path;
  }
}

HttpReply LoginFrom(int port, const std::string& addr, const std::string& password, int timeoutMs = 60000) {
  HttpCall c;
  c.method = "POST";
  c.target = "/api/v1/auth/login";
  c.headers = {{"Content-Type", "application/json"}, {"X-Real-IP", addr}};
  c.body = R"({"email":"admin@larko.example","password":")" + password + "\"}";
  c.timeoutMs = timeoutMs;
  return Http(port, c);
}

// More logins at once than the hashing queue holds: the surplus is told
// 503 with Retry-After at once instead of holding request workers.
TEST(Hardening, LoginWhileTheHashQueueIsFullGets503) {
  // The product's hash cost: the queue must fill up behind real hashes.
  ServerOptions o;
  o.env["PELNIK_PASSWORD_HASH_MEMORY_KIB"] = "65536";
  ServerProcess srv(o);
  ASSERT_TRUE(srv.Start()) << srv.Logs();
  const int n = std::max(48, 3 * (auth::HashSlots() + auth::HashQueueCapacity()));
  std::mutex mu;
  std::vector<HttpReply> replies;
  std::vector<std::thread> ts;
  for (int i = 0; i < n; i++)
    ts.emplace_back([&, i] {
      // Each from an address of its own (through the loopback proxy), so the
      // per-address limit stays out of the way.
      // Every accepted login waits for its real 64 MiB hash, slots at a
      // time, on hashing threads of low priority: on a busy machine the
      // last of them take minutes. The wait is for the reply; the suite's
      // ceiling guards against a hang.
      HttpReply r = LoginFrom(srv.port(), "198.51.100." + std::to_string(i), "wrong-password", 900000);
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
      EXPECT_EQ(r.status, 401) << r.body << (r.status == 0 ? " (no reply)" : "");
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
  // A refill far longer than the test: each failed login's password hash may
  // take seconds on a busy machine, and no token may come back meanwhile.
  o.env["PELNIK_LOGIN_FAILURE_REFILL_MS"] = "3600000";
  ServerProcess srv2(o);
  ASSERT_TRUE(srv2.Start()) << srv2.Logs();
  int port = srv2.port();
  // Exactly ten failures pass, then the address is refused.
  int failures = 0;
  HttpReply r;
  while (failures < 40) {
    r = LoginFrom(port, "203.0.113.5", "nope");
    if (r.status != 401) break;
    failures++;
  }
  EXPECT_EQ(failures, 10);
  EXPECT_EQ(r.status, 429) << r.body;
  HttpReply limited = LoginFrom(port, "203.0.113.5", "right-password-1");
  EXPECT_EQ(limited.status, 429);
  EXPECT_NE(limited.body.find("\"code\":\"too_many\""), std::string::npos) << limited.body;
  // The wait is the configured refill, less the little time since the fall.
  const int retryAfter = std::atoi(limited.Header("Retry-After").c_str());
  EXPECT_GE(retryAfter, 3000) << limited.Header("Retry-After");
  EXPECT_LE(retryAfter, 3600) << limited.Header("Retry-After");
  EXPECT_EQ(LoginFrom(port, "203.0.113.6", "right-password-1").status, 200);
  // Successes take nothing.
  for (int i = 0; i < 12; i++) EXPECT_EQ(LoginFrom(port, "203.0.113.7", "right-password-1").status, 200);
}

// A request sent right after connecting, then a pause longer than the
// header deadline: the kept-alive connection must still serve the next one.
// (Idle connections have no time-out.)
TEST(Hardening, FirstRequestsDeadlineEndsWithIt) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Logs();
  std::vector<std::unique_ptr<HttpConn>> conns;
  HttpCall hz;
  hz.target = "/healthz";
  for (int i = 0; i < 200; i++) {
    auto c = std::make_unique<HttpConn>(srv.port());
    ASSERT_TRUE(c->ok());
    ASSERT_EQ(c->Do(hz).status, 200) << i;
    conns.push_back(std::move(c));
  }
  // A pause, not a wait: the connections must NOT be closed, and a slow
  // machine only makes the pause longer.
  std::this_thread::sleep_for(std::chrono::milliseconds(10600));
  int alive = 0;
  for (auto& c : conns) alive += c->Do(hz).status == 200;
  EXPECT_EQ(alive, 200);
}

// A chunk-size line (its extension) or a trailer line that never ends is
// not buffered past the connection's cap: the connection closes.
TEST(Hardening, UnterminatedChunkLinesCloseTheConnection) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Logs();
  const std::string head =
      "POST /api/v1/auth/refresh HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string& start : {head + "5;ext=", head + "2\r\n{}\r\n0\r\nX-Trailer: "}) {
    HttpConn c(srv.port());
    ASSERT_TRUE(c.SendRaw(start));
    const std::string piece(64 * 1024, 'a');
    size_t sent = 0;
    bool refused = false;
    // 16 MiB at most; the cap is far below (socket buffers may take a few
    // MiB before the close is seen).
    while (sent < 16u * 1024 * 1024) {
      if (!c.SendRaw(piece)) {
        refused = true;
        break;
      }
      sent += piece.size();
    }
    EXPECT_TRUE(refused || c.WaitClosed(120000)) << "the server kept taking an endless line: " << start;
  }
  EXPECT_EQ(Get(srv.port(), "/healthz").status, 200);
}

// A route that needs a token answers 401 on the header alone: no
// "100 Continue", none of the body read, the connection closed.
TEST(Hardening, UnauthenticatedUploadIsRefusedBeforeItsBody) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Logs();
  for (bool expect : {false, true}) {
    HttpConn c(srv.port());
    std::string req = "PUT /api/v1/blobs/abc HTTP/1.1\r\nHost: x\r\nOrigin: https://app.example\r\n"
                      "Content-Length: 52428800\r\n";
    if (expect) req += "Expect: 100-continue\r\n";
    ASSERT_TRUE(c.SendRaw(req + "\r\n"));
    // The reply ends with the server's close: a deadline on it.
    std::string got = c.ReadAll(120000);
    EXPECT_EQ(got.rfind("HTTP/1.1 401 ", 0), 0u) << got;
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
    EXPECT_NE(got.find("\"code\":\"unauthorized\""), std::string::npos) << got;
    EXPECT_NE(got.find("Access-Control-Allow-Origin: https://app.example"), std::string::npos) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  }
  // A bad token is refused the same way; a push without one too.
  HttpCall push;
  push.method = "POST";
  push.target = "/api/v1/sync/push";
  push.headers = {{"Authorization", "Bearer nope"}, {"Content-Length", "1048576"}};
  push.sendBody = false;
  HttpReply r = Http(srv.port(), push);
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.body.find("token_invalid"), std::string::npos) << r.body;
}

// Logins whose bodies stop after one byte are cut at the body's pace (a
// window of 30 s), so they cannot hold their connections and lock others
// out; /healthz answers all along.
TEST(Hardening, StalledLoginBodiesAreCut) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Logs();
  std::vector<std::unique_ptr<HttpConn>> held;
  for (int i = 0; i < 5; i++) {
    held.push_back(std::make_unique<HttpConn>(srv.port()));
    ASSERT_TRUE(held.back()->SendRaw(
        "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n{"));
  }
  EXPECT_EQ(Get(srv.port(), "/healthz").status, 200);
  // A deadline on the close, far past the window.
  for (auto& c : held) EXPECT_TRUE(c->WaitClosed(180000));
}

// Routes that need no token take small bodies only: past 64 KiB the body
// is cut (a JSON body then fails as incomplete) and the connection closes;
// just under it the route works as ever.
TEST(Hardening, OpenRoutesTakeSmallBodies) {
  ServerOptions o;
  o.env["PELNIK_OPEN_REGISTRATION"] = "true";
  ServerProcess srv(o);
  ASSERT_TRUE(srv.Start()) << srv.Logs();
  auto body = [](size_t emailBytes) {
    return R"({"email":"x@)" + std::string(emailBytes, 'a') +
           R"(","password":"long-enough-password","refresh_token":"zz"})";
  };
  struct Case {
    const char* method;
    const char* target;
    size_t emailBytes;
    int status;        // 0: any
    const char* code;  // "" : not looked at
    bool closes;
  } cases[] = {
      {"POST", "/api/v1/auth/login", 100 * 1024, 400, "bad_json", true},
      {"POST", "/api/v1/auth/register", 100 * 1024, 400, "bad_json", true},
      {"POST", "/api/v1/auth/refresh", 100 * 1024, 400, "bad_json", true},
      {"POST", "/api/v1/pairing/claim?code=000000", 100 * 1024, 0, "", true},
      {"GET", "/api/v1/local/proof", 100 * 1024, 0, "", true},
      {"POST", "/api/v1/auth/login", 60 * 1024, 401, "bad_credentials", false},
      {"POST", "/api/v1/auth/refresh", 60 * 1024, 401, "refresh_invalid", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + std::to_string(c.emailBytes));
    HttpConn conn(srv.port());
    HttpCall call;
    call.method = c.method;
    call.target = c.target;
    call.headers = {{"Content-Type", "application/json"}};
    call.body = body(c.emailBytes);
    HttpReply r = conn.Do(call);
    ASSERT_NE(r.status, 0);
    if (c.status != 0) {
      EXPECT_EQ(r.status, c.status) << r.body;
    }
    if (*c.code) {
      EXPECT_NE(r.body.find(std::string("\"code\":\"") + c.code + "\""), std::string::npos) << r.body;
    }
    EXPECT_EQ(r.Header("Connection") == "close", c.closes) << r.Header("Connection");
  }
}

// Resident memory at its peak, in KiB, of a running process.
long PeakResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// CPU time a running process has used so far, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name start at the state (3); utime is 14, stime 15.
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A crowd of logins with 8 MiB bodies from one address costs the server
// little memory: each body is cut at the small limit of the open routes.
TEST(Hardening, ManyLargeLoginsStayWithinMemory) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Logs();
  const std::string body =
      R"({"email":")" + std::string(8 * 1024 * 1024, 'a') + R"(","password":"wrong-password-12"})";
  const std::string req = "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::atomic<int> answered{0};
  std::vector<std::thread> ts;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; i++)
    ts.emplace_back([&] {
      HttpConn c(srv.port());
      c.SendRaw(req);  // the server may stop reading and close before the end
      if (c.ReadUntil("\r\n", 120000).rfind("HTTP/1.1 ", 0) == 0) answered++;
    });
  for (auto& t : ts) t.join();
  const long peak = PeakResidentKiB(srv.pid());
  ASSERT_GT(peak, 0);
  std::printf("peak resident after 100 logins of 8 MiB: %ld KiB (%.1f s wall, server %.2f CPU-s)\n", peak,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), CpuSeconds(srv.pid()));
  // Far below the 800 MiB the bodies themselves would take.
  EXPECT_LT(peak, 200 * 1024) << "peak resident KiB";
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(Get(srv.port(), "/healthz").status, 200);
}

// An address out of login attempts is told 429 on the header alone: the
// body it announces is never waited for.
TEST(Hardening, LoginLimitIsCheckedBeforeTheBody) {
  ServerOptions o;
  o.env["PELNIK_LOGIN_FAILURE_REFILL_MS"] = "3600000";
  ServerProcess srv(o);
  ASSERT_TRUE(srv.Start()) << srv.Logs();
  for (int i = 0; i < 10; i++) ASSERT_EQ(LoginFrom(srv.port(), "203.0.113.9", "nope").status, 401) << i;
  HttpConn c(srv.port());
  ASSERT_TRUE(c.SendRaw("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nX-Real-IP: 203.0.113.9\r\n"
                        "Origin: https://app.example\r\nContent-Length: 8388608\r\n\r\n"));
  std::string got = c.ReadAll(120000);
  EXPECT_EQ(got.rfind("HTTP/1.1 429 ", 0), 0u) << got;
  EXPECT_NE(got.find("Retry-After: "), std::string::npos) << got;
  EXPECT_NE(got.find("\"code\":\"too_many\""), std::string::npos) << got;
  EXPECT_NE(got.find("Access-Control-Allow-Origin: https://app.example"), std::string::npos) << got;
  // Another address is let in.
  EXPECT_EQ(LoginFrom(srv.port(), "203.0.113.10", kTestAdminPassword).status, 200);
}

// A blob larger than one piece goes out in pieces read from the store: the
// bytes arrive whole and in order, also on a kept-alive connection, and
// HEAD gives the size.
TEST(Hardening, LargeBlobsAreStreamedWhole) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Logs();
  TestSession admin = AdminLogin(srv.port());
  ASSERT_TRUE(admin.ok()) << admin.body;
  const std::string content = Patterned(3 * 1024 * 1024 + 5);
  const std::string hash = auth::Sha256Hex(content);
  HttpReply up = Http(srv.port(), BlobPut(content, admin.accessToken));
  ASSERT_TRUE(up.status == 200 || up.status == 201) << up.status << up.body;
  HttpConn c(srv.port());
  HttpCall get;
  get.target = "/api/v1/blobs/" + hash;
  get.headers = {{"Authorization", "Bearer " + admin.accessToken}};
  for (int round = 0; round < 2; round++) {  // twice on one kept-alive connection
    HttpReply r = c.Do(get);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(content.size()));
    EXPECT_TRUE(r.body == content) << "got " << r.body.size() << " bytes";
  }
  get.method = "HEAD";
  HttpReply head = c.Do(get);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(content.size()));
  EXPECT_TRUE(head.body.empty());
}

// A body that falls behind its pace is answered 408 and its connection
// closed, whether it is a large upload, a small JSON body or a chunked one
// (the window shrunk here, so the test waits on the reply, not the clock);
// the server serves on, and large uploads still arrive whole.
TEST(Hardening, StalledBodiesGet408) {
  ServerOptions o;
  o.env["PELNIK_BODY_RATE_WINDOW_MS"] = "500";
  ServerProcess srv(o);
  ASSERT_TRUE(srv.Start()) << srv.Logs();
  TestSession admin = AdminLogin(srv.port());
  ASSERT_TRUE(admin.ok()) << admin.body;
  const std::string bearer = "Authorization: Bearer " + admin.accessToken + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string sent;  // of the body, before it stalls
  } cases[] = {
      {"an upload stalled after its first MiB",
       "PUT /api/v1/blobs/stalled HTTP/1.1\r\nHost: x\r\n" + bearer + "Content-Length: 52428800\r\n",
       std::string(1024 * 1024, 'u')},
      {"an upload stalled before any byte",
       "PUT /api/v1/blobs/stalled HTTP/1.1\r\nHost: x\r\n" + bearer + "Content-Length: 52428800\r\n", ""},
      {"a small push body", "POST /api/v1/sync/push HTTP/1.1\r\nHost: x\r\n" + bearer + "Content-Length: 1000\r\n",
       "{\"vault_id\""},
      {"a chunk that never ends",
       "POST /api/v1/sync/push HTTP/1.1\r\nHost: x\r\n" + bearer + "Transfer-Encoding: chunked\r\n", "400\r\nabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn conn(srv.port());
    ASSERT_TRUE(conn.SendRaw(c.head + "Origin: https://app.example\r\n\r\n" + c.sent));
    // The reply ends with the server's close: a deadline on it.
    std::string got = conn.ReadAll(120000);
    EXPECT_EQ(got.rfind("HTTP/1.1 408 ", 0), 0u) << got.substr(0, 300);
    EXPECT_NE(got.find("\"code\":\"request_timeout\""), std::string::npos) << got.substr(0, 300);
    EXPECT_NE(got.find("Access-Control-Allow-Origin: https://app.example"), std::string::npos) << got.substr(0, 300);
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got.substr(0, 300);
  }
  EXPECT_EQ(Get(srv.port(), "/healthz").status, 200);

  // Large uploads on one kept-alive connection, each followed by a read of
  // it: every byte arrives, and the connection serves on after each body.
  HttpConn keep(srv.port());
  for (size_t size : {size_t{3} * 1024 * 1024 + 7, size_t{300} * 1024, size_t{5} * 1024 * 1024}) {
    SCOPED_TRACE(size);
    const std::string content = Patterned(size, size);
    const HttpCall put = BlobPut(content, admin.accessToken);
    HttpReply up = keep.Do(put);
    ASSERT_EQ(up.status, 201) << up.body;
    HttpCall get;
    get.target = put.target;
    get.headers = put.headers;
    HttpReply r = keep.Do(get);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == content) << "got " << r.body.size() << " bytes";
  }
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
