// The HTTP layer on its own, in process: the server-wide body budget, the
// connection bound per address and the descriptor reserve.
#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
}  // namespace pelnik::api
