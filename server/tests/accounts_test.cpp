// Registration, login, refresh-token rotation and device registration,
// in-process against a real SQLite store.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/session.h"
#include "auth/auth.h"
#include "auth/hash_gate.h"
#include "support/accounts_helpers.h"
#include "support/accounts_inprocess.h"
#include "support/server_process.h"

namespace pelnik::testing {
namespace {

using nlohmann::json;

constexpr const char* kClosed =
    "{\"code\":\"registration_disabled\",\"message\":\"此服务器未开放注册。请联系服务器管理员，或在部署端 "
    ".env 配置管理员账号。\"}\n";
constexpr const char* kBadRequest =
    "{\"code\":\"bad_request\",\"message\":\"email 不合法或密码少于 8 位\"}\n";
constexpr const char* kExists = "{\"code\":\"email_exists\",\"message\":\"该邮箱已注册\"}\n";
constexpr const char* kBadJSON = "{\"code\":\"bad_json\",\"message\":\"请求体不是合法 JSON\"}\n";
constexpr const char* kBadCreds = "{\"code\":\"bad_credentials\",\"message\":\"邮箱或密码错误\"}\n";
constexpr const char* kRefreshInvalid =
    "{\"code\":\"refresh_invalid\",\"message\":\"refresh token 无效或已过期\"}\n";

std::string Creds(const std::string& email, const std::string& password) {
  return json{{"email", email}, {"password", password}}.dump();
}
std::string RefreshBody(const std::string& token) { return json{{"refresh_token", token}}.dump(); }

bool IsLowerHex(const std::string& s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// One real hash shared by every test of this binary that needs a stored
// password: hashing costs ~0.5 s.
const std::string& KnownHash() {
  static const std::string h = auth::HashPassword("correct horse battery");
  return h;
}

// Checks a Session reply and gives its refresh token.
std::string CheckSession(InProcessAPI& api, const api::Response& w, int64_t uid) {
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.Get("Content-Type"), "application/json; charset=utf-8");
  json j = json::parse(w.body, nullptr, false);
  if (!j.is_object()) {
    ADD_FAILURE() << w.body;
    return "";
  }
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "refresh_token", "user_id"}));
  EXPECT_EQ(j.value("user_id", int64_t{0}), uid);
  int64_t parsed = 0;
  EXPECT_FALSE(api.jwt->ParseAccess(j.value("access_token", ""), &parsed));
  EXPECT_EQ(parsed, uid);
  std::string refresh = j.value("refresh_token", "");
  EXPECT_TRUE(IsLowerHex(refresh, 64)) << refresh;
  // Only the digest is stored.
  EXPECT_EQ(api.CountRows("refresh_tokens WHERE token = '" + refresh + "'"), 0);
  EXPECT_NE(api.RefreshExpiry(refresh), "");
  return refresh;
}

TEST(Register, Table) {
  InProcessAPI api;
  // Closed: 403 before the body is looked at.
  for (std::string body : std::vector<std::string>{"", "not json", Creds("a@", "12345678")}) {
    api::Response w = api.Do("POST", "/api/v1/auth/register", body);
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, kClosed);
  }
  EXPECT_EQ(api.CountRows("users"), 0);

  api.srv.openRegistration = true;
  struct Case {
    std::string body;
    int status;
    std::string reply;  // "" → a RegisterResponse
  };
  const std::vector<Case> cases = {
      {"not json", 400, kBadJSON},
      {"{\"email\":5,\"password\":\"12345678\"}", 400, kBadJSON},
      {"", 400, kBadJSON},
      {"{}", 400, kBadRequest},
      {Creds("nobody.example", "long enough password"), 400, kBadRequest},
      {Creds("x@y", "abcdefg"), 400, kBadRequest},  // 7 bytes
      {Creds("a@", "12345678"), 201, ""},           // shortest accepted
      {Creds("c@y", "密码字"), 201, ""},            // 3 characters, 9 bytes
      {Creds("a@", "another password"), 409, kExists},
      {Creds("A@", "12345678"), 201, ""},  // differs only in case: another user
  };
  std::set<int64_t> ids;
  for (const auto& c : cases) {
    api::Response w = api.Do("POST", "/api/v1/auth/register", c.body);
    EXPECT_EQ(w.status, c.status) << c.body << " → " << w.body;
    if (c.reply.empty()) {
      json j = json::parse(w.body, nullptr, false);
      ASSERT_TRUE(j.is_object()) << w.body;
      EXPECT_EQ(j.size(), 1u);
      ASSERT_TRUE(j["user_id"].is_number_integer());
      ids.insert(j["user_id"].get<int64_t>());
      EXPECT_EQ(w.body, "{\"user_id\":" + std::to_string(j["user_id"].get<int64_t>()) + "}\n");
    } else {
      EXPECT_EQ(w.body, c.reply) << c.body;
    }
  }
  EXPECT_EQ(ids.size(), 3u);
  // Nothing written by the failures, and no session for a registration.
  EXPECT_EQ(api.CountRows("users"), 3);
  EXPECT_EQ(api.CountRows("refresh_tokens"), 0);
  // Stored as sent (no trimming or lower-casing), with a real hash.
  store::User u;
  ASSERT_FALSE(api.st->GetUserByEmail(api.ctx, "c@y", &u));
  EXPECT_EQ(u.PasswordHash.rfind("$argon2id$v=19$m=65536,t=3,p=1$", 0), 0u);
  EXPECT_EQ(u.PasswordHash.size(), 97u);
}

