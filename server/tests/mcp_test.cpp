// The MCP endpoint, its tokens and its note tools, in-process against a real
// store in a temporary folder (SQLite, or PostgreSQL with
// PELNIK_TEST_DB=postgres: see support/test_store.h).
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

#include "api/hub.h"
#include "api/json.h"
#include "api/mcp.h"
#include "api/mcp_text.h"
#include "api/server.h"
#include "auth/auth.h"
#include "support/tempdir.h"
#include "support/test_store.h"
#include "sync/engine.h"

namespace pelnik::api {
namespace {

// Forwards to the real store; tests may replace single operations.
class HookedStore : public store::Store {
 public:
  // The wrapped store is borrowed, not owned. The fixture declares its real store before this
  // wrapper, so the wrapper is destroyed first and the pointer stays valid for its whole life.
  explicit HookedStore(store::Store* s) : s_(s) {}
  // Receives the token's digest and the output for the user id. An empty function means the real
  // store answers, so a test restores normal behaviour by assigning nullptr.
  std::function<Err(const std::string&, int64_t*)> getMCPTokenUser;
  // Receives the blob hash and the output, but not the user id that GetBlob was called with. A
  // hook that serves several users has to find the owner itself, as SearchesPerUserAreCapped does
  // by trying both.
  std::function<Err(const std::string&, std::string*)> getBlob;
  // Runs after the heads have been copied out, so whatever it changes in the store is invisible to
  // the caller that has just listed them. That is the gap a concurrent write needs.
  std::function<void()> afterListHeads;

  Err Migrate(const Ctx& c) override { return s_->Migrate(c); }
  Err CreateUser(const Ctx& c, const std::string& e, const std::string& p, int64_t* id) override {
    return s_->CreateUser(c, e, p, id);
  }
  Err GetUserByEmail(const Ctx& c, const std::string& e, store::User* u) override {
    return s_->GetUserByEmail(c, e, u);
  }
  Err UpdatePasswordHash(const Ctx& c, int64_t u, const std::string& p) override {
    return s_->UpdatePasswordHash(c, u, p);
  }
  Err ListUsers(const Ctx& c, std::vector<store::User>* o) override { return s_->ListUsers(c, o); }
  Err DeleteUser(const Ctx& c, int64_t u) override { return s_->DeleteUser(c, u); }
  Err UserBlobBytes(const Ctx& c, int64_t u, int64_t* b) override { return s_->UserBlobBytes(c, u, b); }
  Err CreateRefreshToken(const Ctx& c, const std::string& d, int64_t u, Time t) override {
    return s_->CreateRefreshToken(c, d, u, t);
  }
  Err GetRefreshTokenUser(const Ctx& c, const std::string& d, int64_t* u) override {
    return s_->GetRefreshTokenUser(c, d, u);
  }
  Err RetireRefreshToken(const Ctx& c, const std::string& d, Time t) override {
    return s_->RetireRefreshToken(c, d, t);
  }
  Err CreateDevice(const Ctx& c, const std::string& d, int64_t u) override {
    return s_->CreateDevice(c, d, u);
  }
  Err ListVaults(const Ctx& c, int64_t u, std::vector<store::Vault>* o) override {
    return s_->ListVaults(c, u, o);
  }
  Err CreateVault(const Ctx& c, int64_t u, const std::string& n, int64_t* id) override {
    return s_->CreateVault(c, u, n, id);
  }
  Err VaultOwnedBy(const Ctx& c, int64_t v, int64_t u, bool* o) override {
    return s_->VaultOwnedBy(c, v, u, o);
  }
  Err DeleteVault(const Ctx& c, int64_t v, int64_t u) override { return s_->DeleteVault(c, v, u); }
  Err ListDeletedVaultIDs(const Ctx& c, int64_t u, std::vector<int64_t>* o) override {
    return s_->ListDeletedVaultIDs(c, u, o);
  }
  Err RenameVault(const Ctx& c, int64_t v, int64_t u, const std::string& n) override {
    return s_->RenameVault(c, v, u, n);
  }
  Err PutBlob(const Ctx& c, const std::string& h, int64_t u, const std::string& b) override {
    return s_->PutBlob(c, h, u, b);
  }
  Err GetBlob(const Ctx& c, const std::string& h, int64_t u, std::string* o) override {
    // A set hook takes over completely: the real store is not asked, and the hook's error goes
    // back to the caller as it is.
    if (getBlob) return getBlob(h, o);
    return s_->GetBlob(c, h, u, o);
  }
  Err Pull(const Ctx& c, int64_t v, int64_t cur, int l, std::vector<store::Change>* o,
           int64_t* n) override {
    return s_->Pull(c, v, cur, l, o, n);
  }
  Err History(const Ctx& c, int64_t v, int64_t o, const std::string& p, int l,
              std::vector<store::Version>* out) override {
    return s_->History(c, v, o, p, l, out);
  }
  Err DeletedFiles(const Ctx& c, int64_t v, int64_t o, std::vector<store::DeletedFile>* out) override {
    return s_->DeletedFiles(c, v, o, out);
  }
  Err ListHeads(const Ctx& c, int64_t v, std::vector<store::Head>* o) override {
    // The result is kept before the hook runs, so the hook can neither alter the listing nor hide
    // its error. It also runs when the listing failed.
    Err e = s_->ListHeads(c, v, o);
    if (afterListHeads) afterListHeads();
    return e;
  }
  Err CreateMCPToken(const Ctx& c, const std::string& d, int64_t u, const std::string& n) override {
    return s_->CreateMCPToken(c, d, u, n);
  }
  Err GetMCPTokenUser(const Ctx& c, const std::string& d, int64_t* u) override {
    if (getMCPTokenUser) return getMCPTokenUser(d, u);
    return s_->GetMCPTokenUser(c, d, u);
  }
  Err ListMCPTokens(const Ctx& c, int64_t u, std::vector<store::MCPToken>* o) override {
    return s_->ListMCPTokens(c, u, o);
  }
  Err DeleteMCPToken(const Ctx& c, int64_t u, int64_t id) override { return s_->DeleteMCPToken(c, u, id); }
  // The transaction handed out belongs to the real store. Work done through it does not pass the
  // hooks above, which act on direct calls only.
  Err BeginTx(const Ctx& c, std::unique_ptr<store::Tx>* tx) override { return s_->BeginTx(c, tx); }
  void Close() override { s_->Close(); }

 private:
  store::Store* s_;
};

// What a tool call gave: its text when it succeeded, or the error message when it failed. The flag
// tells the two apart, since both are plain text meant for the agent.
struct ToolOut {
  std::string text;
  bool isError = false;
};

// Each test gets its own fixture, hence its own folder, store and server. Member order matters
// because members are destroyed in reverse: the server, which holds plain pointers to the store,
// the token manager and the hub, goes before them, and the folder goes last.
struct MCP : ::testing::Test {
  testsupport::TempDir dir;
  std::unique_ptr<store::Store> real;
  std::unique_ptr<HookedStore> st;
  auth::Manager jwt{"0123456789abcdef0123456789abcdef"};
  Hub hub;
  Server srv;
  Handler h;
  Ctx ctx;

  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, but TearDown still runs. That is why
    // TearDown checks the store pointer before closing it.
    Err e = testsupport::OpenTestStore(dir.path(), &real);
    ASSERT_TRUE(e.ok()) << e.message();
    st = std::make_unique<HookedStore>(real.get());
    srv.st = st.get();
    srv.jwt = &jwt;
    srv.hub = &hub;
    // The routes are built last, after the store, token manager and hub pointers are set, so that
    // the handler has no chance of meeting an unset one.
    h = srv.Routes();
  }
  void TearDown() override {
    if (real) real->Close();
  }

