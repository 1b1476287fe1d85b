// The change-notice hub over real WebSocket connections: an in-process HTTP
// server on loopback with the real routes, and Beast WebSocket clients.
#include <utility>  // before Asio: Boost 1.74's headers miss it

#include <dirent.h>
#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "api/http_server.h"
#include "api/json.h"
#include "api/hub.h"
#include "api/server.h"
#include "api/upgrade.h"
#include "api/wiring.h"
#include "auth/auth.h"
#include "support/accounts_helpers.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace pelnik::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

std::string Frame(int64_t vault) { return "{\"event\":\"dirty\",\"vault_id\":" + std::to_string(vault) + "}"; }

// A blocking-style WebSocket client whose every wait has a limit, so a
// missing frame fails the test instead of hanging it. The limits are
// deadlines on things that should happen, generous for a busy machine. One read is always
// pending once connected; what arrives waits in an inbox until asked for,
// and only while the client is asked for something does it read at all.
class WsClient {
 public:
  WsClient() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) pongs_++;
    });
  }

  // Connects and handshakes; false on any failure.
  bool Connect(int port, const std::string& target, int rcvbuf = 0) {
    auto& s = ws_.next_layer();
    error_code ec;
    s.open(tcp::v4(), ec);
    if (ec) return false;
    if (rcvbuf > 0) s.set_option(asio::socket_base::receive_buffer_size(rcvbuf), ec);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    if (ec) return false;
    bool done = false, ok = false;
    ws_.async_handshake("127.0.0.1", target, [&](error_code e) {
      done = true;
      ok = !e;
    });
    if (!RunUntil([&] { return done; }, 60s) || !ok) return false;
    StartRead();
    return true;
  }

  // The next message's text; nullopt once closed or failed, or after `limit`
  // (the connection then stays as it is).
  std::optional<std::string> Read(std::chrono::milliseconds limit = 60s) {
    RunUntil([&] { return !inbox_.empty() || closed_; }, limit);
    if (inbox_.empty()) {
      if (!closed_) lastError = asio::error::timed_out;
      return std::nullopt;
    }
    auto [text, isText] = std::move(inbox_.front());
    inbox_.pop_front();
    lastWasText = isText;
    return text;
  }

  // A ping answered by the server's reader: once the pong is back, the
  // server has registered this connection.
  bool Sync() {
    int before = pongs_;
    bool sent = false;
    ws_.async_ping({}, [&](error_code e) { sent = !e; });
    return RunUntil([&] { return pongs_ > before || closed_; }, 60s) && pongs_ > before && sent;
  }

  bool Write(const std::string& msg) {
    bool done = false, ok = false;
    ws_.text(true);
    ws_.async_write(asio::buffer(msg), [&](error_code e, size_t) {
      done = true;
      ok = !e;
    });
    return RunUntil([&] { return done; }, 60s) && ok;
  }

  // A clean close handshake.
  void Close() {
    bool done = false;
    ws_.async_close(websocket::close_code::normal, [&](error_code) { done = true; });
    RunUntil([&] { return done && !reading_; }, 60s);
    Drop();
  }
  // Hangs up without a close frame.
  void Drop() {
    error_code ec;
    ws_.next_layer().close(ec);
    RunUntil([&] { return !reading_; }, 60s);
  }

  void Widen(int rcvbuf) {
    error_code ec;
    ws_.next_layer().set_option(asio::socket_base::receive_buffer_size(rcvbuf), ec);
  }

  websocket::close_reason reason() const { return ws_.reason(); }

  error_code lastError;
  bool lastWasText = false;

 private:
  void StartRead() {
    reading_ = true;
    ws_.async_read(buf_, [this](error_code ec, size_t) {
      if (ec) {
        reading_ = false;
        closed_ = true;
        lastError = ec;
        return;
      }
      inbox_.emplace_back(beast::buffers_to_string(buf_.data()), ws_.got_text());
      buf_.consume(buf_.size());
      StartRead();
    });
  }

  template <class Pred>
  bool RunUntil(Pred done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= end) return false;
      if (ioc_.stopped()) ioc_.restart();
      if (ioc_.run_one_for(end - now) == 0 && ioc_.stopped() && !done()) return false;
    }
    return true;
  }

  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  beast::flat_buffer buf_;
  std::deque<std::pair<std::string, bool>> inbox_;
  bool reading_ = false;
  bool closed_ = false;
  int pongs_ = 0;
};

