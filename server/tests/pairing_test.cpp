// Pairing codes: creation, claims, the per-address lock-out and the client
// address rule, with an injected clock, random source and session issuer.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "api/json.h"
#include "api/pairing.h"
#include "api/server.h"
#include "support/accounts_helpers.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace pelnik::api {
namespace {

constexpr const char* kTooMany = "尝试次数过多，请 5 分钟后再试";
std::string Invalid(int left) {
  return "配对码无效或已过期（还可尝试 " + std::to_string(left) + " 次）";
}

struct PairingFixture : ::testing::Test {
  Time now = Time::FromNanos(1'700'000'000'000'000'000);
  std::deque<std::string> draws;  // queued random draws; empty → fixed bytes
  bool randomFails = false;
  auth::Manager jwt{"0123456789abcdef0123456789abcdef", [this] { return now; }};
  Server srv;
  std::unique_ptr<Pairing> pairing;
  Handler h;

  void Build(std::vector<IPNet> trusted = {}, size_t maxTracked = Pairing::kDefaultMaxTracked) {
    Pairing::Options o;
    o.clock = [this] { return now; };
    o.random = [this](size_t n, std::string* out) -> Err {
      if (randomFails) return Err("entropy gone");
      std::string b = draws.empty() ? std::string("\x01\x02\x03\x04\x05\x06") : draws.front();
      if (!draws.empty()) draws.pop_front();
      b.resize(n, '\0');
      *out = b;
      return Err();
    };
    o.issueSession = [](Server&, Response& w, int64_t uid) {
      json j;
      j["user_id"] = uid;
      writeJSON(w, 200, j);
      return true;
    };
    o.trustedProxies = std::move(trusted);
    o.maxTrackedAddresses = maxTracked;
    pairing = std::make_unique<Pairing>(o);
    srv.jwt = &jwt;
    srv.pairing = pairing.get();
    h = srv.Routes();
  }
  void SetUp() override { Build(); }

  void Advance(int64_t seconds) { now = now.Add(seconds); }

  Response Do(const std::string& target, int64_t uid, const std::string& peer = "203.0.113.9",
              HeaderList headers = {}) {
    Request r;
    r.method = "POST";
    r.target = target;
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    r.headers = std::move(headers);
    r.remoteAddr = peer;
    if (uid != 0) {
      std::string t;
      EXPECT_FALSE(jwt.IssueAccess(uid, &t));
      r.headers.emplace_back("Authorization", "Bearer " + t);
    }
    Response w;
    h(r, w);
    return w;
  }
  std::string Create(int64_t uid) {
    Response w = Do("/api/v1/pairing/create", uid);
    EXPECT_EQ(w.status, 201) << w.body;
    ojson j;
    EXPECT_TRUE(ParseJSONPrefix(w.body, &j));
    return j.value("code", "");
  }
  Response Claim(const std::string& code, const std::string& peer = "203.0.113.9", HeaderList headers = {}) {
    return Do("/api/v1/pairing/claim?code=" + code, 0, peer, std::move(headers));
  }
  static std::string ErrBody(int status, const std::string& code, const std::string& msg) {
    json j;
    j["code"] = code;
    j["message"] = msg;
    return std::to_string(status) + " " + DumpJSON(j);
  }
  static std::string Got(const Response& w) { return std::to_string(w.status) + " " + w.body; }
};

TEST_F(PairingFixture, CreateAnswersSixDigitsWithLeadingZerosKept) {
  // Bytes 0, 10, 255, 6, 16, 9 → digits 0 0 5 6 6 9 (byte mod 10).
  draws.push_back(std::string("\x00\x0a\xff\x06\x10\x09", 6));
  Response w = Do("/api/v1/pairing/create", 7);
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.body, "{\"code\":\"005669\",\"expires_in\":60}\n");
  EXPECT_EQ(Do("/api/v1/pairing/create", 0).status, 401);  // needs a token