  // Sends one request straight into the handler, with no socket and no HTTP parsing. Limits that
  // the HTTP layer enforces therefore do not apply here; the truncated flag lets a test state that
  // the body was cut.
  Response Do(const std::string& method, const std::string& target, HeaderList headers = {},
              std::string body = "", bool truncated = false) {
    Request r;
    r.method = method;
    r.target = target;
    // The target is copied into the path unparsed, so a query string or percent escapes in it
    // would not be split off or decoded.
    r.path = target;
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.bodyTruncated = truncated;
    Response w;
    h(r, w);
    return w;
  }
  int64_t NewUser(const std::string& email) {
    int64_t id = 0;
    // An Err converts to true when it holds a failure, so EXPECT_FALSE around a store call means
    // that it succeeded. The same idiom is used throughout the tests. The password value is
    // arbitrary, because the tests issue access tokens directly instead of logging in.
    EXPECT_FALSE(st->CreateUser(ctx, email, "x", &id));
    return id;
  }
  int64_t NewVault(int64_t user, const std::string& name = "v") {
    int64_t id = 0;
    EXPECT_FALSE(st->CreateVault(ctx, user, name, &id));
    return id;
  }
  // Issues the token from the same manager the server verifies with, so the token endpoints accept
  // it without a login round trip.
  std::string Access(int64_t user) {
    std::string t;
    EXPECT_FALSE(jwt.IssueAccess(user, &t));
    return t;
  }
  // Creates an MCP token over the endpoint; returns the plain token.
  std::string NewToken(int64_t user, const std::string& body = "{}") {
    Response w = Do("POST", "/api/v1/mcp/tokens", {{"Authorization", "Bearer " + Access(user)}}, body);
    EXPECT_EQ(w.status, 200) << w.body;
    // If the reply has no token member this yields an empty string instead of throwing. The status
    // check above then explains the failure.
    return json::parse(w.body).value("token", "");
  }
  json ListTokens(int64_t user) {
    Response w = Do("GET", "/api/v1/mcp/tokens", {{"Authorization", "Bearer " + Access(user)}});
    EXPECT_EQ(w.status, 200) << w.body;
    return json::parse(w.body);
  }
  // The token is placed right after "Bearer " exactly as passed, so a test can add blanks around
  // it to check how the header is read.
  Response RPC(const std::string& token, const std::string& body, bool truncated = false) {
    return Do("POST", "/mcp", {{"Authorization", "Bearer " + token}}, body, truncated);
  }
  // A device's push of one file (upsert with content, or delete).
  int64_t Put(int64_t user, int64_t vault, const std::string& path, const std::string* content,
              const std::string& device = "dev1") {
    // Only the latest version is needed, hence the limit of 1. Its number becomes the base of the
    // push, which makes the helper follow on from whatever is stored, including a delete. A path
    // without history starts from base 0.
    std::vector<store::Version> hist;
    EXPECT_FALSE(st->History(ctx, vault, user, path, 1, &hist));
    sync::PushChange c;
    c.client_change_id = sync::ValidatePath(path) ? "x" : NewChangeID();
    c.path = path;
    c.base_version = hist.empty() ? 0 : hist.front().Version;
    if (content) {
      // The blob is stored before the push because the change carries only the hash. The hash is
      // the SHA-256 of the content, in hex.
      std::string hash = auth::Sha256Hex(*content);
      EXPECT_FALSE(st->PutBlob(ctx, hash, user, *content));
      c.op = "upsert";
      c.blob_hash = hash;
    } else {
      c.op = "delete";
    }
    // Applying the push and committing are separate steps, and the push's own verdict arrives in
    // the result's status rather than in the Err. Both are checked, since a call without an error
    // is not yet an accepted change.
    std::unique_ptr<store::Tx> tx;
    EXPECT_FALSE(st->BeginTx(ctx, &tx));
    sync::PushResult res;
    EXPECT_FALSE(sync::ApplyPush(ctx, *tx, vault, user, device, c, &res));
    EXPECT_EQ(res.status, "accepted") << path;
    EXPECT_FALSE(tx->Commit());
    return res.version;
  }
  // Passes the content by address, so an empty string is still an upsert of an empty note. Only a
  // null pointer makes Put delete the file.
  int64_t Write(int64_t user, int64_t vault, const std::string& path, const std::string& content,
                const std::string& device = "dev1") {
    return Put(user, vault, path, &content, device);
  }
  static std::string NewChangeID() { return mcp::NewChangeID(); }

  // Runs a tool directly, past the token check, the JSON-RPC envelope and the body limit. The text
  // comes back as raw bytes, so tests can compare content that the endpoint would have to repair
  // before putting it into JSON.
  ToolOut Call(int64_t user, const std::string& name, const ojson& args) {
    std::string text;
    Err e = mcp::CallTool(ctx, *st, &hub, user, name, args, &text);
    return e ? ToolOut{e.message(), true} : ToolOut{text, false};
  }
  // Reads the stored state through the list of heads, so a path not listed there gives "<absent>".
  // It goes through the hooked store, which means a test must clear its getBlob and afterListHeads
  // hooks before calling this, or they act on the check itself.
  std::string Read(int64_t user, int64_t vault, const std::string& path) {
    std::vector<store::Head> heads;
    EXPECT_FALSE(st->ListHeads(ctx, vault, &heads));
    for (auto& hd : heads) {
      if (hd.Path != path) continue;
      std::string c;
      EXPECT_FALSE(st->GetBlob(ctx, *hd.BlobHash, user, &c));
      return c;
    }
    return "<absent>";
  }
};

// Sent when a bearer value was given but is not accepted. The newline is part of the body, and the
// tests compare the whole of it.
const char kInvalidToken[] = "{\"code\":\"unauthorized\",\"message\":\"令牌无效或已撤销\"}\n";
// Sent when there is no Authorization header, or when its value does not begin with exactly
// "Bearer " including the blank.
const char kNoBearer[] = "{\"code\":\"unauthorized\",\"message\":\"缺少 Bearer <mcp_token>\"}\n";

// ---------------- tokens ----------------

TEST_F(MCP, TokenCreateNamesAndFormat) {
  int64_t u = NewUser("a@x");
  struct Case {
    std::string body;
    std::string name;
  };
  // The name is trimmed, including the ideographic space U+3000, which the JSON escape spells out
  // here. Missing, blank and non-string names fall back to the default, and so does a body that is
  // empty or not JSON: token creation does not fail because of it. The member itself is found
  // without regard to case, as "NAME" shows.
  std::vector<Case> cases = {
      {"{\"name\":\"  Claude 桌面 \\u3000\"}", "Claude 桌面"},
      {"", "未命名"},
      {"{}", "未命名"},
      {"{\"name\":\"   \"}", "未命名"},
      {"{\"name\":42}", "未命名"},
      {"not json", "未命名"},
      {"{\"NAME\":\"agent\"}", "agent"},
  };
  for (const auto& c : cases) {
    Response w = Do("POST", "/api/v1/mcp/tokens", {{"Authorization", "Bearer " + Access(u)}}, c.body);
    ASSERT_EQ(w.status, 200) << c.body;
    json b = json::parse(w.body);
    EXPECT_EQ(b["name"], c.name) << c.body;
    EXPECT_EQ(b["note"], "这串明文只显示这一次，请立刻保存。丢了就重新签发一张。");
    std::string tok = b["token"];
    // The 59 characters are the 11 of the prefix "pelnik_mcp_" plus 48 lower-case hex digits,
    // which is why the loop below starts at offset 11.
    ASSERT_EQ(tok.size(), 59u);
    EXPECT_EQ(tok.rfind("pelnik_mcp_", 0), 0u);
    for (char ch : tok.substr(11)) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << tok;
    // Keys in alphabetical order.
    EXPECT_EQ(w.body.rfind("{\"name\":", 0), 0u);
  }
  json list = ListTokens(u)["tokens"];
  ASSERT_EQ(list.size(), cases.size());
  // The list follows the order of creation, and several tokens may share a name: four of these
  // cases end up with the default one more than once, and each still has its own entry.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(list[i]["name"], cases[i].name);
  EXPECT_LT(list[0]["id"].get<int64_t>(), list[1]["id"].get<int64_t>());
}

TEST_F(MCP, TokenListShowsHashPrefixAndLastUse) {
  int64_t u = NewUser("a@x");
  NewVault(u);
  // Without tokens the member is an empty array, not null and not left out, so a client can loop
  // over it unconditionally.
  EXPECT_EQ(Do("GET", "/api/v1/mcp/tokens", {{"Authorization", "Bearer " + Access(u)}}).body,
            "{\"tokens\":[]}\n");
  std::string t1 = NewToken(u, "{\"name\":\"same\"}");
  std::string t2 = NewToken(u, "{\"name\":\"same\"}");
  json list = ListTokens(u)["tokens"];
  ASSERT_EQ(list.size(), 2u);
  // The prefix shown is the first eight hex digits of the token's hash, not of the token. It tells
  // apart two tokens with the same name while revealing no part of the plain text.
  EXPECT_EQ(list[0]["prefix"], auth::Sha256Hex(t1).substr(0, 8));
  EXPECT_EQ(list[1]["prefix"], auth::Sha256Hex(t2).substr(0, 8));
  EXPECT_NE(list[0]["id"], list[1]["id"]);
  // A token that was not used yet has no such member at all, rather than a null or an empty
  // string.
  EXPECT_FALSE(list[0].contains("last_used_at"));
  std::string created = list[0]["created_at"];
  // Whole seconds in UTC give a fixed length: 10 characters of date, the T at index 10, 8
  // characters of time and the Z make 20. A fractional part would change that length.
  ASSERT_EQ(created.size(), 20u) << created;  // 2026-10-17T01:46:26Z
  EXPECT_EQ(created[10], 'T');
  EXPECT_EQ(created.back(), 'Z');
  EXPECT_EQ(created.find('.'), std::string::npos);

  // Extra blanks between "Bearer " and the token still authenticate.
  Response w = RPC("  " + t1 + " ", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}");
  EXPECT_EQ(w.status, 200) << w.body;
  list = ListTokens(u)["tokens"];
  // Only the token that was presented is stamped. The second one, though it has the same user and
  // name, stays unused.
  ASSERT_TRUE(list[0].contains("last_used_at"));
  EXPECT_EQ(list[0]["last_used_at"].get<std::string>().size(), 20u);
  EXPECT_FALSE(list[1].contains("last_used_at"));
  // The plain token is stored nowhere: only its hash.
  EXPECT_EQ(hashToken(" \t" + t1 + "\n"), auth::Sha256Hex(t1));
}

TEST_F(MCP, TokenDelete) {
  int64_t u = NewUser("a@x"), other = NewUser("b@x");
  NewVault(u);
  std::string tok = NewToken(u);
  std::string otherTok = NewToken(other);
  int64_t id = ListTokens(u)["tokens"][0]["id"];
  int64_t otherID = ListTokens(other)["tokens"][0]["id"];
  // Deletes as the first user in each case, so the second user's token id below is a real id that
  // this caller does not own.
  auto del = [&](const std::string& seg) {
    return Do("DELETE", "/api/v1/mcp/tokens/" + seg, {{"Authorization", "Bearer " + Access(u)}});
  };
  struct Case {
    std::string seg;
    int status;
    std::string body;
  };
  // The order counts, since the cases share one store. The segment must parse as a signed 64-bit
  // integer: "+-1", "1.5" and the twenty nines fail with 400, while "-3" parses and merely finds
  // nothing. A leading plus is accepted, so "+id" deletes the token and the plain id after it gets
  // 404. Another user's token gives the same 404 as an unknown id, so the reply does not reveal
  // that it exists.
  std::vector<Case> cases = {
      {"abc", 400, "{\"code\":\"bad_request\",\"message\":\"id 不合法\"}\n"},
      {"1.5", 400, "{\"code\":\"bad_request\",\"message\":\"id 不合法\"}\n"},
      {"+-1", 400, "{\"code\":\"bad_request\",\"message\":\"id 不合法\"}\n"},
      {"99999999999999999999", 400, "{\"code\":\"bad_request\",\"message\":\"id 不合法\"}\n"},
      {std::to_string(otherID), 404, "{\"code\":\"not_found\",\"message\":\"没有这张令牌\"}\n"},
      {"987654", 404, "{\"code\":\"not_found\",\"message\":\"没有这张令牌\"}\n"},
      {"-3", 404, "{\"code\":\"not_found\",\"message\":\"没有这张令牌\"}\n"},
      {"+" + std::to_string(id), 200, "{\"deleted\":" + std::to_string(id) + "}\n"},
      {std::to_string(id), 404, "{\"code\":\"not_found\",\"message\":\"没有这张令牌\"}\n"},
  };
  for (const auto& c : cases) {
    Response w = del(c.seg);
    EXPECT_EQ(w.status, c.status) << c.seg;
    EXPECT_EQ(w.body, c.body) << c.seg;
  }
  const std::string req = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}";
  // The deleted token is refused on the very next request, with the same body as a token that
  // never existed.
  Response gone = RPC(tok, req);
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body, kInvalidToken);
  EXPECT_EQ(RPC(otherTok, req).status, 200);  // the other user's token was not touched
}