TEST(Login, Table) {
  InProcessAPI api;
  int64_t uid = api.MakeUser("user@example.com", KnownHash());
  api.MakeUser("broken@example.com", "");  // a stored hash that never verifies

  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string reply;  // "" → a Session
  };
  const std::vector<Case> cases = {
      {"right", Creds("user@example.com", "correct horse battery"), 200, ""},
      {"wrong password", Creds("user@example.com", "wrong horse battery"), 401, kBadCreds},
      {"unknown address", Creds("nobody@example.com", "correct horse battery"), 401, kBadCreds},
      {"other letter case", Creds("User@example.com", "correct horse battery"), 401, kBadCreds},
      {"empty stored hash", Creds("broken@example.com", ""), 401, kBadCreds},
      {"bad json", "{\"email\":[]}", 400, kBadJSON},
  };
  for (const auto& c : cases) {
    long before = auth::HashGateTotal();
    api::Response w = api.Do("POST", "/api/v1/auth/login", c.body);
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    if (c.reply.empty()) {
      CheckSession(api, w, uid);
    } else {
      EXPECT_EQ(w.body, c.reply) << c.name;
    }
    // Every decoded login runs one verification through the gate, an
    // unknown address included, so timing does not tell accounts apart.
    if (c.status != 400) {
      EXPECT_EQ(auth::HashGateTotal() - before, 1) << c.name;
    }
  }
  EXPECT_EQ(api.CountRows("refresh_tokens"), 1);
}

TEST(Refresh, RotationTimeline) {
  InProcessAPI api;
  int64_t uid = api.MakeUser("u@example.com");
  auto refresh = [&](const std::string& token) {
    return api.Do("POST", "/api/v1/auth/refresh", RefreshBody(token));
  };

  api::Response first;
  ASSERT_TRUE(api::issueSession(api.srv, first, uid));
  std::string a = CheckSession(api, first, uid);

  api.AgeRefreshTokens(1);  // issued one day ago
  api::Response w = refresh(a);
  std::string b = CheckSession(api, w, uid);
  EXPECT_NE(b, a);

  api.AgeRefreshTokens(6);  // six days after its first use: still within the grace
  w = refresh(a);
  std::string c = CheckSession(api, w, uid);
  EXPECT_NE(c, b);

  api.AgeRefreshTokens(2);  // eight days after its first use
  w = refresh(a);
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, kRefreshInvalid);

  // The pair it gave last has its own 30 days; the one before was replaced
  // by it (one live successor per token).
  w = refresh(c);
  CheckSession(api, w, uid);
  w = refresh(b);
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, kRefreshInvalid);
}

TEST(Refresh, OldTokenKeepsItsOwnShorterExpiry) {
  InProcessAPI api;
  int64_t uid = api.MakeUser("u@example.com");
  api::Response first;
  ASSERT_TRUE(api::issueSession(api.srv, first, uid));
  std::string d = CheckSession(api, first, uid);
  api.AgeRefreshTokens(29);
  std::string expiry = api.RefreshExpiry(d);

  api::Response w = api.Do("POST", "/api/v1/auth/refresh", RefreshBody(d));
  CheckSession(api, w, uid);
  EXPECT_EQ(api.RefreshExpiry(d), expiry);  // one day left: not extended to seven

  api.AgeRefreshTokens(2);
  w = api.Do("POST", "/api/v1/auth/refresh", RefreshBody(d));
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, kRefreshInvalid);
}

TEST(Refresh, GraceFollowsTheServerClock) {
  InProcessAPI api;
  int64_t uid = api.MakeUser("u@example.com");
  api::Response first;
  ASSERT_TRUE(api::issueSession(api.srv, first, uid));
  std::string a = CheckSession(api, first, uid);

  // A first use eight days back on the server's clock leaves no grace now.
  api.clockOffset = -8 * 24 * 3600;
  api::Response w = api.Do("POST", "/api/v1/auth/refresh", RefreshBody(a));
  EXPECT_EQ(w.status, 200) << w.body;
  api.clockOffset = 0;
  w = api.Do("POST", "/api/v1/auth/refresh", RefreshBody(a));
  EXPECT_EQ(w.body, kRefreshInvalid);
}

