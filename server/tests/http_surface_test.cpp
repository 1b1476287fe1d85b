// The HTTP surface in-process: router, CORS, bearer wrappers, JSON decoding.
#include <gtest/gtest.h>

#include "api/json.h"
#include "api/router.h"
#include "api/server.h"

namespace pelnik::api {
namespace {

// Drives the server's routes in-process: Do builds a Request by hand, passes it through the
// handler that Routes returns and hands back the filled Response, with no socket involved. The
// token manager reads its time from the fixture's own clock, so a test ages a token by moving that
// clock. GoogleTest builds a new fixture for each test, so a moved clock does not carry over. The
// later tests leave the fixture out and call the JSON decoding and output functions directly.
struct Surface : ::testing::Test {
  Time now = Time::FromNanos(1'700'000'000'000'000'000);
  // The lambda reads the now member at each call, so now is declared first and is already set when
  // the manager is constructed.
  auth::Manager jwt{"0123456789abcdef0123456789abcdef", [this] { return now; }};
  Server srv;
  Handler h;
  void SetUp() override {
    // The server holds only a pointer. Members are destroyed in reverse order, so h and srv go
    // before the manager they depend on.
    srv.jwt = &jwt;
    h = srv.Routes();
  }
  Response Do(const std::string& method, const std::string& target, HeaderList headers = {},
              std::string body = "") {
    Request r;
    r.method = method;
    r.target = target;
    // For "/ws?token=bad" q is 3, giving path "/ws" and rawQuery "token=bad". Without a '?' q is
    // npos, so substr takes the whole target and rawQuery stays empty.
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    r.headers = std::move(headers);
    r.body = std::move(body);
    Response w;
    h(r, w);
    return w;
  }
  std::string Token(int64_t uid) {
    std::string t;
    // IssueAccess returns something that tests false on success. A failure is recorded here, but
    // the test carries on with whatever t holds.
    EXPECT_FALSE(jwt.IssueAccess(uid, &t));
    return t;
  }
};

TEST_F(Surface, HealthzNeedsNoTokenAndCarriesVersion) {
  Response w = Do("GET", "/healthz");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(w.Get("X-Larko-Version"), "0.11.21");
  EXPECT_EQ(w.Get("Content-Type"), "application/json; charset=utf-8");
  Response head = Do("HEAD", "/healthz");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Get("X-Larko-Version"), "0.11.21");
}

TEST_F(Surface, PreflightsNeverReachHandlers) {
  struct Case {
    HeaderList headers;
    std::string allowHeaders;  // "" → header absent
    std::vector<std::string> vary;
  };
  std::vector<Case> cases = {
      {{{"Origin", "https://notes.example"}}, "Authorization, Content-Type, X-Device-Id", {"Origin"}},
      // What a pre-flight asks for is never echoed: a page must not get a
      // browser to send forwarding headers the server believes on loopback.
      {{{"Origin", "http://x"}, {"Access-Control-Request-Headers", "X-Foo, Authorization"}},
       "Authorization, Content-Type, X-Device-Id",
       {"Origin"}},
      {{{"Origin", "http://evil.example"}, {"Access-Control-Request-Headers", "x-real-ip,content-type"}},
       "Authorization, Content-Type, X-Device-Id",
       {"Origin"}},
      {{{"Origin", "http://evil.example"}, {"Access-Control-Request-Headers", "X-Forwarded-For"}},
       "Authorization, Content-Type, X-Device-Id",
       {"Origin"}},
      {{}, "", {}},
  };
  for (const auto& c : cases) {
    // "/anything" is not a registered route, yet it gets the same 204 as the real ones, so the
    // answer does not depend on a route matching.
    for (std::string target : {"/anything", "/api/v1/vaults/7", "/api/v1/sync/push"}) {
      Response w = Do("OPTIONS", target, c.headers);
      EXPECT_EQ(w.status, 204) << target;
      EXPECT_TRUE(w.body.empty());
      EXPECT_EQ(w.Get("Access-Control-Allow-Headers"), c.allowHeaders);
      // Collects every Vary line instead of asking for one, so a duplicated header fails the
      // comparison just as a missing one does.
      std::vector<std::string> vary;
      for (auto& [k, v] : w.headers)
        if (k == "Vary") vary.push_back(v);
      EXPECT_EQ(vary, c.vary);
      if (!c.headers.empty()) {
        // Origin must stay the first header of each non-empty case, because the expected echo is
        // taken from index 0.
        EXPECT_EQ(w.Get("Access-Control-Allow-Origin"), c.headers[0].second);
        EXPECT_EQ(w.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
        EXPECT_EQ(w.Get("Access-Control-Expose-Headers"), "X-Larko-Version");
        EXPECT_EQ(w.Get("Access-Control-Max-Age"), "86400");
        // Any origin is echoed back, so credentials must stay ungranted; pages authenticate with
        // the Authorization header instead.
        EXPECT_EQ(w.Get("Access-Control-Allow-Credentials"), "");
      }
    }
  }
}

TEST_F(Surface, CorsHeadersStayOnErrors) {
  Response w = Do("GET", "/api/v1/vaults", {{"Origin", "http://a"}});
  EXPECT_EQ(w.status, 401);
  // Without this header a browser would hide the 401 from the calling page, which could then not
  // tell an expired login from a network failure.
  EXPECT_EQ(w.Get("Access-Control-Allow-Origin"), "http://a");
}

TEST_F(Surface, BearerCheck) {
  std::string good = Token(42);
  struct Case {
    std::string auth;
    int status;
    std::string body;
  };
  // The prefix is "Bearer" plus one space, matched by case. Without it the token counts as
  // missing; with it, whatever follows is the token, even if empty. "Bearer  " with two spaces
  // therefore leaves a token that starts with a space, and that is invalid rather than missing.
  std::vector<Case> cases = {
      {"", 401, "{\"code\":\"unauthorized\",\"message\":\"缺少 Bearer token\"}\n"},
      {"bearer " + good, 401, "{\"code\":\"unauthorized\",\"message\":\"缺少 Bearer token\"}\n"},
      {"Bearer", 401, "{\"code\":\"unauthorized\",\"message\":\"缺少 Bearer token\"}\n"},
      {"Bearer ", 401, "{\"code\":\"token_invalid\",\"message\":\"token 无效或已过期\"}\n"},
      {"Bearer  " + good, 401, "{\"code\":\"token_invalid\",\"message\":\"token 无效或已过期\"}\n"},
      {"Bearer garbage", 401, "{\"code\":\"token_invalid\",\"message\":\"token 无效或已过期\"}\n"},
  };
  for (const auto& c : cases) {
    HeaderList hs;
    if (!c.auth.empty()) hs.emplace_back("Authorization", c.auth);
    Response w = Do("GET", "/api/v1/vaults", hs);
    EXPECT_EQ(w.status, c.status) << c.auth;
    EXPECT_EQ(w.body, c.body) << c.auth;
  }
  // A valid token reaches the handler (which may not be built: anything but 401).
  Response ok = Do("GET", "/api/v1/vaults", {{"Authorization", "Bearer " + good}});
  EXPECT_NE(ok.status, 401);
  // Expired: 900 s after issue.
  now = now.Add(900);
  // This is the same token that passed just above. At exactly 900 s it is already refused, so the
  // expiry instant itself is outside its life.
  Response old = Do("GET", "/api/v1/vaults", {{"Authorization", "Bearer " + good}});
  EXPECT_EQ(old.status, 401);
}

TEST_F(Surface, WebSocketTokenSources) {
  std::string good = Token(7);
  // With no token at all this route still answers token_invalid, unlike the bearer routes, which
  // answer unauthorized.
  EXPECT_EQ(Do("GET", "/ws").body, "{\"code\":\"token_invalid\",\"message\":\"token 无效或已过期\"}\n");
  EXPECT_EQ(Do("GET", "/ws?token=bad").status, 401);
  // ?token= empty falls back to the Authorization header.
  EXPECT_NE(Do("GET", "/ws?token=", {{"Authorization", "Bearer " + good}}).status, 401);
  EXPECT_NE(Do("GET", "/ws?token=" + good).status, 401);
}

TEST_F(Surface, RouterNotFoundAndMethodNotAllowed) {
  Response nf = Do("GET", "/api/v1/nothing");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.Get("Content-Type"), "text/plain; charset=utf-8");
  // No token is sent, yet the answer is 405 and not 401: the method is settled before the bearer
  // check runs.
  Response na = Do("POST", "/api/v1/sync/changes");
  EXPECT_EQ(na.status, 405);
  EXPECT_EQ(na.Get("Allow"), "GET, HEAD");
  Response vaults = Do("PUT", "/api/v1/vaults/7");
  EXPECT_EQ(vaults.status, 405);
  // HEAD is listed only where GET is registered, and the methods come in alphabetical order.
  EXPECT_EQ(vaults.Get("Allow"), "DELETE, PATCH");
  // {id} needs a non-empty segment; the root matches only itself.
  EXPECT_EQ(Do("DELETE", "/api/v1/vaults/").status, 404);
  EXPECT_EQ(Do("GET", "/nope/").status, 404);
  Response app = Do("GET", "/app");
  EXPECT_EQ(app.status, 301);
  EXPECT_EQ(app.Get("Location"), "/app/");
}

TEST_F(Surface, BodyLimitsPerRoute) {
  EXPECT_EQ(srv.BodyLimit("PUT", "/api/v1/blobs/abc"), 50u * 1024 * 1024 + 1);
  EXPECT_EQ(srv.BodyLimit("POST", "/api/v1/sync/push"), 8u * 1024 * 1024);
  EXPECT_EQ(srv.BodyLimit("POST", "/api/v1/blobs"), 16u * 1024 * 1024 + 64 * 1024);
  // The fetch route gets the 8 MiB default, the same as an unknown path, so the larger limit for
  // "/api/v1/blobs" must not be matched as a prefix.
  EXPECT_EQ(srv.BodyLimit("POST", "/api/v1/blobs/fetch"), 8u * 1024 * 1024);
  EXPECT_EQ(srv.BodyLimit("POST", "/nowhere"), 8u * 1024 * 1024);
}

// The decoding rules every JSON body follows.
TEST(DecodeBody, Rules) {
  struct Case {
    std::string body;
    bool ok;
    int64_t vault;
    std::string name;
  };
  std::string deep(600, '[');
  // Keys match without regard to case, null leaves the zero value, and parsing stops after the
  // first complete value. Integers must be written as integers: 1e3 is refused although it equals
  // 1000. 9223372036854775808 is one past INT64_MAX and fails, while its negative is exactly
  // INT64_MIN and fits.
  std::vector<Case> cases = {
      {R"({"vault_id":5,"name":"a"})", true, 5, "a"},
      {R"({"Vault_ID":5})", true, 5, ""},
      {R"({"VAULT_ID":1,"vault_id":2})", true, 2, ""},  // the last matching key wins
      {R"({"vault_id":5} trailing garbage)", true, 5, ""},
      {R"({"vault_id":null,"name":null})", true, 0, ""},
      {"null", true, 0, ""},
      {R"({"unknown":[1,2,{"x":1}]})", true, 0, ""},
      {R"({"vault_id":1.5})", false, 0, ""},
      {R"({"vault_id":1e3})", false, 0, ""},
      {R"({"vault_id":"5"})", false, 0, ""},
      {R"({"vault_id":9223372036854775808})", false, 0, ""},
      {R"({"vault_id":-9223372036854775808})", true, INT64_MIN, ""},
      {R"({"name":5})", false, 0, ""},
      {"[1,2]", false, 0, ""},
      {"", false, 0, ""},
      {"{", false, 0, ""},
      {"{\"name\":\"\xff\"}", false, 0, ""},
      {deep, false, 0, ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.body = c.body;
    Response w;
    int64_t vault = 0;
    std::string name;
    // {"name":5} is valid JSON and turns out wrong only when f.Str asks for a string, after vault
    // has been read. The callback should therefore only copy fields out, and nothing should act on
    // them until decodeBody returns true.
    bool ok = decodeBody(w, r, [&](Fields& f) {
      vault = f.Int("vault_id");
      name = f.Str("name");
    });
    EXPECT_EQ(ok, c.ok) << c.body.substr(0, 60);
    if (ok) {
      EXPECT_EQ(vault, c.vault) << c.body;
      EXPECT_EQ(name, c.name) << c.body;
    } else {
      // decodeBody writes the error reply itself, so a handler has only to return when it gets
      // false.
      EXPECT_EQ(w.status, 400);
      EXPECT_EQ(w.body, "{\"code\":\"bad_json\",\"message\":\"请求体不是合法 JSON\"}\n");
    }
  }
}

TEST(DecodeBody, CutOffBodyIsIncompleteJSON) {
  // A value longer than the 8 MiB the HTTP layer keeps fails; one that ends
  // inside it passes whatever follows.
  Request big;
  // The opening {"name":" is 9 bytes, so the body is exactly 8 MiB and ends inside the string,
  // with no closing quote.
  big.body = "{\"name\":\"" + std::string(8 * 1024 * 1024 - 9, 'x');
  big.bodyTruncated = true;
  Response w;
  EXPECT_FALSE(decodeBody(w, big, [](Fields&) {}));
}

// A many-keyed object costs key comparisons in proportion to its keys, not
// their square, and repeated keys still merge: the later value at the
// earlier key's place, so the last matching key wins.
TEST(DecodeBody, LinearInKeysAndRepeatedKeysMerge) {
  for (int n : {1000, 160000}) {
    std::string body = "{";
    for (int i = 0; i < n; i++) body += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    body += "\"vault_id\":7,\"k5\":-5}";
    Request r;
    r.body = body;
    Response w;
    // The counter keeps running across calls, so only the difference belongs to this body.
    long before = JSONKeyComparisons();
    int64_t vault = 0, k5 = 0;
    ASSERT_TRUE(decodeBody(w, r, [&](Fields& f) {
      vault = f.Int("vault_id");
      k5 = f.Int("K5");
    }));
    long used = JSONKeyComparisons() - before;
    EXPECT_EQ(vault, 7);
    EXPECT_EQ(k5, -5);
    // For 1000 keys the bound is 8,064 comparisons where a square would be 1,000,000; for 160,000
    // keys it is 1,280,064. It covers both the parse and the two lookups.
    EXPECT_LE(used, 8L * n + 64) << n << " keys";
  }
  ojson doc;
  ASSERT_TRUE(ParseJSONPrefix(R"({"a":1,"b":2,"a":3,"c":{"x":1,"x":2}})", &doc));
  // Key "a" keeps its first place but takes the value 3, and the nested object merges in the same
  // way.
  EXPECT_EQ(DumpJSON(doc), "{\"a\":3,\"b\":2,\"c\":{\"x\":2}}\n");
}

TEST(JSONOut, InvalidUTF8NeverThrows) {
  json j = json::object();
  j["device"] = std::string("dev\xff\xfe");
  std::string out = DumpJSON(j);
  // Bytes ff and fe never occur in UTF-8, and each becomes its own U+FFFD (EF BF BD). Output
  // replaces what decodeBody refuses on input.
  EXPECT_EQ(out, "{\"device\":\"dev\xEF\xBF\xBD\xEF\xBF\xBD\"}\n");
}

}  // namespace
}  // namespace pelnik::api