  randomFails = true;
  EXPECT_EQ(Got(Do("/api/v1/pairing/create", 7)), ErrBody(500, "pair_error", "entropy gone"));
}

TEST_F(PairingFixture, ALiveCodeIsNeverHandedOutTwice) {
  const std::string same("\x01\x01\x01\x01\x01\x01", 6), other("\x02\x02\x02\x02\x02\x02", 6);
  draws = {same, same, other};
  EXPECT_EQ(Create(1), "111111");
  EXPECT_EQ(Create(2), "222222");  // 111111 is live: drawn again
  EXPECT_EQ(Got(Claim("111111")), "200 {\"user_id\":1}\n");
  EXPECT_EQ(Got(Claim("222222", "198.51.100.1")), "200 {\"user_id\":2}\n");
  // Used codes are purged by the next create, so the digits may come again.
  draws = {same};
  EXPECT_EQ(Create(3), "111111");
  // A source that keeps giving a live code: a bounded number of draws, then an error.
  draws.assign(1000, same);
  EXPECT_EQ(Got(Do("/api/v1/pairing/create", 4)),
            ErrBody(500, "pair_error", "no free pairing code, try again in a minute"));
  EXPECT_GT(draws.size(), 800u);
  EXPECT_EQ(Got(Claim("111111")), "200 {\"user_id\":3}\n");
}

TEST_F(PairingFixture, ClaimsOfUsedExpiredMissingOrWrongCodes) {
  std::string code = Create(42);
  EXPECT_EQ(Got(Claim(code)), "200 {\"user_id\":42}\n");
  EXPECT_EQ(Got(Claim(code)), ErrBody(401, "pair_invalid", Invalid(4)));  // used

  draws.push_back(std::string("\x03\x03\x03\x03\x03\x03", 6));
  std::string late = Create(42);
  Advance(60);
  EXPECT_EQ(Got(Claim(late, "198.51.100.7")), "200 {\"user_id\":42}\n");  // at 60 s still live
  draws.push_back(std::string("\x04\x04\x04\x04\x04\x04", 6));
  std::string expired = Create(42);
  Advance(61);
  EXPECT_EQ(Got(Claim(expired)), ErrBody(401, "pair_invalid", Invalid(3)));
  EXPECT_EQ(Got(Do("/api/v1/pairing/claim", 0)), ErrBody(401, "pair_invalid", Invalid(2)));  // no code
  EXPECT_EQ(Got(Claim("12345")), ErrBody(401, "pair_invalid", Invalid(1)));                   // five digits
}

TEST_F(PairingFixture, FiveFailuresLockTheAddressOutForFiveMinutes) {
  std::string code = Create(9);
  const std::string peer = "203.0.113.50";
  for (int left = 4; left >= 1; left--)
    EXPECT_EQ(Got(Claim("000000", peer)), ErrBody(401, "pair_invalid", Invalid(left)));
  EXPECT_EQ(Got(Claim("000000", peer)), ErrBody(429, "too_many", kTooMany));
  // Locked: even the valid code is refused, and nothing is counted or used.
  Advance(299);
  EXPECT_EQ(Got(Claim(code, peer)), ErrBody(429, "too_many", kTooMany));
  // Other addresses are not affected.
  EXPECT_EQ(Got(Claim("000000", "203.0.113.51")), ErrBody(401, "pair_invalid", Invalid(4)));
  Advance(1);
  // The lock-out is over and its entry gone; the count starts from zero.
  std::string fresh = Create(9);
  EXPECT_EQ(Got(Claim("000000", peer)), ErrBody(401, "pair_invalid", Invalid(4)));
  EXPECT_EQ(Got(Claim(fresh, peer)), "200 {\"user_id\":9}\n");
  EXPECT_EQ(pairing->Lockouts(), 0u);
}