TEST(Refresh, BadTokens) {
  InProcessAPI api;
  int64_t uid = api.MakeUser("u@example.com");
  api::Response first;
  ASSERT_TRUE(api::issueSession(api.srv, first, uid));
  std::string a = CheckSession(api, first, uid);

  struct Case {
    std::string body;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {RefreshBody(""), kRefreshInvalid},
      {"{}", kRefreshInvalid},
      {RefreshBody(std::string(64, 'a')), kRefreshInvalid},
      {RefreshBody(a + " "), kRefreshInvalid},  // the text exactly as sent
      {RefreshBody(auth::TokenDigest(a)), kRefreshInvalid},  // the stored digest is no token
      {"{\"refresh_token\":1}", kBadJSON},
      {"[", kBadJSON},
  };
  for (const auto& c : cases) {
    api::Response w = api.Do("POST", "/api/v1/auth/refresh", c.body);
    EXPECT_EQ(w.body, c.reply) << c.body;
  }
  EXPECT_EQ(api.CountRows("refresh_tokens"), 1);  // no pair issued by any of them

  // Two refreshes with the same token both succeed with independent pairs.
  api::Response w1 = api.Do("POST", "/api/v1/auth/refresh", RefreshBody(a));
  api::Response w2 = api.Do("POST", "/api/v1/auth/refresh", RefreshBody(a));
  EXPECT_NE(CheckSession(api, w1, uid), CheckSession(api, w2, uid));
}

TEST(IssueSession, FailuresWriteOneErrorAndNoToken) {
  InProcessAPI api;
  int64_t uid = api.MakeUser("u@example.com");

  auth::Manager noSecret("");  // signing refuses an empty secret
  api.srv.jwt = &noSecret;
  api::Response w;
  EXPECT_FALSE(api::issueSession(api.srv, w, uid));
  EXPECT_EQ(w.status, 500);
  json j = json::parse(w.body, nullptr, false);
  EXPECT_EQ(j.value("code", ""), "token_error") << w.body;
  EXPECT_FALSE(j.value("message", "").empty());
  EXPECT_EQ(api.CountRows("refresh_tokens"), 0);
  api.srv.jwt = api.jwt.get();

  // Storing the refresh token fails: 500 db_error with the store's text.
  ASSERT_TRUE(api.Exec("CREATE TRIGGER no_tokens BEFORE INSERT ON refresh_tokens "
                       "BEGIN SELECT RAISE(ABORT, 'tokens are frozen'); END"));
  api::Response w2;
  EXPECT_FALSE(api::issueSession(api.srv, w2, uid));
  EXPECT_EQ(w2.status, 500);
  EXPECT_EQ(w2.body, "{\"code\":\"db_error\",\"message\":\"tokens are frozen\"}\n");
}

TEST(Devices, RegisterNeedsBearerAndGivesFreshIds) {
  InProcessAPI api;
  int64_t uid = api.MakeUser("u@example.com");
  api::Response w = api.Do("POST", "/api/v1/devices");
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(api.CountRows("devices"), 0);

  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    w = api.Do("POST", "/api/v1/devices", "", api.Token(uid));
    EXPECT_EQ(w.status, 201) << w.body;
    json j = json::parse(w.body, nullptr, false);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j.size(), 1u);
    std::string id = j.value("device_id", "");
    EXPECT_TRUE(IsLowerHex(id, 32)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(api.CountRows("devices WHERE user_id = " + std::to_string(uid)), 2);

  // A token of a user that no longer exists: the store refuses the row.
  w = api.Do("POST", "/api/v1/devices", "", api.Token(uid + 100));
  EXPECT_EQ(w.status, 500);
  EXPECT_NE(w.body.find("\"code\":\"db_error\""), std::string::npos) << w.body;
}

TEST(HashGate, BoundsConcurrentHashes) {
  // Cheap parameters (8 MiB, 3 passes) so many can run; the gate must never
  // let more than HashSlots() run at once.
  std::string salt = "AAAAAAAAAAAAAAAAAAAAAA";
  std::string hash = "$argon2id$v=19$m=8192,t=3,p=1$" + salt + "$" + std::string(43, 'A');
  int n = auth::HashSlots() * 4;
  std::vector<std::thread> ts;
  Ctx ctx;
  for (int i = 0; i < n; ++i)
    ts.emplace_back([&] { EXPECT_FALSE(auth::GatedVerifyPassword(ctx, "pw", hash)); });
  for (auto& t : ts) t.join();
  EXPECT_LE(auth::HashGatePeak(), auth::HashSlots());
  EXPECT_GE(auth::HashGatePeak(), 1);
  EXPECT_EQ(auth::HashGateRunning(), 0);
}

TEST(AccountsOverHTTP, RegisterLoginRefreshDevice) {
  ServerOptions opts;
  opts.env["PELNIK_OPEN_REGISTRATION"] = "true";
  ServerProcess srv(opts);
  ASSERT_TRUE(srv.Start()) << srv.Logs();
  TestSession s = RegisterAndLogin(srv.port(), "helper@example.com");
  ASSERT_TRUE(s.ok()) << s.status << " " << s.body;
  EXPECT_GT(s.userID, 0);
  EXPECT_FALSE(RegisterDevice(srv.port(), s.accessToken).empty());
  TestSession r = Refresh(srv.port(), s.refreshToken);
  ASSERT_TRUE(r.ok()) << r.body;
  EXPECT_EQ(r.userID, s.userID);
  EXPECT_EQ(Register(srv.port(), "helper@example.com", "password-for-tests"), 409);
  EXPECT_TRUE(AdminLogin(srv.port()).ok());
}

}  // namespace
}  // namespace pelnik::testing