size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d) != nullptr) n++;
    closedir(d);
  }
  return n;
}

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One server for the whole file: its I/O threads live as long as the process.
class HubWS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    jwt_ = new auth::Manager("0123456789abcdef0123456789abcdef");
    srv_ = new Server();
    srv_->jwt = jwt_;
    wiring_ = new Wiring(*srv_);
    Handler h = srv_->Routes();
    http_ = new HttpServer(h, [](std::string_view m, std::string_view p) { return srv_->BodyLimit(m, p); });
    ASSERT_FALSE(http_->Listen("127.0.0.1:0"));
    http_->Start();
  }

  void SetUp() override {
    ASSERT_NE(wiring_, nullptr);  // kept for the process's life, like the I/O threads
    // Every test starts from an empty hub.
    ASSERT_TRUE(Eventually([] { return hub().ClientCount() == 0; }));
  }

  static Hub& hub() { return *srv_->hub; }
  static int port() { return http_->Port(); }
  static std::string Token(int64_t uid) {
    std::string t;
    EXPECT_FALSE(jwt_->IssueAccess(uid, &t));
    return t;
  }
  static std::string Target(int64_t uid, const std::string& device) {
    std::string t = "/ws?token=" + Token(uid);
    if (!device.empty()) t += "&device=" + device;
    return t;
  }
  // Connects and waits until the hub lists the connection.
  // Connects and waits until the server has registered the connection.
  static void Open(WsClient& c, int64_t uid, const std::string& device, int rcvbuf = 0) {
    ASSERT_TRUE(c.Connect(port(), Target(uid, device), rcvbuf));
    ASSERT_TRUE(c.Sync());
  }

  static auth::Manager* jwt_;
  static Server* srv_;
  static Wiring* wiring_;
  static HttpServer* http_;
};
auth::Manager* HubWS::jwt_ = nullptr;
Server* HubWS::srv_ = nullptr;
Wiring* HubWS::wiring_ = nullptr;
HttpServer* HubWS::http_ = nullptr;

TEST_F(HubWS, DirtyNoticesFollowTheOriginRule) {
  const int64_t user = 501, other = 502;
  WsClient a1, a2, b, none, x;
  Open(a1, user, "A");
  Open(a2, user, "A");  // the same device twice
  Open(b, user, "B");
  Open(none, user, "");
  Open(x, other, "B");  // another user's device, same id as b
  std::map<std::string, WsClient*> clients = {{"a1", &a1}, {"a2", &a2}, {"b", &b}, {"none", &none}};

  struct Case {
    std::string origin;
    std::set<std::string> get;
  };
  const std::vector<Case> cases = {
      {"A", {"b", "none"}},                   // a push from device A
      {"unknown", {"a1", "a2", "b", "none"}},  // a push without X-Device-Id
      {"", {"a1", "a2", "b"}},                // a vault delete without X-Device-Id
      {"mcp", {"a1", "a2", "b", "none"}},      // an agent's write
      {"a", {"a1", "a2", "b", "none"}},        // ids compare byte for byte
  };
  int64_t vault = 10;
  const int64_t sentinel = 999;
  for (const auto& c : cases) {
    SCOPED_TRACE("origin=" + c.origin);
    vault++;
    hub().BroadcastDirty(user, vault, c.origin);
    hub().BroadcastDirty(other, 7777, "B");  // never reaches this user's clients
    // Everyone of the user gets the sentinel; what arrives before it is what
    // the case's broadcast sent, in order on each connection.
    hub().BroadcastDirty(user, sentinel, "\x01none");
    for (auto& [name, cl] : clients) {
      std::optional<std::string> f = cl->Read();
      ASSERT_TRUE(f.has_value()) << name;
      EXPECT_TRUE(cl->lastWasText) << name;
      if (c.get.count(name)) {
        EXPECT_EQ(*f, Frame(vault)) << name;
        f = cl->Read();
        ASSERT_TRUE(f.has_value()) << name;
      }
      EXPECT_EQ(*f, Frame(sentinel)) << name;
    }
  }
  // The other user's device got nothing of this user's: only its own origin
  // "B" broadcasts, which skip it, then its sentinel.
  hub().BroadcastDirty(other, 42, "");
  EXPECT_EQ(x.Read(), Frame(42));
  for (auto* c : {&a1, &a2, &b, &none, &x}) c->Close();
  EXPECT_TRUE(Eventually([] { return hub().ClientCount() == 0; }));
}