TEST_F(PairingFixture, ASuccessResetsTheCountAndCountsHaveNoTimeWindow) {
  const std::string peer = "203.0.113.60";
  for (int i = 0; i < 3; i++) Claim("999999", peer);
  EXPECT_EQ(Got(Claim(Create(5), peer)), "200 {\"user_id\":5}\n");
  EXPECT_EQ(Got(Claim("999999", peer)), ErrBody(401, "pair_invalid", Invalid(4)));
  Advance(24 * 3600);  // failures do not expire with time
  EXPECT_EQ(Got(Claim("999999", peer)), ErrBody(401, "pair_invalid", Invalid(3)));
}

TEST_F(PairingFixture, ExpiredLockoutsOfOtherAddressesAreSweptAway) {
  for (int a = 0; a < 20; a++)
    for (int i = 0; i < 5; i++) Claim("000000", "198.51.100." + std::to_string(a));
  EXPECT_EQ(pairing->Lockouts(), 20u);
  Advance(301);
  Claim("000000", "192.0.2.1");  // any claim after the sweep interval
  EXPECT_EQ(pairing->Lockouts(), 0u);
}

TEST_F(PairingFixture, FailureCountsAreBoundedDroppingTheLeastRecent) {
  Build({}, 3);
  Claim("000000", "192.0.2.1");
  Claim("000000", "192.0.2.2");
  Claim("000000", "192.0.2.3");
  Claim("000000", "192.0.2.1");  // .1 is now the most recent; .2 the oldest
  Claim("000000", "192.0.2.4");  // makes room by dropping .2
  EXPECT_EQ(pairing->TrackedFailures(), 3u);
  EXPECT_EQ(Got(Claim("000000", "192.0.2.1")), ErrBody(401, "pair_invalid", Invalid(2)));
  EXPECT_EQ(Got(Claim("000000", "192.0.2.2")), ErrBody(401, "pair_invalid", Invalid(4)));  // started over
}

TEST_F(PairingFixture, ConcurrentClaimsOfOneCodeGiveOneSession) {
  std::string code = Create(77);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0}, bad{0};
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&, i] {
      auto r = pairing->Claim("10.9.9." + std::to_string(i), code);
      (r.outcome == Pairing::Outcome::Ok ? ok : bad)++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(bad.load(), 7);
}

TEST(PairingClientIP, ForwardingHeadersAreBelievedOnlyFromTrustedPeers) {
  std::vector<std::string> bad;
  Pairing::Options o;
  o.trustedProxies = ParseTrustedProxies(" 10.1.0.0/16, 192.0.2.7 ,fd00::/8, nonsense, 1.2.3.4/33", &bad);
  EXPECT_EQ(bad, (std::vector<std::string>{"nonsense", "1.2.3.4/33"}));
  Pairing p(o);

  struct Case {
    std::string peer;
    HeaderList headers;
    std::string want;
  };
  const HeaderList real = {{"x-real-ip", "  198.51.100.20 "}, {"X-Forwarded-For", "198.51.100.30"}};
  // The right-most hop that is not a trusted proxy itself (10.1.0.7 is one).
  const HeaderList fwd = {{"X-Forwarded-For", " 198.51.100.30 , 10.1.0.7"}};
  const std::vector<Case> cases = {
      {"127.0.0.1", real, "198.51.100.20"},        // X-Real-IP first
      {"127.0.0.1", fwd, "198.51.100.30"},         // else the forwarded hop the proxy saw
      // A client may prepend anything: only the hop the proxy added counts.
      {"127.0.0.1", {{"X-Forwarded-For", "6.6.6.6, 198.51.100.31"}}, "198.51.100.31"},
      {"127.0.0.1", {{"X-Forwarded-For", "198.51.100.31,garbage"}}, "127.0.0.1"},
      // Only addresses are taken from the headers.
      {"127.0.0.1", {{"X-Real-IP", "not-an-ip"}, {"X-Forwarded-For", "198.51.100.30"}}, "198.51.100.30"},
      {"127.0.0.1", {{"X-Real-IP", "x"}, {"X-Forwarded-For", "y"}}, "127.0.0.1"},
      // IPv6 clients are counted per /64.
      {"127.0.0.1", {{"X-Real-IP", "2001:db8:1:2:aaaa::5"}}, "2001:db8:1:2::/64"},
      {"2001:db8:5:6::1", {}, "2001:db8:5:6::/64"},
      {"127.0.0.1", {{"X-Real-IP", "  "}}, "127.0.0.1"},  // blank headers give nothing
      {"127.8.9.10", real, "198.51.100.20"},       // all of 127/8
      {"::1", real, "198.51.100.20"},
      {"::ffff:127.0.0.1", fwd, "198.51.100.30"},  // loopback in IPv6 form
      {"10.1.200.3", real, "198.51.100.20"},       // configured range
      {"192.0.2.7", fwd, "198.51.100.30"},         // configured address
      {"fd12::5", real, "198.51.100.20"},          // configured IPv6 range
      {"::ffff:10.1.0.9", real, "198.51.100.20"},  // IPv4 range matches the mapped form
      // Private and link-local peers are not proxies unless configured: a LAN
      // client cannot pick a fresh address for every guess.
      {"192.168.1.20", real, "192.168.1.20"},
      {"10.2.0.1", fwd, "10.2.0.1"},
      {"172.16.0.5", real, "172.16.0.5"},
      {"fe80::1", real, "fe80::/64"},
      {"fc00::1", real, "fc00::/64"},
      {"203.0.113.9", real, "203.0.113.9"},  // public peers never
      {"192.0.2.8", real, "192.0.2.8"},
      {"127.0.0.1:5555", real, "198.51.100.20"},  // a host:port form is split
      {"[::1]:5555", real, "198.51.100.20"},
  };
  for (const auto& c : cases) {
    Request r;
    r.remoteAddr = c.peer;
    r.headers = c.headers;
    EXPECT_EQ(p.ClientIP(r), c.want) << c.peer;
  }
}