TEST_F(MCP, TokenEndpointsNeedAccessToken) {
  int64_t u = NewUser("a@x");
  // The token is a valid one, so the refusals below come from its kind and not from a bad value.
  std::string tok = NewToken(u);
  // An MCP token is never accepted by the device API.
  for (auto [m, p] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/v1/mcp/tokens"}, {"GET", "/api/v1/mcp/tokens"}, {"DELETE", "/api/v1/mcp/tokens/1"},
           {"GET", "/api/v1/vaults"}}) {
    EXPECT_EQ(Do(m, p, {{"Authorization", "Bearer " + tok}}).status, 401) << m << " " << p;
  }
}

// ---------------- endpoint ----------------

TEST_F(MCP, Authentication) {
  int64_t u = NewUser("a@x");
  NewVault(u);
  std::string tok = NewToken(u);
  const std::string req = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"prompts/list\"}";
  struct Case {
    std::string name;
    HeaderList headers;
    std::string body;  // expected reply
  };
  // The cases fall into two groups by reply. Without a header, with a lower-case scheme or with no
  // blank after it, the request counts as having no bearer. Once "Bearer " is there the rest is
  // looked up and refused if unknown, even when it is empty. A device's access token is refused as
  // well, so neither kind of token stands in for the other. With two headers the first decides,
  // although the second holds a good token.
  std::vector<Case> cases = {
      {"none", {}, kNoBearer},
      {"lower-case scheme", {{"Authorization", "bearer " + tok}}, kNoBearer},
      {"no blank", {{"Authorization", "Bearer" + tok}}, kNoBearer},
      {"device access token", {{"Authorization", "Bearer " + Access(u)}}, kInvalidToken},
      {"unknown", {{"Authorization", "Bearer pelnik_mcp_" + std::string(48, '0')}}, kInvalidToken},
      {"empty", {{"Authorization", "Bearer "}}, kInvalidToken},
      {"first header counts", {{"Authorization", "Bearer nope"}, {"Authorization", "Bearer " + tok}}, kInvalidToken},
  };
  for (const auto& c : cases) {
    Response w = Do("POST", "/mcp", c.headers, req);
    EXPECT_EQ(w.status, 401) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
  }
  // A store failure during the lookup is a refusal too.
  st->getMCPTokenUser = [](const std::string&, int64_t*) { return Err("database is locked"); };
  Response w = RPC(tok, req);
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, kInvalidToken);
  // With the hook removed the same token works again, which shows that the failed lookup left no
  // mark on the token.
  st->getMCPTokenUser = nullptr;
  EXPECT_EQ(RPC(tok, req).status, 200);
  // Only POST is served.
  EXPECT_EQ(Do("GET", "/mcp", {{"Authorization", "Bearer " + tok}}).status, 405);
}

