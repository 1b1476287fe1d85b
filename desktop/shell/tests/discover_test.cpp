/*
 * Exercises LAN server discovery against real sockets: reply parsing, port probing, the timed
 * search, and the merging of answers into one record per server. The network tests run in a
 * private namespace prepared during static initialisation, and skip themselves when it is
 * unavailable. There, Responder threads bind the discovery port on a local address and answer each
 * probe with scripted datagrams, which `discover_servers` gathers into a list or an error text.
 * The veth link is shared by the whole process, so a test that takes it or its default route away
 * has to restore it before its later assertions can return early.
 */
#include "discover/discover.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "localserver/local_server.h"
#include "netns_support.h"

namespace {

// A "LAN" inside the namespace: a veth pair, 10.9.0.1 on one end (with the
// default route) and 10.9.0.2 on the other.
bool lan_up() {
  // The `&&` chain stops at the first command that fails, so true means that the link, both
  // addresses and the default route are all in place.
  return std::system("ip link add v0 type veth peer name v1 && ip addr add 10.9.0.1/24 dev v0 && "
                     "ip addr add 10.9.0.2/24 dev v1 && ip link set v0 up && ip link set v1 up && "
                     "ip route add default dev v0") == 0;
}
// Deleting one end of a veth pair removes the other end too, along with the addresses and routes
// on them, so `lan_up` can build everything again from nothing.
void lan_down() { std::system("ip link del v0 >/dev/null 2>&1"); }

// Runs before `main`, and so before a test has started a thread. The `&&` matters: `lan_up`
// changes interfaces and routes, and must not run unless the process has really entered its own
// namespace. The constant is true either way; the outcome is kept in `in_private_netns()`.
const bool kNetns = [] {
  larko_test::in_private_netns() = larko_test::enter_private_netns() && lan_up();
  return true;
}();

using larko::DiscoveredServer;

// The result is in network byte order, ready to assign to `sin_addr`. Pass only valid dotted IPv4
// literals, because the conversion result is not checked.
in_addr addr(const char* s) {
  in_addr a{};
  inet_pton(AF_INET, s, &a);
  return a;
}

TEST(DiscoveryReply, ReadsOnlyWellFormedReplies) {
  struct Case {
    const char* bytes;
    bool accepted;
    const char* url;
    std::vector<std::string> ips;
  };
  // In rejected rows the url and ips are placeholders that are not compared. The last row is an
  // ordinary literal, not a raw one, so that `\xff` becomes a real byte, which is invalid UTF-8.
  const Case cases[] = {
      {R"({"service":"larko-note","port":"9000","ips":["192.168.1.5"]})", true, "http://10.0.0.7:9000", {"192.168.1.5"}},
      {R"({"service":"larko-note","port":9000})", true, "http://10.0.0.7:9000", {}},
      {R"(  {"service":"larko-note","port":-5}  )", true, "http://10.0.0.7:8080", {}},
      {R"({"service":"larko-note","port":-1})", true, "http://10.0.0.7:8080", {}},
      {R"({"service":"larko-note","port":0})", true, "http://10.0.0.7:8080", {}},
      {R"({"service":"larko-note","port":"0"})", true, "http://10.0.0.7:8080", {}},
      {R"({"service":"larko-note","port":65535})", true, "http://10.0.0.7:65535", {}},
      {R"({"service":"larko-note","port":65536})", true, "http://10.0.0.7:8080", {}},
      {R"({"service":"larko-note","port":"65536"})", true, "http://10.0.0.7:8080", {}},
      {R"({"service":"larko-note","port":"09000"})", true, "http://10.0.0.7:9000", {}},
      {R"({"service":"larko-note","port":"99999999999999999999999"})", true, "http://10.0.0.7:8080", {}},
      {R"({"service":"larko-note","port":9223372036854775807})", true, "http://10.0.0.7:8080", {}},
      {R"({"service":"larko-note","port":9000.0})", true, "http://10.0.0.7:8080", {}},
      {R"({"service":"larko-note"})", true, "http://10.0.0.7:8080", {}},
      {R"({"service":"larko-note","port":"90a0"})", true, "http://10.0.0.7:8080", {}},
      {R"({"service":"larko-note","port":"1@evil.example"})", true, "http://10.0.0.7:8080", {}},
      {R"({"service":"larko-note","port":""})", true, "http://10.0.0.7:8080", {}},
      {R"({"service":"larko-note","port":18446744073709551615})", true, "http://10.0.0.7:8080", {}},
      {R"({"service":"larko-note","port":true})", true, "http://10.0.0.7:8080", {}},
      {R"({"service":"larko-note","ips":["a",1,null,"b"]})", true, "http://10.0.0.7:8080", {"a", "b"}},
      {R"({"service":"larko-note","ips":"a"})", true, "http://10.0.0.7:8080", {}},
      {R"({"service":"LARKO-NOTE"})", false, "", {}},
      {R"({"service":" larko-note"})", false, "", {}},
      {R"({"port":"9000"})", false, "", {}},
      {R"([{"service":"larko-note"}])", false, "", {}},
      {R"({})", false, "", {}},
      {"not json", false, "", {}},
      {R"({"service":"larko-note"} x)", false, "", {}},
      {"{\"service\":\"larko-note\",\"x\":\"\xff\"}", false, "", {}},
  };
  for (const auto& c : cases) {
    // Names the failing row; without it a failure would show only the shared assertion below.
    SCOPED_TRACE(c.bytes);
    auto r = larko::parse_discovery_reply(c.bytes, addr("10.0.0.7"));
    ASSERT_EQ(r.has_value(), c.accepted);
    if (r) {
      EXPECT_EQ(r->url, c.url);
      EXPECT_EQ(r->ips, c.ips);
    }
  }
}

// The comparison is on exact text, so key order and the absence of spaces are part of what is
// pinned.
TEST(DiscoveryReply, JsonKeepsUrlThenIps) {
  EXPECT_EQ(larko::discovered_json({}), "[]");
  EXPECT_EQ(larko::discovered_json({{"http://1.2.3.4:8080", {"1.2.3.4", "10.0.0.1"}}}),
            R"([{"url":"http://1.2.3.4:8080","ips":["1.2.3.4","10.0.0.1"]}])");
}

// `INT64_MAX` milliseconds still fits a signed millisecond count but overflows once converted to
// nanoseconds, so it must saturate just as `UINT64_MAX` does. The last check uses 9,223,372 ms,
// about two and a half hours, which fits and must give a later time, not a wrapped one.
TEST(DiscoveryReply, AHugeTimeoutSaturatesTheDeadline) {
  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(larko::discovery_deadline(now, 0), now);
  EXPECT_EQ(larko::discovery_deadline(now, 1500), now + std::chrono::milliseconds(1500));
  EXPECT_EQ(larko::discovery_deadline(now, UINT64_MAX), std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(larko::discovery_deadline(now, uint64_t(INT64_MAX)), std::chrono::steady_clock::time_point::max());
  EXPECT_GT(larko::discovery_deadline(now, uint64_t(INT64_MAX) / 1'000'000'000'000), now);
}

// One socket is taken through three states in order: bound only, listening, closed. Port 0 lets
// the kernel choose a free port, which `getsockname` then reads back.
TEST(Sockets, ProbeTellsListeningFromRefused) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);
  // Bound but not listening: refused, and the refusal is read from the socket's error.
  auto refused = larko::probe_tcp_port(larko::loopback_addr(port));
  ASSERT_TRUE(std::holds_alternative<larko::IoError>(refused));
  EXPECT_EQ(std::get<larko::IoError>(refused).code, ECONNREFUSED);
  EXPECT_EQ(std::get<larko::IoError>(refused).text(),
            std::string("Connection refused (os error ") + std::to_string(ECONNREFUSED) + ")");
  // No `accept` is needed: the kernel completes the handshake for a listening socket, so the probe
  // connects.
  ASSERT_EQ(listen(s, 4), 0);
  EXPECT_TRUE(larko::probe_server_port(port));
  close(s);
  EXPECT_FALSE(larko::probe_server_port(port));
}

TEST(Sockets, BindUdpAnyGivesAPortOnTheWildcard) {
  auto r = larko::bind_udp_any();
  ASSERT_TRUE(std::holds_alternative<larko::Fd>(r));
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(std::get<larko::Fd>(r).get(), reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_NE(a.sin_port, 0);
}

// A responder on a local address that answers each probe with `replies`.
struct Responder {
  int sock = -1;
  std::thread th;
  // Set by the destructor on the test's thread and read by the responder thread, hence atomic.
  std::atomic<bool> stop{false};
  // Raised before the replies go out, so a caller holding a reply can rely on its probe being
  // counted.
  std::atomic<int> probes{0};
  // A failed bind is recorded without leaving the constructor, so the thread still starts and the
  // destructor has something to join.
  Responder(const char* ip, std::vector<std::string> replies) {
    sock = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9999);
    a.sin_addr = addr(ip);
    if (bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << ip;
    // The 50 ms receive timeout makes the loop look at `stop` again. Without it `recvfrom` could
    // block forever and the destructor's `join` would never return.
    timeval tv{0, 50'000};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // `replies` is captured by copy because the constructor's parameter is gone before the thread
    // finishes.
    th = std::thread([this, replies] {
      char buf[64];
      while (!stop) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // The length test comes first: a timeout gives -1, and the 64-byte buffer lets a longer
        // datagram show its larger size instead of being cut to a matching 14 bytes.
        if (n != 14 || std::string(buf, 14) != "LARKO-DISCOVER") continue;
        ++probes;
        for (const auto& r : replies) sendto(sock, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~Responder() {
    // The order matters: the descriptor may be closed only after the thread that reads from it has
    // ended.
    stop = true;
    th.join();
    close(sock);
  }
};

// Seven replies leave two records. "8080" and 8080 make the same url, so the first one's ips stay,
// and the last reply's bad port also falls back to 8080 and is dropped as a repeat. Had the reply
// behind 600 spaces been accepted, it would have claimed the 8080 row with no ips.
TEST(Discovery, CollectsRepliesFirstPerUrlWins) {
  LARKO_NETNS_OR_SKIP();
  Responder r(
      "127.0.0.1",
      {"garbage", std::string(600, ' ') + R"({"service":"larko-note"})", R"({"service":"other","port":"1"})",
       R"({"service":"larko-note","port":"8080","ips":["192.168.1.5","172.17.0.1"]})",
       R"({"service":"larko-note","port":8080,"ips":["10.1.1.1"]})",
       R"({"service":"larko-note","port":"9000","ips":[]})",
       R"({"service":"larko-note","port":"1@evil.example","ips":["x"]})"});
  auto t0 = std::chrono::steady_clock::now();
  auto res = larko::discover_servers(400);
  auto took = std::chrono::steady_clock::now() - t0;
  // The streamed text is evaluated only when the assertion fails, so `std::get<1>` is not reached
  // on a list result, where it would throw.
  ASSERT_EQ(res.index(), 0u) << std::get<1>(res);
  auto list = std::get<0>(res);
  std::vector<DiscoveredServer> want = {{"http://127.0.0.1:8080", {"192.168.1.5", "172.17.0.1"}},
                                        {"http://127.0.0.1:9000", {}}};
  EXPECT_EQ(list, want);
  EXPECT_GE(took, std::chrono::milliseconds(400));  // always the whole time
  // Ends with its own window, not at the 10 s ceiling; the rest is margin for a busy machine.
  EXPECT_LT(took, std::chrono::milliseconds(larko::kMaxDiscoveryWaitMs));
  EXPECT_EQ(r.probes, 1);
}

TEST(Discovery, SpoofedRepliesCannotGrowTheAnswerOrHoldTheThread) {
  LARKO_NETNS_OR_SKIP();
  // 100 replies naming distinct ports, each sent twice: the answer keeps the
  // first 32 distinct servers in arrival order, each once.
  std::vector<std::string> replies;
  for (int i = 0; i < 100; ++i)
    for (int k = 0; k < 2; ++k)
      replies.push_back(R"({"service":"larko-note","port":)" + std::to_string(10000 + i) + "}");
  Responder r("127.0.0.1", replies);
  auto res = larko::discover_servers(1500);
  ASSERT_EQ(res.index(), 0u) << std::get<1>(res);
  const auto& list = std::get<0>(res);
  ASSERT_EQ(list.size(), larko::kMaxDiscovered);
  // The ports follow arrival order, so the 32 kept rows run from 10000 to 10031.
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].url, "http://127.0.0.1:" + std::to_string(10000 + i));

  // A time-out of 10^15 ms returns after the 10 s limit, not in 31,000 years.
  auto t0 = std::chrono::steady_clock::now();
  // `list` refers into `res`, so the checks on the first answer have to come before this
  // assignment.
  res = larko::discover_servers(1'000'000'000'000'000ull);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(res.index(), 0u);
  EXPECT_GE(took, std::chrono::milliseconds(larko::kMaxDiscoveryWaitMs));
  EXPECT_LT(took, std::chrono::seconds(120));
}

// A server is ready to reply, yet the window is already closed. That counts as a successful empty
// list, not as an error.
TEST(Discovery, ZeroTimeoutAnswersEmptyAtOnce) {
  LARKO_NETNS_OR_SKIP();
  Responder r("127.0.0.1", {R"({"service":"larko-note"})"});
  auto res = larko::discover_servers(0);
  ASSERT_EQ(res.index(), 0u);
  EXPECT_TRUE(std::get<0>(res).empty());
}

TEST(Discovery, BroadcastFailureIsTheSystemsError) {
  LARKO_NETNS_OR_SKIP();
  lan_down();  // no route for the broadcast
  auto res = larko::discover_servers(100);
  // The link is restored before `res` is examined, so a failed assertion below cannot leave later
  // tests without a LAN.
  ASSERT_TRUE(lan_up());
  ASSERT_EQ(res.index(), 1u);
  EXPECT_EQ(std::get<1>(res), larko::os_error_text(ENETUNREACH));
}

TEST(Discovery, BroadcastReachesAServerOnTheLan) {
  LARKO_NETNS_OR_SKIP();
  // A server on every address hears both the broadcast and the loopback
  // probe: one server, one record, under its loopback url.
  Responder any("0.0.0.0", {R"({"service":"larko-note","port":"8080","ips":["10.9.0.2"]})"});
  auto res = larko::discover_servers(300);
  ASSERT_EQ(res.index(), 0u) << std::get<1>(res);
  EXPECT_EQ(larko::discovered_json(std::get<0>(res)), R"([{"url":"http://127.0.0.1:8080","ips":["10.9.0.2"]}])");
  // One probe arrives by broadcast and one by loopback, although the answer holds a single record.
  EXPECT_GE(any.probes, 2);
  // With the veth pair gone the machine has no LAN address left, so `lanUrl` must be null while
  // the loopback url stays.
  lan_down();
  EXPECT_EQ(larko::server_status(true).json(), R"({"running":true,"url":"http://127.0.0.1:8080","lanUrl":null})");
  ASSERT_TRUE(lan_up());
}

TEST(Discovery, OneRecordPerServer) {
  using S = DiscoveredServer;
  struct Case {
    const char* what;
    std::vector<S> replies;
    std::vector<S> want;
  };
  const S lo{"http://127.0.0.1:8080", {"192.168.1.5", "172.17.0.1"}};
  const S lan{"http://192.168.1.5:8080", {"192.168.1.5", "172.17.0.1"}};
  const S docker{"http://172.17.0.1:8080", {"192.168.1.5", "172.17.0.1"}};
  const Case cases[] = {
      {"loopback first, then the LAN address", {lo, lan}, {lo}},
      {"LAN address first: the row keeps its place and takes the loopback url", {lan, docker, lo}, {lo}},
      {"a reply naming no ips from an address the first names", {lo, S{"http://192.168.1.5:8080", {}}}, {lo}},
      {"another port of the same machine is another server", {lo, S{"http://192.168.1.5:9000", lo.ips}}, {lo, S{"http://192.168.1.5:9000", lo.ips}}},
      {"another machine", {lo, S{"http://192.168.1.9:8080", {"192.168.1.9"}}}, {lo, S{"http://192.168.1.9:8080", {"192.168.1.9"}}}},
      {"two machines naming no ips", {S{"http://10.0.0.2:8080", {}}, S{"http://10.0.0.3:8080", {}}},
       {S{"http://10.0.0.2:8080", {}}, S{"http://10.0.0.3:8080", {}}}},
      {"the same url twice: the first reply's ips stay", {S{"http://10.0.0.2:8080", {"10.0.0.2"}}, S{"http://10.0.0.2:8080", {"x"}}},
       {S{"http://10.0.0.2:8080", {"10.0.0.2"}}}},
  };
  for (const auto& c : cases) {
    std::vector<S> list;
    // Replies are merged in arrival order into a list that starts empty for each row.
    for (const auto& r : c.replies) larko::add_discovered(list, r);
    EXPECT_EQ(larko::discovered_json(list), larko::discovered_json(c.want)) << c.what;
  }
}

#ifdef PELNIK_SERVER_BIN
// The real server on this machine: one row however many of its addresses
// answer, and the local-server status names the address its replies rank
// first, also where the network has no default route.
TEST(Discovery, TheRealServerIsOneRowAndTheStatusNamesItsFirstAddress) {
  LARKO_NETNS_OR_SKIP();
  char tmpl[] = "/tmp/larko-disc-XXXXXX";
  // `mkdtemp` rewrites the X's in place, which is why the template is a writable array.
  std::string dir = mkdtemp(tmpl);
  const uint16_t port = larko_test::free_port();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("PELNIK_DB", "sqlite", 1);
    setenv("PELNIK_DATA_DIR", dir.c_str(), 1);
    setenv("PELNIK_LISTEN", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    setenv("PELNIK_DISCOVERY", "true", 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(PELNIK_SERVER_BIN, PELNIK_SERVER_BIN, static_cast<char*>(nullptr));
    // Reached only when `execl` fails. `_exit` ends the child without running the exit handlers it
    // inherited from the test process.
    _exit(127);
  }
  // Checked before `Reap` exists, because a pid of -1 would make `kill` signal every process it
  // may reach.
  ASSERT_GT(pid, 0);
  // Ended and its folder removed on every way out, a failed assertion included.
  struct Reap {
    pid_t pid;
    std::string dir;
    ~Reap() {
      kill(pid, SIGTERM);
      int status = 0;
      // Waiting first means the server has stopped writing before its folder is deleted.
      waitpid(pid, &status, 0);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } reap{pid, dir};
  std::vector<DiscoveredServer> list;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The server needs time to start, so an empty round is simply repeated. If none succeeds, the
  // size check after the loop reports it.
  while (std::chrono::steady_clock::now() < deadline) {
    // Listening long enough for both probes' replies on a busy machine.
    auto res = larko::discover_servers(1500);
    ASSERT_EQ(res.index(), 0u) << std::get<1>(res);
    list = std::get<0>(res);
    if (!list.empty()) break;
  }
  ASSERT_EQ(list.size(), 1u) << larko::discovered_json(list);
  EXPECT_EQ(list[0].url, "http://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(list[0].ips.empty());
  // Without a default route there is no route towards the Internet, but the
  // machine still has its LAN addresses.
  ASSERT_EQ(std::system("ip route del default"), 0);
  auto st = larko::server_status(false);
  // The route is put back before the status is compared, so a mismatch does not affect later
  // tests.
  ASSERT_EQ(std::system("ip route add default dev v0"), 0);
  EXPECT_EQ(st.lan_url.value_or("null"), "http://" + list[0].ips[0] + ":8080");
}
#endif

// Four searches overlap against one responder. Each must end with exactly one record, so no search
// may consume a reply meant for another.
TEST(Discovery, SeveralAtOnceEachGetTheirOwnReplies) {
  LARKO_NETNS_OR_SKIP();
  Responder r("127.0.0.1", {R"({"service":"larko-note","port":"8080"})"});
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      auto res = larko::discover_servers(300);
      if (res.index() == 0 && std::get<0>(res).size() == 1) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 4);
}

}  // namespace