TEST_F(HubWS, MessagesUpToTheLimitAreIgnoredLargerOnesEndTheConnection) {
  WsClient c;
  Open(c, 601, "d");
  ASSERT_TRUE(c.Write(std::string(1024, 'x')));
  hub().BroadcastDirty(601, 1, "other");
  EXPECT_EQ(c.Read(), Frame(1));  // still connected after 1,024 bytes
  EXPECT_EQ(hub().ClientCount(), 1u);

  ASSERT_TRUE(c.Write(std::string(1025, 'x')));
  EXPECT_FALSE(c.Read().has_value());
  // The server's close frame names the reason; how the TCP end looks from
  // here (clean end or reset) depends on timing.
  EXPECT_EQ(c.reason().code, websocket::close_code::too_big);
  EXPECT_TRUE(Eventually([] { return hub().ClientCount() == 0; }));
}

TEST_F(HubWS, AStalledReaderLosesFramesButNeverHoldsUpOthers) {
  const int64_t user = 701;
  // The stalled connection is handed to the hub directly, with small socket
  // buffers on both ends so the kernel cannot soak up the backlog.
  asio::io_context tioc;
  auto work = asio::make_work_guard(tioc);
  std::thread io([&] { tioc.run(); });
  tcp::acceptor acc(tioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread side([&] {
    error_code ec;
    tcp::socket s(asio::make_strand(tioc));
    acc.accept(s, ec);
    s.set_option(asio::socket_base::send_buffer_size(4096), ec);
    beast::flat_buffer buf;
    beast::http::request<beast::http::empty_body> req;
    beast::http::read(s, buf, req, ec);
    UpgradeSocket u{std::move(s), std::move(req), std::move(buf)};
    hub().Accept(u, user, "S");
  });
  WsClient stalled, live;
  ASSERT_TRUE(stalled.Connect(acc.local_endpoint().port(), "/ws", 2048));
  side.join();
  ASSERT_TRUE(Eventually([] { return hub().ClientCount() == 1; }));
  Open(live, user, "L");

  const int total = 3000, batch = 8;  // ~100 KB of frames, far past both buffers
  for (int i = 0; i < total; i += batch) {
    for (int k = i; k < i + batch; k++) hub().BroadcastDirty(user, k, "origin");
    for (int k = i; k < i + batch; k++) {
      std::optional<std::string> f = live.Read();
      ASSERT_TRUE(f.has_value()) << k;
      ASSERT_EQ(*f, Frame(k));  // every frame, in order, while the other stalls
    }
  }
  // The stalled reader now reads what reached it: the frames that fit in
  // the socket buffers and its queue, in order, with the rest dropped. A
  // wider window first, so the backlog comes at once rather than by window
  // probes. After each frame read, a marker is offered to it alone; the first
  // marker to arrive shows the backlog is through and the connection still works.
  stalled.Widen(1 << 20);
  const int64_t marker = 100000;
  int64_t last = -1, backlog = 0, offered = 0;
  for (;;) {
    std::optional<std::string> f = stalled.Read();
    ASSERT_TRUE(f.has_value());
    int64_t v = std::stoll(f->substr(f->find(':', 10) + 1));
    ASSERT_GT(v, last);
    last = v;
    if (v >= marker) break;
    backlog++;
    hub().BroadcastDirty(user, marker + offered++, "L");
  }
  EXPECT_GT(backlog, 16);
  EXPECT_LT(backlog, total / 2);
  stalled.Drop();
  live.Close();
  EXPECT_TRUE(Eventually([] { return hub().ClientCount() == 0; }));
  work.reset();
  io.join();
}

TEST_F(HubWS, ChurnLeavesNoClientsSocketsOrThreads) {
  // Warm up so lazily created resources exist before the baseline.
  {
    WsClient c;
    Open(c, 801, "w");
    c.Close();
  }
  ASSERT_TRUE(Eventually([] { return hub().ClientCount() == 0; }));
  const size_t fds = CountEntries("/proc/self/fd");
  const size_t threads = CountEntries("/proc/self/task");

  for (int i = 0; i < 150; i++) {
    WsClient c;
    ASSERT_TRUE(c.Connect(port(), Target(801, "d" + std::to_string(i % 3))));
    if (i % 3 == 0) hub().BroadcastDirty(801, i, "x");  // some leave with frames queued
    if (i % 2 == 0)
      c.Close();
    else
      c.Drop();
  }
  EXPECT_TRUE(Eventually([] { return hub().ClientCount() == 0; }));
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/fd") <= fds; }))
      << CountEntries("/proc/self/fd") << " vs " << fds;
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
}

TEST_F(HubWS, RequestsThatAreNotHandshakesAreRefusedBeforeAnyUpgrade) {
  using testing::HttpCall;
  const std::string tok = Token(901);
  const std::vector<std::pair<std::string, std::string>> good = {
      {"Connection", "Upgrade"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
      {"Sec-WebSocket-Version", "13"}};
  auto without = [&](const std::string& name, const std::string& value = "") {
    auto h = good;
    for (auto& [k, v] : h)
      if (k == name) v = value;
    return h;
  };
  struct Case {
    std::string name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string code;  // JSON error code, or "" for the plain refusal
  };
  const std::vector<Case> cases = {
      {"plain GET", "/ws?token=" + tok, {}, 400, ""},
      {"no upgrade token", "/ws?token=" + tok, without("Upgrade", "h2c"), 400, ""},
      {"connection keep-alive", "/ws?token=" + tok, without("Connection", "keep-alive"), 400, ""},
      {"old version", "/ws?token=" + tok, without("Sec-WebSocket-Version", "8"), 400, ""},
      {"short key", "/ws?token=" + tok, without("Sec-WebSocket-Key", "abc"), 400, ""},
      {"no token", "/ws", good, 401, "token_invalid"},
      {"bad token", "/ws?token=nope", good, 401, "token_invalid"},
  };
  for (const auto& c : cases) {
    HttpCall call;
    call.target = c.target;
    call.headers = c.headers;
    auto rep = testing::Http(port(), call);
    EXPECT_EQ(rep.status, c.status) << c.name;
    if (c.code.empty()) {
      EXPECT_EQ(rep.body, "Bad Request\n") << c.name;
      EXPECT_EQ(rep.Header("Sec-Websocket-Version"), "13") << c.name;
    } else {
      EXPECT_NE(rep.body.find("\"" + c.code + "\""), std::string::npos) << c.name << rep.body;
    }
  }
  EXPECT_EQ(hub().ClientCount(), 0u);
}

TEST_F(HubWS, BytesSentRightBehindTheHandshakeAreNotLost) {
  // A client that sends a close frame in the same packet as its handshake
  // gets the server's close frame back: the frame reached the WebSocket layer.
  auto conn = std::make_unique<testing::HttpConn>(port());
  ASSERT_TRUE(conn->ok());
  std::string req = "GET /ws?token=" + Token(902) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // Masked close frame, code 1000, mask key 0.
  req += std::string("\x88\x82\x00\x00\x00\x00\x03\xe8", 8);
  ASSERT_TRUE(conn->SendRaw(req));
  // Until the handshake's reply and a whole close frame are in (the server
  // keeps its side open until ours closes, so its close is no marker).
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    got += conn->ReadAll(100);
    size_t head = got.find("\r\n\r\n");
    if (head != std::string::npos && got.size() >= head + 4 + 4) break;
  }
  size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << got;
  EXPECT_EQ(got.rfind("HTTP/1.1 101", 0), 0u) << got;
  std::string frames = got.substr(end + 4);
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>(frames[0]), 0x88);  // close
  conn.reset();  // the server's side ends once ours has closed too
  EXPECT_TRUE(Eventually([] { return hub().ClientCount() == 0; }));
}