TEST_F(MCP, Envelopes) {
  int64_t u = NewUser("a@x");
  NewVault(u);
  std::string tok = NewToken(u);
  // The id is null because a body that could not be read has no id to repeat. The HTTP status
  // stays 200: the failure is told in the envelope.
  const std::string parseErr =
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"JSON 解析失败\"}}\n";
  const std::string badParams =
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32602,\"message\":\"参数不合法\"}}\n";
  // Builds 600 nested objects around the number 1. The text is well-formed JSON, so the depth is
  // the only reason to refuse it.
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "{\"a\":";
  deep += "1";
  for (int i = 0; i < 600; ++i) deep += "}";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string reply;
  };
  // Replies are compared byte for byte. A request without an id is a notification and gets 202
  // with no body, whereas an explicit null id is answered. Any other id is echoed as it came, even
  // an object. A wrong type for "method" or "jsonrpc" is a parse error, wrong params of a call are
  // -32602, an unknown method is -32601, and a failing tool is a normal result with isError set.
  // On success isError is left out. Batches are refused as a whole.
  std::vector<Case> cases = {
      {"initialize ignores the client's version",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2024-11-05\"}}",
       200,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"capabilities\":{\"tools\":{}},\"protocolVersion\":"
       "\"2025-06-18\",\"serverInfo\":{\"name\":\"larko-note\",\"version\":\"1\"}}}\n"},
      {"notification", "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}", 202, ""},
      {"notification of a call runs nothing",
       "{\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"name\":\"notes_write\",\"arguments\":"
       "{\"path\":\"n.md\",\"content\":\"x\"}}}",
       202, ""},
      {"null id", "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"prompts/list\"}", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{\"prompts\":[]}}\n"},
      {"string id", "{\"jsonrpc\":\"2.0\",\"id\":\"a1\",\"method\":\"resources/list\"}", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":\"a1\",\"result\":{\"resources\":[]}}\n"},
      {"members without regard to case", "{\"JSONRPC\":\"2.0\",\"Id\":7,\"METHOD\":\"prompts/list\"}", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"prompts\":[]}}\n"},
      {"object id echoed", "{\"id\":{\"k\":[1,2]},\"method\":\"prompts/list\"}", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":{\"k\":[1,2]},\"result\":{\"prompts\":[]}}\n"},
      {"unknown method", "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-32601,\"message\":\"不支持的方法：ping\"}}\n"},
      {"method names are case-sensitive", "{\"id\":2,\"method\":\"Initialize\"}", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-32601,\"message\":\"不支持的方法：Initialize\"}}\n"},
      {"no method", "{\"id\":2}", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-32601,\"message\":\"不支持的方法：\"}}\n"},
      {"call without params", "{\"id\":3,\"method\":\"tools/call\"}", 200, badParams},
      {"call with array params", "{\"id\":3,\"method\":\"tools/call\",\"params\":[1]}", 200, badParams},
      {"call with a numeric name", "{\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":5}}", 200, badParams},
      {"call with array arguments",
       "{\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"notes_list\",\"arguments\":[]}}", 200,
       badParams},
      {"unknown tool", "{\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"nope\"}}", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"content\":[{\"text\":\"没有这个工具：nope\",\"type\":"
       "\"text\"}],\"isError\":true}}\n"},
      {"tool success",
       "{\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"notes_list\",\"arguments\":null}}", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"content\":[{\"text\":\"（没有笔记）\",\"type\":\"text\"}]}}\n"},
      {"batch", "[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"},{\"jsonrpc\":\"2.0\",\"id\":2,"
                "\"method\":\"tools/list\"}]",
       200, parseErr},
      {"trailing data", "{\"id\":1,\"method\":\"prompts/list\"} {}", 200, parseErr},
      {"trailing blanks are fine", "{\"id\":1,\"method\":\"prompts/list\"} \r\n", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"prompts\":[]}}\n"},
      {"not JSON", "hello", 200, parseErr},
      {"empty body", "", 200, parseErr},
      {"a bare value", "42", 200, parseErr},
      {"invalid UTF-8", "{\"id\":1,\"method\":\"prompts/list\",\"x\":\"\xff\xfe\"}", 200, parseErr},
      {"too deep", "{\"id\":1,\"method\":\"prompts/list\",\"x\":" + deep + "}", 200, parseErr},
      {"method of the wrong type", "{\"id\":1,\"method\":7}", 200, parseErr},
      {"jsonrpc of the wrong type", "{\"jsonrpc\":2,\"id\":1,\"method\":\"prompts/list\"}", 200, parseErr},
  };
  for (const auto& c : cases) {
    Response w = RPC(tok, c.body);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.reply) << c.name;
    // The content type matters only where there is a body; the 202 replies to notifications are
    // empty.
    if (c.status == 200) {
      EXPECT_EQ(w.Get("Content-Type"), "application/json") << c.name;
    }
  }
  // Vault 1 stands for the vault created at the top of this test, the first one in a fresh store.
  EXPECT_EQ(Read(u, 1, "n.md"), "<absent>");  // the notification wrote nothing
}

TEST_F(MCP, OversizeBodyIsAParseError) {
  int64_t u = NewUser("a@x");
  NewVault(u);
  std::string tok = NewToken(u);
  const std::string parseErr =
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"JSON 解析失败\"}}\n";
  // A valid request padded with blanks past 1 MiB: only its size is wrong.
  std::string req = "{\"id\":1,\"method\":\"prompts/list\"}";
  // Blanks after the JSON are allowed, so padding changes nothing but the length. The request plus
  // its blanks is exactly kMaxBody bytes and must still be answered; one blank more must not.
  std::string exact = req + std::string(mcp::kMaxBody - req.size(), ' ');
  EXPECT_EQ(RPC(tok, exact).body, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"prompts\":[]}}\n");
  EXPECT_EQ(RPC(tok, exact + " ").body, parseErr);
  // What the HTTP layer hands over for a 2 MiB body: the first MiB and a byte, cut.
  Response w = RPC(tok, exact + " ", /*truncated=*/true);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, parseErr);
  // The HTTP layer is told to pass on one byte more than the endpoint accepts. Without that byte a
  // body cut at the limit would look the same as one that ends there.
  EXPECT_EQ(srv.BodyLimit("POST", "/mcp"), mcp::kMaxBody + 1);
}

TEST_F(MCP, ToolDescriptors) {
  // The descriptors are what an agent sees of the tools, so their text, order and key order are
  // pinned here. Changing a description means changing this test as well.
  ojson tools = mcp::Tools();
  ASSERT_EQ(tools.size(), 5u);
  std::vector<std::string> names;
  for (auto& t : tools) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"notes_list", "notes_read", "notes_search", "notes_write",
                                             "notes_backlinks"}));
  // The outer members keep the order in which they were set (name, description, inputSchema),
  // while the schema's own keys are alphabetical. The dump ends with a newline, which the expected
  // text has to include.
  EXPECT_EQ(DumpJSON(tools[0]),
            "{\"name\":\"notes_list\",\"description\":\"列出笔记库里的全部笔记路径。可用 prefix 只看某个目录。"
            "先用它摸清有什么，再去 read。\",\"inputSchema\":{\"properties\":{\"prefix\":{\"description\":"
            "\"只列出该目录下的（如 \\\"日记/\\\"）\",\"type\":\"string\"},\"vault_id\":{\"description\":"
            "\"笔记库 id。省略则用该账号的第一个库（多数人只有一个）\",\"type\":\"integer\"}},\"type\":"
            "\"object\"}}\n");
  EXPECT_EQ(DumpJSON(tools[2]["inputSchema"]),
            "{\"properties\":{\"limit\":{\"description\":\"最多返回几篇，默认 20\",\"type\":\"integer\"},"
            "\"query\":{\"description\":\"搜索词，空格分隔多个词\",\"type\":\"string\"},\"vault_id\":{"
            "\"description\":\"笔记库 id。省略则用该账号的第一个库（多数人只有一个）\",\"type\":\"integer\"}},"
            "\"required\":[\"query\"],\"type\":\"object\"}\n");
  // Only these two arguments are required for a write. The mode may be left out and then means
  // create.
  EXPECT_EQ(tools[3]["inputSchema"]["required"], ojson::parse("[\"path\",\"content\"]"));
  std::string writeDesc = tools[3]["description"];
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // of the description and leaves its remainder free.
  EXPECT_EQ(writeDesc.rfind("把内容写进一篇笔记。写完会立刻广播给已连接的端，手机/桌面打开就能看到。\n"
                            "mode：create（默认，已存在就报错，绝不覆盖）/ append（追加到末尾）/ overwrite（整篇替换）。\n"
                            "把产出落到 Agent/ 目录下是推荐做法",
                            0),
            0u);
  EXPECT_EQ(tools[4]["description"],
            "查哪些笔记用 [[双链]] 指向了这一篇（入链），以及这一篇指向了谁（出链）。用来顺着知识网络找上下文。");
  // tools/list carries exactly these.
  int64_t u = NewUser("a@x");
  Response w = RPC(NewToken(u), "{\"id\":1,\"method\":\"tools/list\"}");
  // The ordered JSON type keeps insertion order, so the members must be set in the order the
  // server writes them for the string comparison to hold. The user has no vault: listing the tools
  // does not need one.
  ojson want = ojson::object();
  want["jsonrpc"] = "2.0";
  want["id"] = 1;
  want["result"]["tools"] = tools;
  EXPECT_EQ(w.body, DumpJSON(want));
}

// ---------------- tools ----------------

TEST_F(MCP, VaultResolution) {
  int64_t lonely = NewUser("none@x");
  // The vault is looked up before the tool's name is checked. With no vault, even an unknown tool
  // gets the message about the missing vault.
  EXPECT_EQ(Call(lonely, "nope", ojson::object()).text, "这个账号还没有笔记库");
  EXPECT_EQ(Call(lonely, "notes_list", ojson::object()).text, "这个账号还没有笔记库");

  int64_t u = NewUser("a@x"), other = NewUser("b@x");
  int64_t v1 = NewVault(u, "one"), v2 = NewVault(u, "two"), vo = NewVault(other, "theirs");
  Write(u, v1, "one.md", "1");
  Write(u, v2, "two.md", "2");
  struct Case {
    ojson args;
    ToolOut want;
  };
  // Without an id the first vault is used. A fraction is cut towards zero: if v2 is 2, then 2.9
  // selects vault 2 and -2.5 is reported as -2. A string is not converted but treated as if the
  // argument were missing, so it lands on the first vault even though it spells the second.
  // Another user's vault gets the same message as one that does not exist.
  std::vector<Case> cases = {
      {ojson::object(), {"共 1 篇：\none.md", false}},
      {{{"vault_id", v2}}, {"共 1 篇：\ntwo.md", false}},
      {{{"vault_id", v2 + 0.9}}, {"共 1 篇：\ntwo.md", false}},
      {{{"vault_id", std::to_string(v2)}}, {"共 1 篇：\none.md", false}},  // a text is not a number
      {{{"vault_id", vo}}, {"笔记库 " + std::to_string(vo) + " 不存在或不属于当前账号", true}},
      {{{"vault_id", -v2 - 0.5}}, {"笔记库 " + std::to_string(-v2) + " 不存在或不属于当前账号", true}},
  };
  for (const auto& c : cases) {
    ToolOut got = Call(u, "notes_list", c.args);
    EXPECT_EQ(got.text, c.want.text) << c.args.dump();
    EXPECT_EQ(got.isError, c.want.isError) << c.args.dump();
  }
  // Once the first vault is deleted, the default moves on to the next one the user still has.
  ASSERT_FALSE(st->DeleteVault(ctx, v1, u));
  EXPECT_EQ(Call(u, "notes_list", ojson::object()).text, "共 1 篇：\ntwo.md");
}