TEST(PairingClientIP, ATrustedProxysForwardedAddressesAreCountedSeparately) {
  Pairing p;  // loopback is trusted without configuration
  auto claimFrom = [&](const std::string& forwardedFor) {
    Request r;
    r.remoteAddr = "127.0.0.1";
    r.headers = {{"X-Forwarded-For", forwardedFor}};
    return p.Claim(p.ClientIP(r), "000000");
  };
  for (int i = 0; i < 4; i++) claimFrom("198.51.100.1");
  EXPECT_EQ(claimFrom("198.51.100.1").outcome, Pairing::Outcome::Locked);
  auto other = claimFrom("198.51.100.2");
  EXPECT_EQ(other.outcome, Pairing::Outcome::Invalid);
  EXPECT_EQ(other.triesLeft, 4);
}

TEST(PairingLimits, LockoutsStayWithinTheirBound) {
  Pairing::Options o;
  o.maxTrackedAddresses = 50;
  o.floodFailures = 1 << 30;
  Pairing p(o);
  for (int i = 0; i < 400; i++) {
    std::string addr = "10.7." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    for (int k = 0; k < Pairing::kMaxFailures; k++) p.Claim(addr, "000000");
    EXPECT_LE(p.Lockouts(), 50u);
    EXPECT_LE(p.TrackedFailures(), 50u);
  }
  EXPECT_EQ(p.Lockouts(), 50u);
  // The most recent lock-outs are the ones kept.
  EXPECT_EQ(p.Claim("10.7.1.149", "000000").outcome, Pairing::Outcome::Locked);
  EXPECT_EQ(p.Claim("10.7.0.0", "000000").outcome, Pairing::Outcome::Invalid);
}

