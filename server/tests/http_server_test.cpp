// The HTTP layer on its own, in process: the server-wide body budget, the
// connection bound per address, the descriptor reserve and how large
// replies reach fast and slow readers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/http_server.h"
#include "support/http_client.h"

namespace pelnik::api {
namespace {

using pelnik::testing::HttpCall;
using pelnik::testing::HttpConn;
using pelnik::testing::HttpReply;

struct Running {
  std::unique_ptr<HttpServer> srv;
  int port = 0;
  explicit Running(HttpServerOptions o) {
    srv = std::make_unique<HttpServer>(
        [](Request& r, Response& w) {
          w.status = 200;
          w.body = "got " + std::to_string(r.body.size()) + "\n";
        },
        [](std::string_view, std::string_view) { return size_t{8} * 1024 * 1024; }, std::move(o));
    EXPECT_FALSE(srv->Listen("127.0.0.1:0"));
    port = srv->Port();
    srv->Start();
  }
  ~Running() { srv->Shutdown(std::chrono::milliseconds(2000)); }
};

// Bodies in flight share one budget: past it a request is told 503 with
// Retry-After instead of the server holding more.
TEST(HttpLayer, BodiesBeyondTheBudgetGet503) {
  HttpServerOptions o;
  o.bodyBudget = 256 * 1024;
  o.workerThreads = 4;
  Running s(o);
  // A slow upload holds most of the budget.
  HttpConn slow(s.port);
  ASSERT_TRUE(slow.SendRaw("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000\r\n\r\n" +
                           std::string(200 * 1024, 'a')));
  // Whichever request finds the budget spent is told 503: usually the
  // second, sometimes the slow one when the second took its share first.
  bool sawBusy = false;
  for (int i = 0; i < 100 && !sawBusy; i++) {
    HttpCall c;
    c.method = "POST";
    c.target = "/y";
    c.body = std::string(100 * 1024, 'b');
    HttpReply r = pelnik::testing::Http(s.port, c);
    if (r.status == 503) {
      sawBusy = true;
      EXPECT_EQ(r.Header("Retry-After"), "5");
      EXPECT_NE(r.body.find("\"code\":\"busy\""), std::string::npos) << r.body;
      break;
    }
    EXPECT_EQ(r.status, 200);
    // A glance, not a wait: a late reply is read after the loop.
    std::string slowGot = slow.ReadAll(50);
    if (!slowGot.empty()) {
      EXPECT_EQ(slowGot.rfind("HTTP/1.1 503 ", 0), 0u) << slowGot;
      EXPECT_NE(slowGot.find("Retry-After: 5"), std::string::npos) << slowGot;
      sawBusy = true;
    }
  }
  if (!sawBusy) {
    // Every second request was served, so the slow one must be told 503:
    // a deadline on that reply (it never comes when the budget is not kept).
    std::string slowGot = slow.ReadUntil("\r\n\r\n", 120000);
    EXPECT_EQ(slowGot.rfind("HTTP/1.1 503 ", 0), 0u) << slowGot;
    EXPECT_NE(slowGot.find("Retry-After: 5"), std::string::npos) << slowGot;
    sawBusy = slowGot.rfind("HTTP/1.1 503 ", 0) == 0;
  }
  EXPECT_TRUE(sawBusy);
  // Small bodies still fit beside the slow one.
  HttpCall small;
  small.method = "POST";
  small.target = "/z";
  small.body = "{}";
  EXPECT_EQ(pelnik::testing::Http(s.port, small).status, 200);
}

// An untrusted address holds a bounded number of connections; the next is
// refused at once with 503.
TEST(HttpLayer, ConnectionsPerAddressAreBounded) {
  HttpServerOptions o;
  o.maxConnsPerAddress = 4;
  o.trustedPeer = [](const std::string&) { return false; };
  Running s(o);
  std::vector<std::unique_ptr<HttpConn>> held;
  HttpCall hz;
  hz.target = "/healthz";
  for (int i = 0; i < 4; i++) {
    held.push_back(std::make_unique<HttpConn>(s.port));
    EXPECT_EQ(held.back()->Do(hz).status, 200);
  }
  HttpConn extra(s.port);
  std::string got = extra.ReadUntil("\r\n", 120000);
  EXPECT_EQ(got.rfind("HTTP/1.1 503 ", 0), 0u) << got;
  // One closed makes room again, once the server has seen the close: a
  // deadline on being served.
  held.pop_back();
  bool served = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!served && std::chrono::steady_clock::now() < deadline) {
    HttpConn again(s.port);
    served = again.Do(hz).status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
}

// When descriptors run short, the connection idle the longest makes room:
// a new client is always served.
TEST(HttpLayer, TheLongestIdleConnectionMakesRoom) {
  HttpServerOptions o;
  o.maxConnections = 4;
  Running s(o);
  HttpCall hz;
  hz.target = "/healthz";
  std::vector<std::unique_ptr<HttpConn>> idle;
  for (int i = 0; i < 4; i++) {
    idle.push_back(std::make_unique<HttpConn>(s.port));
    EXPECT_EQ(idle.back()->Do(hz).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  HttpConn fresh(s.port);
  EXPECT_EQ(fresh.Do(hz).status, 200);
  EXPECT_TRUE(idle.front()->WaitClosed(120000));
  for (size_t i = 1; i < idle.size(); i++) EXPECT_EQ(idle[i]->Do(hz).status, 200) << i;
}

// A body that stops coming frees its connection: the pace is checked over
// each window (shrunk here so the test waits on the close, not the clock).
TEST(HttpLayer, AStalledBodyIsCut) {
  EXPECT_EQ(HttpServerOptions{}.bodyMinRate, 2048u);
  EXPECT_EQ(HttpServerOptions{}.bodyRateWindow, std::chrono::milliseconds(30000));
  HttpServerOptions o;
  o.bodyRateWindow = std::chrono::milliseconds(300);
  o.bodyMinRate = 1024;
  Running s(o);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"one byte of a declared megabyte",
       "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n{"},
      {"nothing of a small declared body",
       "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n"},
      {"a chunk that never ends",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400\r\nabc"},
      {"a later request on a kept-alive connection",
       "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nPOST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn conn(s.port);
    ASSERT_TRUE(conn.SendRaw(c.bytes));
    // Told why, then closed: the reply ends with the close.
    std::string got = conn.ReadAll(120000);
    EXPECT_NE(got.find("HTTP/1.1 408 "), std::string::npos) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    EXPECT_TRUE(conn.WaitClosed(120000));
  }
}

// A body that keeps the minimum pace is taken whole, however many windows
// it spans: a phone uploading on a slow line.
TEST(HttpLayer, ABodyKeepingThePaceIsTakenWhole) {
  HttpServerOptions o;
  o.bodyRateWindow = std::chrono::milliseconds(3000);
  o.bodyMinRate = 1024;  // 3 KiB a window; 16 KiB comes every 150 ms
  Running s(o);
  const size_t piece = 16 * 1024, pieces = 40;
  HttpConn conn(s.port);
  ASSERT_TRUE(conn.SendRaw("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(piece * pieces) +
                           "\r\n\r\n"));
  for (size_t i = 0; i < pieces; i++) {
    ASSERT_TRUE(conn.SendRaw(std::string(piece, 'a'))) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  std::string got = conn.ReadUntil("\n", 120000);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
  EXPECT_NE(got.find("got " + std::to_string(piece * pieces)), std::string::npos) << got;
}

// When descriptors run short and no connection is idle, one whose body has
// stalled makes room: a crowd of bodies that never come locks nobody out.
TEST(HttpLayer, AStalledBodyMakesRoomForANewClient) {
  HttpServerOptions o;
  o.maxConnections = 4;
  o.bodyStall = std::chrono::milliseconds(200);
  // The pace would cut the bodies too: far off here, so only the eviction
  // can make the room.
  o.bodyRateWindow = std::chrono::hours(1);
  // Counts the headers taken, so the test knows every connection is in its
  // body (one still waiting for its header would count as idle).
  auto inBody = std::make_shared<std::atomic<int>>(0);
  o.admit = [inBody](Request&, Response&) {
    ++*inBody;
    return true;
  };
  Running s(o);
  std::vector<std::unique_ptr<HttpConn>> stalled;
  for (int i = 0; i < 4; i++) {
    stalled.push_back(std::make_unique<HttpConn>(s.port));
    ASSERT_TRUE(stalled.back()->SendRaw(
        "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n{"));
  }
  const auto inDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (inBody->load() < 4 && std::chrono::steady_clock::now() < inDeadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(inBody->load(), 4);
  HttpCall hz;
  hz.target = "/healthz";
  // Until the bodies count as stalled a new client may be refused: a
  // deadline on being served.
  bool served = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!served && std::chrono::steady_clock::now() < deadline) {
    served = pelnik::testing::Http(s.port, hz).status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
  // The one that made room is closed soon after: a deadline on that.
  bool oneClosed = false;
  while (!oneClosed && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(120)) {
    for (auto& c : stalled) oneClosed = oneClosed || c->WaitClosed(20);
    if (!oneClosed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(oneClosed);
}

TEST(HttpLayer, ConnectionsAreCountedPerIPv6Slash64) {
  struct Case {
    const char* peer;
    const char* key;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectionKey(c.peer), c.key) << c.peer;
}

// A header that never ends is cut at the header limit (shrunk here so the
// test waits on the close, not on the clock); a kept-alive connection that
// idles past the limit between requests is still served.
TEST(HttpLayer, AnUnfinishedHeaderIsCutAtTheLimit) {
  EXPECT_EQ(HttpServerOptions{}.headerTimeout, std::chrono::milliseconds(10000));
  HttpServerOptions o;
  o.headerTimeout = std::chrono::milliseconds(300);
  Running s(o);
  auto t0 = std::chrono::steady_clock::now();
  HttpConn c(s.port);
  ASSERT_TRUE(c.SendRaw("GET /healthz HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(c.WaitClosed(120000));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  HttpConn k(s.port);
  HttpCall hz;
  hz.target = "/healthz";
  ASSERT_EQ(k.Do(hz).status, 200);
  // A pause, not a wait: the connection must NOT be closed meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(k.Do(hz).status, 200);
}


// Byte i of every large test reply.
char PatternByte(uint64_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

std::string Pattern(uint64_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = PatternByte(from + i);
  return s;
}

// Replies of every shape: /bytes/N a body of N bytes in memory, /stream/N
// one read piece by piece, /broken/N a stream whose reads fail past 1 MiB.
struct Replies {
  std::unique_ptr<HttpServer> srv;
  int port = 0;
  Replies() {
    srv = std::make_unique<HttpServer>(
        [](Request& r, Response& w) {
          const auto slash = r.path.rfind('/');
          const uint64_t n = std::stoull(r.path.substr(slash + 1));
          const std::string kind = r.path.substr(1, slash - 1);
          w.status = 200;
          w.Set("Content-Type", "application/octet-stream");
          if (kind == "bytes") {
            w.body = Pattern(0, n);
            return;
          }
          auto st = std::make_shared<BodyStream>();
          st->size = n;
          const bool broken = kind == "broken";
          st->read = [broken](uint64_t off, size_t len, std::string* out) {
            if (broken && off >= (1u << 20)) return false;
            *out = Pattern(off, len);
            return true;
          };
          w.stream = st;
        },
        [](std::string_view, std::string_view) { return size_t{1024}; }, HttpServerOptions{});
    EXPECT_FALSE(srv->Listen("127.0.0.1:0"));
    port = srv->Port();
    srv->Start();
  }
  ~Replies() { srv->Shutdown(std::chrono::milliseconds(2000)); }
};

// A client with a small receive buffer: the server's socket fills and the
// reply must go on from where the first write stopped.
int SlowClient(int port) { return pelnik::testing::Connect(port, 4096); }

// Reads one reply's head and exactly Content-Length body bytes from fd;
// leftover bytes stay in *carry for the next reply.
bool ReadReply(int fd, std::string* carry, std::string* head, std::string* body, bool headOnly = false) {
  char buf[65536];
  size_t end;
  while ((end = carry->find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    carry->append(buf, static_cast<size_t>(n));
  }
  *head = carry->substr(0, end + 4);
  carry->erase(0, end + 4);
  const auto cl = head->find("Content-Length: ");
  if (cl == std::string::npos) return false;
  const size_t want = headOnly ? 0 : std::stoull(head->substr(cl + 16));
  while (carry->size() < want) {
    // Slowly, in small reads, so the server keeps finding its socket full.
    ssize_t n = ::recv(fd, buf, 4096, 0);
    if (n <= 0) return false;
    carry->append(buf, static_cast<size_t>(n));
  }
  *body = carry->substr(0, want);
  carry->erase(0, want);
  return true;
}

// Every shape of reply reaches a slow reader whole, and the connection
// stays usable after it: the reply's bytes are neither lost nor doubled
// where the first write stopped and the rest took over.
TEST(HttpLayer, LargeRepliesReachASlowReaderWhole) {
  Replies s;
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {"bytes", 100},         {"bytes", 16385},        {"bytes", 3u << 20},
      {"stream", 100000},     {"stream", 256u << 10},  {"stream", (5u << 20) + 7},
  };
  int fd = SlowClient(s.port);
  ASSERT_GE(fd, 0);
  std::string carry, head, body;
  for (const auto& [kind, n] : cases) {
    const std::string target = "/" + kind + "/" + std::to_string(n);
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    ASSERT_TRUE(ReadReply(fd, &carry, &head, &body)) << target;
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << target;
    ASSERT_EQ(body.size(), n) << target;
    EXPECT_TRUE(body == Pattern(0, n)) << target;
  }
  // HEAD: the size, no body, and the connection still in step.
  const std::string hreq = "HEAD /stream/3000000 HTTP/1.1\r\nHost: x\r\n\r\nGET /bytes/5 HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, hreq.data(), hreq.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hreq.size()));
  ASSERT_TRUE(ReadReply(fd, &carry, &head, &body, true));
  EXPECT_NE(head.find("Content-Length: 3000000"), std::string::npos);
  ASSERT_TRUE(ReadReply(fd, &carry, &head, &body));
  EXPECT_EQ(body, Pattern(0, 5));
  ::close(fd);
}

// Fast readers on one kept-alive connection, and readers that go away or a
// stream that breaks off mid-reply: the server goes on serving others.
TEST(HttpLayer, LargeRepliesSurviveReadersThatLeave) {
  Replies s;
  HttpConn fast(s.port);
  for (const std::string target : {"/bytes/1048576", "/stream/3145728", "/bytes/20000"}) {
    HttpCall c;
    c.target = target;
    HttpReply r = fast.Do(c);
    ASSERT_EQ(r.status, 200) << target;
    const uint64_t n = std::stoull(target.substr(target.rfind('/') + 1));
    EXPECT_TRUE(r.body == Pattern(0, n)) << target;
  }
  // A reader that hangs up after the head of a large reply.
  for (int i = 0; i < 4; i++) {
    int fd = SlowClient(s.port);
    ASSERT_GE(fd, 0);
    const std::string req = "GET /stream/20000000 HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    char b[512];
    EXPECT_GT(::recv(fd, b, sizeof b, 0), 0);
    ::close(fd);
  }
  // A stream that fails part way: the connection closes short of the size.
  HttpConn broken(s.port);
  ASSERT_TRUE(broken.SendRaw("GET /broken/3000000 HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string got = broken.ReadAll(120000);
  ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
  EXPECT_LT(got.size() - got.find("\r\n\r\n") - 4, 3000000u);
  HttpCall c;
  c.target = "/bytes/70000";
  HttpReply after = HttpConn(s.port).Do(c);
  EXPECT_EQ(after.status, 200);
  EXPECT_TRUE(after.body == Pattern(0, 70000));
}

// Large bodies are read on the body loops through a second descriptor of
// the socket: each arrives whole and in order, the connection serves its
// next request afterwards, and clients that hang up part way through (or
// send only a header) leave the others and the server unharmed. Run under
// the sanitizers, this also checks the lent socket's lifetime each time a
// body loop finishes.
TEST(HttpLayer, LargeBodiesOnTheBodyLoopsArriveWhole) {
  HttpServerOptions o;
  o.workerThreads = 4;
  o.ioThreads = 2;
  auto server = std::make_unique<HttpServer>(
      [](Request& r, Response& w) {
        w.status = 200;
        w.body = std::to_string(r.body.size()) + (r.body == Pattern(0, r.body.size()) ? " same\n" : " differs\n");
      },
      [](std::string_view, std::string_view) { return size_t{8} * 1024 * 1024; }, o);
  ASSERT_FALSE(server->Listen("127.0.0.1:0"));
  const int port = server->Port();
  server->Start();
  struct Case {
    const char* name;
    size_t size;
  } cases[] = {
      {"just past the body loops' threshold", 300 * 1024},
      {"a few MiB", (3u << 20) + 5},
      {"a size no piece divides", (1u << 20) * 5 + 12345},
  };
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; t++) {
    clients.emplace_back([&, t] {
      HttpConn conn(port);
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpCall post;
        post.method = "POST";
        post.target = "/up";
        post.body = Pattern(0, c.size);
        HttpReply r = conn.Do(post);
        EXPECT_EQ(r.status, 200) << t;
        EXPECT_EQ(r.body, std::to_string(c.size) + " same\n") << t;
        // The same connection, now back on its own loop.
        HttpCall small;
        small.target = "/small";
        HttpReply s = conn.Do(small);
        EXPECT_EQ(s.status, 200) << t;
        EXPECT_EQ(s.body, "0 same\n") << t;
        if (r.status != 200 || s.status != 200) ++failures;
      }
    });
  }
  // Beside them: uploads whose clients leave part way through the body,
  // and one that sends a header and nothing more before leaving.
  for (int i = 0; i < 6; i++) {
    HttpConn gone(port);
    ASSERT_TRUE(gone.SendRaw("POST /gone HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000\r\n\r\n" +
                             (i == 0 ? std::string() : Pattern(0, 64 * 1024 * static_cast<size_t>(i)))));
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The server still takes a large body on a fresh connection.
  HttpCall post;
  post.method = "POST";
  post.target = "/after";
  post.body = Pattern(0, 2u << 20);
  HttpReply after = pelnik::testing::Http(port, post);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, std::to_string(2u << 20) + " same\n");
  server->Shutdown(std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace pelnik::api