TEST_F(MCP, ListAndRead) {
  int64_t u = NewUser("a@x");
  int64_t v = NewVault(u);
  EXPECT_EQ(Call(u, "notes_list", ojson::object()).text, "（没有笔记）");
  // The length is given because the data holds a zero byte, at which a plain C string would end.
  // The 8 bytes of the PNG signature, the zero and 0xFF make 10.
  std::string png = std::string("\x89PNG\r\n\x1a\n\0\xff", 10);
  Write(u, v, "日记/2026-08-29.md", "今天\n");
  Write(u, v, "日记/img.png", png);
  Write(u, v, "b.md", "bad \xff\xfe bytes");
  Write(u, v, "gone.md", "x");
  Put(u, v, "gone.md", nullptr);
  struct Case {
    std::string tool;
    ojson args;
    ToolOut want;
  };
  // The listing covers files of any kind, in byte order, without deleted ones. The prefix is
  // trimmed, and like the path it is case-sensitive, so "B" does not find b.md. A prefix of the
  // wrong type is ignored, but a path of the wrong type counts as missing, because reading cannot
  // go on without it. A read returns the bytes unchanged, images included.
  std::vector<Case> cases = {
      {"notes_list", ojson::object(), {"共 3 篇：\nb.md\n日记/2026-08-29.md\n日记/img.png", false}},
      {"notes_list", {{"prefix", " 日记/ "}}, {"共 2 篇：\n日记/2026-08-29.md\n日记/img.png", false}},
      {"notes_list", {{"prefix", "B"}}, {"（没有笔记）", false}},
      {"notes_list", {{"prefix", 3}}, {"共 3 篇：\nb.md\n日记/2026-08-29.md\n日记/img.png", false}},
      {"notes_read", {{"path", "日记/2026-08-29.md"}}, {"今天\n", false}},
      {"notes_read", {{"path", "日记/img.png"}}, {png, false}},
      {"notes_read", {{"path", "gone.md"}}, {"没有这篇笔记：gone.md", true}},
      {"notes_read", {{"path", "B.md"}}, {"没有这篇笔记：B.md", true}},
      {"notes_read", ojson::object(), {"缺少 path", true}},
      {"notes_read", {{"path", "  "}}, {"缺少 path", true}},
      {"notes_read", {{"path", 12}}, {"缺少 path", true}},
  };
  for (const auto& c : cases) {
    ToolOut got = Call(u, c.tool, c.args);
    EXPECT_EQ(got.text, c.want.text) << c.tool << " " << c.args.dump();
    EXPECT_EQ(got.isError, c.want.isError) << c.tool << " " << c.args.dump();
  }
  // A read that fails in the store is reported with its cause, not as a missing note.
  st->getBlob = [](const std::string&, std::string*) { return Err("disk I/O error"); };
  EXPECT_EQ(Call(u, "notes_read", {{"path", "b.md"}}).text, "读取失败：disk I/O error");
  st->getBlob = nullptr;

  // Stray bytes reach the agent as replacement characters, never as a failure.
  std::string tok = NewToken(u);
  Response w = RPC(tok, "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"notes_read\",\"arguments\":"
                        "{\"path\":\"b.md\"}}}");
  EXPECT_EQ(w.status, 200);
  // Each of the two stray bytes becomes its own U+FFFD, so the reply shows two. JSON text has to
  // be valid Unicode, which the next check confirms for the whole body.
  EXPECT_NE(w.body.find("bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"), std::string::npos) << w.body;
  EXPECT_TRUE(json::accept(w.body));
}

TEST_F(MCP, Search) {
  int64_t u = NewUser("a@x");
  int64_t v = NewVault(u);
  // Long enough to pass the limit of 120 characters for a shown line: with "zzz" in front the line
  // has 133 characters once its outer blanks are gone.
  std::string longLine(130, 'x');
  std::string cjk;
  // Each of these characters takes three bytes in UTF-8, so a cut counted in bytes would give a
  // different result from one counted in characters.
  for (int i = 0; i < 125; ++i) cjk += "字";
  Write(u, v, "foo/path.md", "nothing here\nBAR is loud");
  Write(u, v, "two.md", "foo first\nsecond bar");
  Write(u, v, "four.md", "foo\nfoo\nfoo\nfoo");
  Write(u, v, "long.md", "  zzz" + longLine + "  ");
  Write(u, v, "cjk.md", "中文" + cjk);
  Write(u, v, "greek.md", "ΣΟΦΊΑ and STRASSE and İstanbul");
  // Holds both search terms but is no Markdown file, so it must not turn up in any result.
  Write(u, v, "img.png", "foo bar");
  struct Case {
    ojson args;
    ToolOut want;
  };
  // All terms must occur, each in the path or the text: foo/path.md has "foo" only in its path,
  // and four.md lacks "bar". Notes with more matching lines come first, and at most three lines
  // are shown. A limit of 0 acts like no limit given. The count in the heading is that of the
  // notes returned, so limit 1 says 1. Lines are cut to 120 characters plus an ellipsis: 3 + 117
  // for long.md, 2 + 118 for cjk.md, the latter being 118 * 3 bytes.
  std::vector<Case> cases = {
      {{{"query", "Foo bar"}},
       {"2 篇匹配「Foo bar」：\n\n## two.md\n  1: foo first\n  2: second bar\n\n## foo/path.md\n  2: BAR is loud\n",
        false}},
      {{{"query", "foo"}, {"limit", 1}}, {"1 篇匹配「foo」：\n\n## four.md\n  1: foo\n  2: foo\n  3: foo\n", false}},
      {{{"query", "foo"}, {"limit", 0}},
       {"3 篇匹配「foo」：\n\n## four.md\n  1: foo\n  2: foo\n  3: foo\n\n## two.md\n  1: foo first\n\n## foo/path.md\n",
        false}},
      {{{"query", "zzz"}}, {"1 篇匹配「zzz」：\n\n## long.md\n  1: zzz" + longLine.substr(0, 117) + "…\n", false}},
      {{{"query", "中文"}}, {"1 篇匹配「中文」：\n\n## cjk.md\n  1: 中文" + cjk.substr(0, 118 * 3) + "…\n", false}},
      {{{"query", "σοφία\u3000strasse"}},
       {"1 篇匹配「σοφία\u3000strasse」：\n\n## greek.md\n  1: ΣΟΦΊΑ and STRASSE and İstanbul\n", false}},
      {{{"query", "istanbul"}}, {"1 篇匹配「istanbul」：\n\n## greek.md\n  1: ΣΟΦΊΑ and STRASSE and İstanbul\n", false}},
      {{{"query", "missing"}}, {"没有匹配「missing」的笔记。", false}},
      {{{"query", " \t"}}, {"缺少 query", true}},
      {{{"query", true}}, {"缺少 query", true}},
  };
  for (const auto& c : cases) {
    ToolOut got = Call(u, "notes_search", c.args);
    EXPECT_EQ(got.text, c.want.text) << c.args.dump();
    EXPECT_EQ(got.isError, c.want.isError) << c.args.dump();
  }
}