TEST(PairingLimits, AFloodOfFailuresVoidsTheLiveCodes) {
  Time now = Time::FromMillis(1000000);
  Pairing::Options o;
  o.clock = [&] { return now; };
  o.floodFailures = 100;
  Pairing p(o);
  std::string code;
  ASSERT_FALSE(p.Create(7, &code));
  // Fewer failures than the bound, from many addresses: the code still works.
  for (int i = 0; i < 100; i++) p.Claim("10.8.0." + std::to_string(i), code == "000000" ? "000001" : "000000");
  EXPECT_EQ(p.CodesVoided(), 0);
  // A minute later the window starts anew.
  now = now.Add(61);
  std::string code2;
  ASSERT_FALSE(p.Create(8, &code2));
  for (int i = 0; i < 101; i++) {
    std::string wrong = "00000" + std::to_string(i % 10);
    if (wrong == code || wrong == code2) wrong = "999999" == code2 ? "999998" : "999999";
    p.Claim("10.9." + std::to_string(i / 200) + "." + std::to_string(i % 200), wrong);
  }
  EXPECT_EQ(p.CodesVoided(), 1);
  EXPECT_EQ(p.Claim("10.10.0.1", code2).outcome, Pairing::Outcome::Invalid);
  // A new code works again.
  ASSERT_FALSE(p.Create(8, &code2));
  auto ok = p.Claim("10.10.0.2", code2);
  EXPECT_EQ(ok.outcome, Pairing::Outcome::Ok);
  EXPECT_EQ(ok.userID, 8);
}

// --- the real server binary ---


TEST(PairingProcess, ACodeFromOneDeviceSignsAnotherIn) {
  using namespace pelnik::testing;
  ServerOptions opts;
  opts.env["PELNIK_TRUSTED_PROXIES"] = "bogus, 10.0.0.0/8";
  ServerProcess srv(opts);
  ASSERT_TRUE(srv.Start()) << srv.Logs();
  EXPECT_TRUE(srv.WaitForLog("PELNIK_TRUSTED_PROXIES 中的无效地址已忽略: \"bogus\"", 60000)) << srv.Logs();

  TestSession admin = AdminLogin(srv.port());
  ASSERT_TRUE(admin.ok()) << admin.body;
  HttpReply created = PostJSON(srv.port(), "/api/v1/pairing/create", "", admin.accessToken);
  ASSERT_EQ(created.status, 201) << created.body;
  ojson j;
  ASSERT_TRUE(ParseJSONPrefix(created.body, &j));
  const std::string code = j.value("code", "");
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(j.value("expires_in", 0), 60);

  HttpReply claimed = PostJSON(srv.port(), "/api/v1/pairing/claim?code=" + code, "");
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  ASSERT_TRUE(ParseJSONPrefix(claimed.body, &j));
  EXPECT_EQ(j.value("user_id", int64_t{0}), admin.userID);
  TestSession refreshed = Refresh(srv.port(), j.value("refresh_token", ""));
  EXPECT_TRUE(refreshed.ok()) << refreshed.body;

  HttpReply again = PostJSON(srv.port(), "/api/v1/pairing/claim?code=" + code, "");
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body,
            "{\"code\":\"pair_invalid\",\"message\":\"配对码无效或已过期（还可尝试 4 次）\"}\n");
}


// A client behind the trusted proxy (here: on loopback) that rotates what it
// puts in front of the forwarded hops is still counted under the hop the
// proxy added, and locked out after five failures.
TEST(PairingProcess, RotatedForwardingHeadersCountAgainstTheProxysHop) {
  using namespace pelnik::testing;
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Logs();
  auto claim = [&](const std::string& fwd, const std::string& real) {
    HttpCall c;
    c.method = "POST";
    c.target = "/api/v1/pairing/claim?code=000000";
    c.headers = {{"X-Forwarded-For", fwd}};
    if (!real.empty()) c.headers.emplace_back("X-Real-IP", real);
    return Http(srv.port(), c).status;
  };
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(claim("203.0.113." + std::to_string(i) + ", 198.51.100.9", ""), 401) << i;
  EXPECT_EQ(claim("203.0.113.77, 198.51.100.9", ""), 429);
  EXPECT_EQ(claim("203.0.113.78, 198.51.100.9", "not-an-address"), 429);
  // Another client of the proxy is not affected.
  EXPECT_EQ(claim("203.0.113.1, 198.51.100.10", ""), 401);
}

}  // namespace
}  // namespace pelnik::api