// Through the real server: pushes and vault deletions notify the user's
// other devices, with the origin each endpoint passes.
TEST(HubProcess, PushesAndDeletionsNotifyTheOtherDevices) {
  using namespace pelnik::testing;
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Logs();
  TestSession admin = AdminLogin(srv.port());
  ASSERT_TRUE(admin.ok()) << admin.body;
  auto vault = [&](const std::string& name) -> int64_t {
    HttpReply rep = PostJSON(srv.port(), "/api/v1/vaults", "{\"name\":\"" + name + "\"}", admin.accessToken);
    EXPECT_EQ(rep.status, 201) << rep.body;
    ojson j;
    EXPECT_TRUE(ParseJSONPrefix(rep.body, &j));
    return j.value("id", int64_t{0});
  };
  const int64_t v1 = vault("one"), v2 = vault("two"), v3 = vault("three");
  auto call = [&](const std::string& method, const std::string& target, const std::string& body,
                  const std::string& device) {
    HttpCall c;
    c.method = method;
    c.target = target;
    c.body = body;
    c.headers = {{"Authorization", "Bearer " + admin.accessToken}, {"Content-Type", "application/json"}};
    if (!device.empty()) c.headers.emplace_back("X-Device-Id", device);
    return Http(srv.port(), c);
  };
  auto push = [&](int64_t v, const std::string& device) {
    return call("POST", "/api/v1/sync/push", "{\"vault_id\":" + std::to_string(v) + ",\"changes\":[]}", device);
  };

  WsClient a, b, anon;
  const std::string base = "/ws?token=" + admin.accessToken;
  ASSERT_TRUE(a.Connect(srv.port(), base + "&device=A"));
  ASSERT_TRUE(b.Connect(srv.port(), base + "&device=B"));
  ASSERT_TRUE(anon.Connect(srv.port(), base));
  for (WsClient* c : {&a, &b, &anon}) ASSERT_TRUE(c->Sync());

  struct Step {
    std::string what;
    std::function<int()> run;
    int64_t vault;
    std::set<WsClient*> notified;
  };
  const std::vector<Step> steps = {
      {"push from A", [&] { return push(v1, "A").status; }, v1, {&b, &anon}},
      {"push without device", [&] { return push(v2, "").status; }, v2, {&a, &b, &anon}},
      {"delete without device",
       [&] { return call("DELETE", "/api/v1/vaults/" + std::to_string(v2), "", "").status; }, v2, {&a, &b}},
      {"delete from B",
       [&] { return call("DELETE", "/api/v1/vaults/" + std::to_string(v1), "", "B").status; }, v1, {&a, &anon}},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    int status = st.run();
    ASSERT_TRUE(status == 200 || status == 204) << status;
    // A push from a device none of them has reaches all three and closes the step.
    ASSERT_EQ(push(v3, "Z").status, 200);
    for (WsClient* c : {&a, &b, &anon}) {
      if (st.notified.count(c)) EXPECT_EQ(c->Read(), Frame(st.vault));
      EXPECT_EQ(c->Read(), Frame(v3));
    }
  }
  for (WsClient* c : {&a, &b, &anon}) c->Close();
}

}  // namespace
}  // namespace pelnik::api