// Searches of one user run at most two at a time; a third waits for a turn,
// while another user's search goes on. Notes are read in pieces (the store's
// range reads), never whole.
TEST_F(MCP, SearchesPerUserAreCapped) {
  int64_t u = NewUser("a@x");
  int64_t o = NewUser("o@x");
  Write(u, NewVault(u), "n.md", "needle");
  Write(o, NewVault(o), "n.md", "needle");
  std::mutex mu;
  std::condition_variable cv;
  // Counts the reads that are inside the hook now, and the highest number seen so far. Both, like
  // the gate flag, are touched only under the mutex while the searches run.
  int inside = 0, most = 0;
  bool open = false;
  // Every read waits until the test opens the gate; then it reads the
  // note (the same bytes for both users).
  st->getBlob = [&](const std::string& h, std::string* out) -> Err {
    std::unique_lock<std::mutex> l(mu);
    ++inside;
    most = std::max(most, inside);
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    --inside;
    // The lock is released before the store is read, so the mutex guards only the counters and the
    // reads themselves can overlap.
    l.unlock();
    // The hook is not told whose blob is wanted, so it asks for the first user's and, failing
    // that, for the other's. Both notes hold the same text and so have the same hash.
    Err e = real->GetBlob(ctx, h, u, out);
    return e ? real->GetBlob(ctx, h, o, out) : e;
  };
  std::vector<std::thread> ts;
  // Sized before the threads start, so each one writes its own element and the vector never moves
  // under them. The lambda takes the index by value because the loop goes on changing it.
  std::vector<ToolOut> outs(4);
  for (int i = 0; i < 3; ++i) ts.emplace_back([&, i] { outs[i] = Call(u, "notes_search", {{"query", "needle"}}); });
  {
    std::unique_lock<std::mutex> l(mu);
    // Waits until two searches are held at the gate, which proves that two may run together. The
    // time limit turns a hang into a failed test.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return inside == 2; }));
  }
  // The other user is not held back by the first user's searches.
  ts.emplace_back([&] { outs[3] = Call(o, "notes_search", {{"query", "needle"}}); });
  {
    std::unique_lock<std::mutex> l(mu);
    // The third reader can only be the other user's, as the first user's two turns are both taken
    // and held by the closed gate.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return inside == 3; }));
    EXPECT_EQ(most, 3);  // two of u's and o's; u's third waits
    // Set under the mutex, so a reader that is just checking the gate cannot miss the change and
    // sleep on.
    open = true;
    cv.notify_all();
  }
  for (auto& t : ts) t.join();
  st->getBlob = nullptr;
  for (const auto& out : outs) EXPECT_EQ(out.text, "1 篇匹配「needle」：\n\n## n.md\n  1: needle\n");
  // Checked again after the end, because the waiting search has run since. It gets its turn only
  // when one of its user's searches has finished, and that one has left the hook by then, so the
  // peak stays 2 + 1 = 3. Without the cap it could reach 4.
  EXPECT_EQ(most, 3);
}

TEST_F(MCP, SearchRanking) {
  // The score is the number of lines that hold at least one term. In a.md the terms are on
  // separate lines, which gives 2; in c.md both are on one line, which gives 1. The path y/x.md
  // holds both terms itself, so the empty note is a hit with score 0.
  std::vector<mcp::NoteDoc> notes = {
      {"a.md", "x\ny"}, {"b.md", "x y\nx"}, {"c.md", "x y"}, {"d.md", "y x"}, {"y/x.md", ""}};
  auto res = mcp::SearchNotes(notes, "X Y", 10);
  std::vector<std::pair<std::string, int64_t>> got;
  for (auto& r : res) got.emplace_back(r.Path, r.score);
  // Equal scores come out in the order of their paths, so the same search gives the same list each
  // time.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{
                     {"a.md", 2}, {"b.md", 2}, {"c.md", 1}, {"d.md", 1}, {"y/x.md", 0}}));
  EXPECT_TRUE(res.back().Lines.empty());
  std::vector<mcp::NoteDoc> many;
  // Starting at 100 keeps the names the same length. All 60 notes match equally, so only the limit
  // of 50 decides how many come back.
  for (int i = 0; i < 60; ++i) many.push_back({"n" + std::to_string(100 + i) + ".md", "hit"});
  EXPECT_EQ(mcp::SearchNotes(many, "hit", 50).size(), 50u);
  // A query of blanks has no terms. It must find nothing, although "all terms occur" would be true
  // of every note.
  EXPECT_TRUE(mcp::SearchNotes(many, "   ", 50).empty());
}

// A note fed piece by piece, cut anywhere (inside a line, a term, a
// character), is matched exactly as when it is whole.
TEST(NoteMatcher, PiecesCutAnywhereMatchLikeTheWholeNote) {
  std::string longHit = std::string(20000, ' ') + "Needle" + std::string(300, 'y');
  // Each note puts a different strain on the cutting: hits on several lines, multi-byte
  // characters, case changes that alter the byte length, broken and unfinished UTF-8, long runs of
  // blanks before or after a hit, a last line with or without a newline, a hit in the path alone,
  // and no content at all.
  const std::vector<mcp::NoteDoc> notes = {
      {"a.md", "alpha NEEDLE\nno\n  second needle here  \nneedle\nlast"},
      {"cjk.md", "前言\n中文字搜索字段\n字\n搜索"},
      {"greek.md", "ΣΟΦΊΑ\nσοφία and İstanbul\n"},
      {"bad.md", std::string("x\xC3") + "\n\xE2\x82 needle \xF0\x9F\x98\x80 tail\n\xFF"},
      {"long.md", longHit + "\nshort needle\n"},
      {"path/needle.md", "nothing"},
      {"empty.md", ""},
      {"cut.md", "a" + std::string(20000, ' ') + "needle\nneedle" + std::string(20000, ' ') + "\n"},
      {"wide.md", "needle " + std::string(40000, 'z') + "\u3000\u3000"},
  };
  for (const char* query : {"needle", "中文 搜索", "σοφία istanbul", "NEEDLE tail", "字", "y needle"}) {
    // The matcher expects terms that are already lower-cased and split. It does not do this
    // itself, so a caller that passes the raw query would miss hits.
    const std::vector<std::string> terms = mcptext::Fields(mcptext::Lower(query));
    for (const auto& n : notes) {
      mcp::SearchResult whole;
      // Matching the note in one go is the reference for all the piece sizes below.
      const bool wholeHit = mcp::MatchNote(n, terms, &whole);
      // A piece of 1 separates every byte of a multi-byte character, and the small odd sizes shift
      // the cut along the text. 4096 leaves the short notes whole but still splits the lines of
      // 20000 and more.
      for (size_t piece : {1u, 2u, 3u, 5u, 7u, 64u, 4096u}) {
        // A matcher carries the state of one note, such as an unfinished line, so each run starts
        // with a new one.
        mcp::NoteMatcher m(terms);
        // The last piece may be shorter, as substr stops at the end of the content. For the empty
        // note the loop feeds nothing, and Finish must cope with that.
        for (size_t at = 0; at < n.Content.size(); at += piece) m.Feed(std::string_view(n.Content).substr(at, piece));
        mcp::SearchResult got;
        // The path is given only at the end, but it counts for the match: path/needle.md is a hit
        // although its text has no term. Finish also has to deal with a last line that no newline
        // closed.
        const bool hit = m.Finish(n.Path, &got);
        ASSERT_EQ(hit, wholeHit) << query << " " << n.Path << " piece " << piece;
        if (!hit) continue;
        EXPECT_EQ(got.score, whole.score) << query << " " << n.Path << " piece " << piece;
        ASSERT_EQ(got.Lines.size(), whole.Lines.size()) << query << " " << n.Path << " piece " << piece;
        for (size_t i = 0; i < got.Lines.size(); ++i) {
          EXPECT_EQ(got.Lines[i].Line, whole.Lines[i].Line) << n.Path;
          EXPECT_EQ(got.Lines[i].Text, whole.Lines[i].Text) << n.Path << " piece " << piece;
        }
      }
    }
  }
  // The long line shows its first 120 characters after the leading blanks.
  mcp::SearchResult r;
  ASSERT_TRUE(mcp::MatchNote(notes[4], {"needle"}, &r));
  // The line has 306 characters after its leading blanks. "Needle" takes 6 of the 120 shown,
  // leaving 114 for the y's, and the ellipsis marks the cut. The text keeps its original case
  // although the match ignores it.
  EXPECT_EQ(r.Lines[0].Text, "Needle" + std::string(114, 'y') + "…");
}

TEST_F(MCP, Backlinks) {
  int64_t u = NewUser("a@x");
  int64_t v = NewVault(u);
  // Covers a link to itself, a target named twice, a blank target that is dropped and an empty
  // alias, which still leaves the target x.
  Write(u, v, "a/Plan.md", "[[Plan]] self [[Other]] [[Other]] [[ ]] [[x|]]");
  Write(u, v, "b/Plan.markdown", "nothing");
  Write(u, v, "c.md", "[[Plan|see the plan]] and [[Plan]]");
  Write(u, v, "d.md", "[[ Plan ]]");
  Write(u, v, "e.md", "[[plan]] [[Plan#Goals]]");
  Write(u, v, "f.md", "[[ab\n[[Plan]]");  // the inner text runs to the first ]]
  Write(u, v, "g.png", "[[Plan]]");
  struct Case {
    std::string path;
    std::string want;
  };
  // Links name a title, so both Plan notes are found by [[Plan]] whatever their folder. A note is
  // left out of its own incoming list, which is why a/Plan.md appears only under b/Plan.markdown.
  // Incoming notes are listed once however many links they hold, while outgoing links keep their
  // duplicates. The case must agree and "Plan#Goals" is a different target, so e.md is absent; so
  // is g.png, which is no Markdown file. The path asked about need not exist, as zz/Other.MD
  // shows.
  std::vector<Case> cases = {
      {"a/Plan.md",
       "「a/Plan.md」的双链：\n\n入链（谁指向它，2 篇）：\n  c.md\n  d.md\n\n出链（它指向谁，4 条）：\n  Plan\n  Other\n"
       "  Other\n  x\n"},
      {"b/Plan.markdown",
       "「b/Plan.markdown」的双链：\n\n入链（谁指向它，3 篇）：\n  a/Plan.md\n  c.md\n  d.md\n\n出链（它指向谁，0 条）：\n"
       "  （无）\n"},
      {"zz/Other.MD",
       "「zz/Other.MD」的双链：\n\n入链（谁指向它，1 篇）：\n  a/Plan.md\n\n出链（它指向谁，0 条）：\n  （无）\n"},
      {"none.md", "「none.md」的双链：\n\n入链（谁指向它，0 篇）：\n  （无）\n\n出链（它指向谁，0 条）：\n  （无）\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(u, "notes_backlinks", {{"path", c.path}}).text, c.want) << c.path;
  EXPECT_EQ(Call(u, "notes_backlinks", ojson::object()).text, "缺少 path");
}

TEST_F(MCP, LinkAndTitleRules) {
  struct Links {
    std::string content;
    std::vector<std::string> want;
  };
  // A link runs from "[[" to the first "]]", across line breaks and over any further "[[", which
  // gives "outer [[inner". A single "]" inside is kept. Whatever follows a "|" is cut off, then
  // the target is trimmed and dropped if nothing is left. An opening without an end yields
  // nothing. Order and duplicates are kept.
  std::vector<Links> links = {
      {"[[a]] [[b|alias]] [[ c ]]", {"a", "b", "c"}},
      {"[[a]][[a]]", {"a", "a"}},
      {"[[x\ny]] [[]] [[ | z]]", {"x\ny"}},
      {"[[outer [[inner]] tail]]", {"outer [[inner"}},
      {"[[a]]] [[b", {"a"}},
      {"[[a]b]]", {"a]b"}},
      {"no links", {}},
  };
  for (const auto& c : links) EXPECT_EQ(mcp::ExtractLinks(c.content), c.want) << c.content;
  // The title is the last path segment without its Markdown extension, in whatever case that is
  // written. Only one extension is removed, so "x.md.md" becomes "x.md", and others stay. A path
  // that ends in a slash has an empty last segment and thus an empty title.
  std::vector<std::pair<std::string, std::string>> titles = {
      {"a/Plan.md", "Plan"}, {"Plan.MarkDown", "Plan"}, {"x/y.txt", "y.txt"}, {"x.md.md", "x.md"},
      {"dir.md/", ""},       {"Ünï.MD", "Ünï"},        {".md", ""}};
  for (auto& [p, t] : titles) EXPECT_EQ(mcp::TitleOfPath(p), t) << p;
  EXPECT_TRUE(mcp::IsMarkdown("NOTE.MARKDOWN"));
  EXPECT_TRUE(mcp::IsMarkdown("a.Md"));
  EXPECT_FALSE(mcp::IsMarkdown("a.txt"));
  // Only the end of the path decides; a folder whose name ends in .md does not make its files
  // notes.
  EXPECT_FALSE(mcp::IsMarkdown("a.md/.keep"));
}

TEST_F(MCP, WriteModes) {
  int64_t u = NewUser("a@x");
  int64_t v = NewVault(u);
  // The three notes begin at version 1 and differ in how they end, because that is what append
  // looks at.
  Write(u, v, "no-nl.md", "first");
  Write(u, v, "nl.md", "first\n");
  Write(u, v, "empty.md", "");
  struct Case {
    std::string name;
    ojson args;
    ToolOut want;
    std::string path;    // checked afterwards ("" = none)
    std::string stored;  // "<absent>" = no file
  };
  // The cases build on each other: nl.md goes from version 1 to 2 by the append and to 3 by the
  // overwrite. Append adds a line break only when the old text is not empty and does not end in
  // one, so both "first" and "first\n" become 12 bytes (5 + 1 + 6). The size reported is that of
  // the whole note. Path and mode are trimmed, but the mode is case-sensitive, and a bad one is
  // echoed in quotes with its special characters escaped. Empty content is allowed; missing or
  // non-string content is not.
  std::vector<Case> cases = {
      {"create", {{"path", " Agent/x.md "}, {"content", "hello world\n"}},
       {"已创建 Agent/x.md（版本 1，12 字节）", false}, "Agent/x.md", "hello world\n"},
      {"create over an existing note", {{"path", "no-nl.md"}, {"content", "new"}},
       {"已存在同名笔记，不会覆盖。要接着写用 mode=append，要整篇替换用 mode=overwrite", true}, "no-nl.md", "first"},
      {"append inserts a line break", {{"path", "no-nl.md"}, {"content", "second"}, {"mode", "append"}},
       {"已追加到 no-nl.md（版本 2，12 字节）", false}, "no-nl.md", "first\nsecond"},
      {"append after a line break", {{"path", "nl.md"}, {"content", "second"}, {"mode", " append "}},
       {"已追加到 nl.md（版本 2，12 字节）", false}, "nl.md", "first\nsecond"},
      {"append to an empty note", {{"path", "empty.md"}, {"content", "x"}, {"mode", "append"}},
       {"已追加到 empty.md（版本 2，1 字节）", false}, "empty.md", "x"},
      {"append to a new note", {{"path", "fresh.md"}, {"content", "y"}, {"mode", "append"}},
       {"已追加到 fresh.md（版本 1，1 字节）", false}, "fresh.md", "y"},
      {"overwrite", {{"path", "nl.md"}, {"content", ""}, {"mode", "overwrite"}},
       {"已覆盖 nl.md（版本 3，0 字节）", false}, "nl.md", ""},
      {"explicit create", {{"path", "NOTE.MARKDOWN"}, {"content", "z"}, {"mode", "create"}},
       {"已创建 NOTE.MARKDOWN（版本 1，1 字节）", false}, "NOTE.MARKDOWN", "z"},
      {"capital mode", {{"path", "no-nl.md"}, {"content", "x"}, {"mode", "Append"}},
       {"mode 只能是 create / append / overwrite，收到 \"Append\"", true}, "no-nl.md", "first\nsecond"},
      {"quoted mode", {{"path", "q.md"}, {"content", "x"}, {"mode", "a\"b\\c\x01"}},
       {"mode 只能是 create / append / overwrite，收到 \"a\\\"b\\\\c\\x01\"", true}, "q.md", "<absent>"},
      {"not a text note", {{"path", "a.txt"}, {"content", "x"}}, {"只能写 .md 笔记，收到：a.txt", true}, "a.txt",
       "<absent>"},
      {"invalid path", {{"path", "a/../b.md"}, {"content", "x"}}, {"路径不合法：a/../b.md", true}, "", ""},
      {"absolute path", {{"path", "/b.md"}, {"content", "x"}}, {"路径不合法：/b.md", true}, "", ""},
      {"no path", {{"content", "x"}}, {"缺少 path", true}, "", ""},
      {"no content", {{"path", "c.md"}}, {"缺少 content", true}, "c.md", "<absent>"},
      {"numeric content", {{"path", "c.md"}, {"content", 5}}, {"缺少 content", true}, "c.md", "<absent>"},
      {"null content", {{"path", "c.md"}, {"content", nullptr}}, {"缺少 content", true}, "c.md", "<absent>"},
  };
  for (const auto& c : cases) {
    ToolOut got = Call(u, "notes_write", c.args);
    EXPECT_EQ(got.text, c.want.text) << c.name;
    EXPECT_EQ(got.isError, c.want.isError) << c.name;
    // Refused writes are checked too: an existing note must keep its text, and no new one may
    // appear.
    if (!c.path.empty()) EXPECT_EQ(Read(u, v, c.path), c.stored) << c.name;
  }
  // Content is used exactly as given (no trimming).
  EXPECT_FALSE(Call(u, "notes_write", {{"path", "sp.md"}, {"content", "  padded \n"}}).isError);
  EXPECT_EQ(Read(u, v, "sp.md"), "  padded \n");
}

TEST_F(MCP, WriteSizeLimit) {
  int64_t u = NewUser("a@x");
  NewVault(u);
  // The tool is called directly because the endpoint's body limit is smaller than this content and
  // would refuse the request first.
  std::string big(mcp::kMaxWriteContent, 'a');
  ToolOut ok = Call(u, "notes_write", {{"path", "big.md"}, {"content", big}});
  EXPECT_EQ(ok.text, "已创建 big.md（版本 1，2097152 字节）");
  ToolOut over = Call(u, "notes_write", {{"path", "big2.md"}, {"content", big + "a"}});
  EXPECT_EQ(over.text, "正文超过 2097152 字节上限");
  EXPECT_TRUE(over.isError);
  // The limit is on the argument: appending past it is fine.
  ToolOut app = Call(u, "notes_write", {{"path", "big.md"}, {"content", "b"}, {"mode", "append"}});
  // The sum is 2097152 bytes, one line break put in because the note did not end in one, and the
  // single new byte, together 2097154.
  EXPECT_EQ(app.text, "已追加到 big.md（版本 2，2097154 字节）");
}

TEST_F(MCP, WriteRecreatesADeletedNoteAndIsPulledAsMCP) {
  int64_t u = NewUser("a@x");
  int64_t v = NewVault(u);
  Write(u, v, "n.md", "one");
  Write(u, v, "n.md", "two");
  // A delete is a version of its own. After two writes it becomes version 3, and the history of
  // the path goes on from there.
  int64_t delVersion = Put(u, v, "n.md", nullptr);
  ASSERT_EQ(delVersion, 3);
  // A deleted note does not count as existing, so the default mode create succeeds. The write
  // still has to use the delete's version as its base, and therefore becomes version 4 instead of
  // starting again at 1.
  ToolOut got = Call(u, "notes_write", {{"path", "n.md"}, {"content", "back"}});
  EXPECT_EQ(got.text, "已创建 n.md（版本 4，4 字节）");
  EXPECT_FALSE(got.isError);
  EXPECT_EQ(Read(u, v, "n.md"), "back");

  std::vector<store::Change> log;
  int64_t next = 0;
  // Reading from cursor 0 returns the full log: two writes, the delete and the new note make 4
  // changes.
  ASSERT_FALSE(st->Pull(ctx, v, 0, 100, &log, &next));
  ASSERT_EQ(log.size(), 4u);
  // Writes by the tool carry this fixed device name, so devices that pull the log receive them
  // like a change from any other device.
  EXPECT_EQ(log.back().DeviceID, "mcp");
  EXPECT_EQ(log.back().Op, "upsert");
  EXPECT_EQ(log.back().Version, 4);
  EXPECT_EQ(log.back().BaseVer, 3);
  EXPECT_EQ(log.back().ClientID.rfind("mcp-", 0), 0u);
  // The prefix "mcp-" has 4 characters and 32 more follow it.
  EXPECT_EQ(log.back().ClientID.size(), 36u);
  EXPECT_EQ(*log.back().BlobHash, auth::Sha256Hex("back"));
}

TEST_F(MCP, WriteConflictAndReadFailure) {
  int64_t u = NewUser("a@x");
  int64_t v = NewVault(u);
  Write(u, v, "n.md", "mine");
  // Another device changes the note between the read and the transaction.
  bool once = true;
  st->afterListHeads = [&] {
    if (!once) return;
    once = false;
    Write(u, v, "n.md", "theirs", "phone");
  };
  // The tool has seen version 1, but the phone has made version 2 by the time the transaction
  // starts. Even overwrite is then refused, because it may replace only the text it was based on.
  // The caller is told to try again, and the phone's text stays.
  ToolOut got = Call(u, "notes_write", {{"path", "n.md"}, {"content", "agent"}, {"mode", "overwrite"}});
  st->afterListHeads = nullptr;
  EXPECT_EQ(got.text, "写入未被接受（conflict）：。可能有别的端刚改过这篇，重试一次");
  EXPECT_TRUE(got.isError);
  EXPECT_EQ(Read(u, v, "n.md"), "theirs");

  // An append that cannot read the current text fails instead of replacing it.
  st->getBlob = [](const std::string&, std::string*) { return Err("disk I/O error"); };
  got = Call(u, "notes_write", {{"path", "n.md"}, {"content", "more"}, {"mode", "append"}});
  st->getBlob = nullptr;
  EXPECT_EQ(got.text, "读取失败：disk I/O error");
  EXPECT_TRUE(got.isError);
  EXPECT_EQ(Read(u, v, "n.md"), "theirs");
  // A blob that is simply gone counts as an empty note.
  st->getBlob = [](const std::string&, std::string*) { return store::ErrNoRows; };
  got = Call(u, "notes_write", {{"path", "n.md"}, {"content", "more"}, {"mode", "append"}});
  st->getBlob = nullptr;
  // With the old text taken as empty, no line break is added and the result is the 4 bytes of
  // "more". The version is 3: the phone's write was 2, and the two failed calls used none.
  EXPECT_EQ(got.text, "已追加到 n.md（版本 3，4 字节）");
}

TEST_F(MCP, WriteOverTheEndpoint) {
  int64_t u = NewUser("a@x");
  int64_t v = NewVault(u);
  std::string tok = NewToken(u);
  Response w = RPC(tok,
                   "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"tools/call\",\"params\":{\"Name\":\"notes_write\","
                   "\"Arguments\":{\"path\":\"Agent/x.md\",\"content\":\"hello world\\n\"}}}");
  // The members of the params are found without regard to case ("Name", "Arguments"), like those
  // of the envelope. A success carries no isError member.
  EXPECT_EQ(w.body,
            "{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{\"content\":[{\"text\":\"已创建 Agent/x.md（版本 1，12 字节）\","
            "\"type\":\"text\"}]}}\n");
  EXPECT_EQ(Read(u, v, "Agent/x.md"), "hello world\n");
  // Tool argument names are exact: "Path" is not "path".
  w = RPC(tok, "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"notes_read\",\"arguments\":{\"Path\":"
               "\"Agent/x.md\"}}}");
  // Arguments are looked up by their exact names, unlike the members around them, so the misspelt
  // one counts as missing.
  EXPECT_NE(w.body.find("缺少 path"), std::string::npos) << w.body;
}

TEST(MCPText, UnicodeHelpers) {
  using namespace mcptext;
  // Lower-casing goes character by character without looking at the neighbours: the last sigma of
  // a word becomes σ and not ς, İ becomes a plain i, and ß stays. Both query and text go through
  // the same mapping, so the forms agree.
  EXPECT_EQ(Lower("ÀÉÎ ΣΑΣ КИРИЛЛИЦА ǅ Ａ İ ß Ω K"), "àéî σασ кириллица ǆ ａ i ß ω k");
  // A stray byte becomes U+FFFD. The literals are split because a "B" or "b" directly after the
  // escape would be read as another hex digit of it.
  EXPECT_EQ(Lower("A\xff" "B"), "a\xEF\xBF\xBD" "b");
  // Trimming knows Unicode blanks such as U+3000, U+00A0 and U+2003, and leaves those between
  // words alone.
  EXPECT_EQ(Trim("\u3000\u00a0 x y \t\n\u2003"), "x y");
  EXPECT_EQ(Trim(" \u3000 "), "");
  EXPECT_EQ(mcptext::Fields(" a\u3000b\t\tc "), (std::vector<std::string>{"a", "b", "c"}));
  // An invalid byte counts as one character, so the letter, the three-byte character and the stray
  // byte make 3.
  EXPECT_EQ(CountCodePoints("a字\xff"), 3u);
  EXPECT_EQ(mcp::TrimLine("  short  "), "short");
  std::string x120(120, 'x');
  // Exactly 120 characters are shown unchanged. The ellipsis appears only when something was cut,
  // and comes on top of the 120.
  EXPECT_EQ(mcp::TrimLine(x120), x120);
  EXPECT_EQ(mcp::TrimLine(x120 + "y"), x120 + "…");
  std::string id = mcp::NewChangeID();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id.rfind("mcp-", 0), 0u);
  // Two ids made in a row must differ, since each one names a separate change.
  EXPECT_NE(id, mcp::NewChangeID());
}

}  // namespace
}  // namespace pelnik::api
