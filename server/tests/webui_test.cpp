// The status page and the serving of the embedded web interface, called
// in-process with constructed requests against a swapped-in file set.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "api/serve_content.h"
#include "api/server.h"
#include "api/webui_files.h"

namespace pelnik::api {
namespace {

const std::string kIndex = "<!doctype html><html lang=\"zh-CN\"><div id=\"root\"></div></html>\n";
const std::string kJS = "console.log('larko');\n";
const std::string kCSS = "body{color:red}\n";
// The length 16 is passed because the literal holds NUL bytes; built from the bare pointer, the
// string would stop after the first 8 bytes and lose the IHDR part.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
// 100 bytes: "0123456789" ten times.
std::string Hundred() {
  std::string s;
  for (int i = 0; i < 10; i++) s += "0123456789";
  return s;
}
// The byte at offset n is the digit n mod 10, so an expected slice can be worked out by hand:
// offsets 95 to 99 hold "56789".
const std::string kRange = Hundred();

// Builds a set with one entry per stored pair. It is a snapshot of the list: after adding to
// storage, build the set again. Callers keep storage alive next to the set for as long as it is
// served.
WebUIFileSet MakeSet(std::vector<std::pair<std::string, std::string>>* storage) {
  WebUIFileSet set;
  for (const auto& [name, data] : *storage) set.files.push_back({name, data});
  // Puts the names in ascending byte order, the same order the embedded set is checked for below.
  // Capitals come before small letters, so "assets/LOGO.PNG" sorts ahead of "assets/app-1a2b.css".
  std::sort(set.files.begin(), set.files.end(), [](const WebUIFile& a, const WebUIFile& b) { return a.name < b.name; });
  return set;
}

Request Req(std::string method, std::string path, HeaderList headers = {}) {
  Request r;
  r.method = std::move(method);
  // The target must be copied before the next line moves path away. Both fields get the same text
  // with its percent escapes intact, so decoding is left to the handler under test.
  r.target = path;
  r.path = std::move(path);
  r.headers = std::move(headers);
  return r;
}

// Gives each test a fresh server and file set. The set is installed through a process-wide
// override that points at a member, so it has to be withdrawn again before the fixture is
// destroyed.
class WebUITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Some tests pick expected bodies by position: files_[5] is the SVG, files_[8] the wasm module
    // and files_[13] the blob. Add new entries at the end, or those expectations will point at
    // other files.
    files_ = {
        {"index.html", kIndex},
        {"favicon.png", kPNG},
        {"assets/app-1a2b.js", kJS},
        {"assets/app-1a2b.css", kCSS},
        {"assets/worker.mjs", kJS},
        {"assets/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
        {"assets/data.json", "{}"},
        {"assets/app-1a2b.js.map", "{\"version\":3}"},
        {"assets/mod.wasm", std::string("\0asm\1\0\0\0", 8)},
        {"assets/font.woff2", "wOF2...."},
        {"assets/LOGO.PNG", kPNG},
        {"assets/picture", kPNG},
        {"assets/readme", "plain words\n"},
        {"assets/blob", std::string("\x01\x02\x03", 3)},
        {"assets/range.txt", kRange},
        {"html-frame.html", "<!doctype html><script>1</script>"},
    };
    set_ = MakeSet(&files_);
    SetWebUIForTesting(&set_);
  }
  // Removes the pointer to set_ before that member dies. Later tests in the same process, such as
  // the one on the embedded set, also rely on the override being gone.
  void TearDown() override { SetWebUIForTesting(nullptr); }

  // Calls the handler directly, without a router or HTTP layer in between. That is why a HEAD
  // reply still has its body here, and why a path may contain a raw NUL or a broken escape.
  Response Serve(Request r) {
    Response w;
    srv_.handleWebUI(r, w);
    return w;
  }
  Response Get(const std::string& path, HeaderList headers = {}) { return Serve(Req("GET", path, std::move(headers))); }

  // The single-page fallback: the entry page, 200, no-cache.
  void ExpectFallback(const Response& w, const std::string& what) {
    EXPECT_EQ(w.status, 200) << what;
    EXPECT_EQ(w.Get("Content-Type"), "text/html; charset=utf-8") << what;
    // This header is what tells the fallback from a direct hit: /app/ and /app/index.html return
    // the same body and type but carry no Cache-Control.
    EXPECT_EQ(w.Get("Cache-Control"), "no-cache") << what;
    EXPECT_EQ(w.body, kIndex) << what;
  }

  Server srv_;
  // Source of the names and bytes in set_. A test that changes this list must assign set_ again;
  // assigning in place keeps the installed pointer valid.
  std::vector<std::pair<std::string, std::string>> files_;
  WebUIFileSet set_;
};

TEST(StatusPage, FixedPageWithVersionHeader) {
  Server srv;
  Request r = Req("GET", "/");
  Response w;
  srv.handleStatusPage(r, w);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Get("Content-Type"), "text/html; charset=utf-8");
  // The version is checked here and again in the page text below, so both expectations have to
  // change together on a version bump.
  EXPECT_EQ(w.Get("X-Larko-Version"), "0.11.21");
  // An exact count in bytes, not characters, so any edit to the page changes it; each Chinese
  // character counts as three in UTF-8.
  EXPECT_EQ(w.body.size(), 2480u);
  // rfind with position 0 can match only at the very start, which makes it a prefix test. The same
  // idiom is used for the policies and the multipart type below.
  EXPECT_EQ(w.body.rfind("<!doctype html>", 0), 0u);
  for (const char* want : {"<title>Larko Note · 同步服务</title>", "同步服务运行中", "版本 v0.11.21 · 自托管实例",
                           "<a href=\"/app/\">打开 Web 版笔记应用 →</a>", "GET /healthz", "POST /api/v1/auth/*",
                           "/api/v1/vaults", "/api/v1/sync/*", "/api/v1/blobs/{hash}", "GET /ws", "<style>"}) {
    EXPECT_NE(w.body.find(want), std::string::npos) << want;
  }
  // Loads nothing else: no script, no external stylesheet or image.
  EXPECT_EQ(w.body.find("<script"), std::string::npos);
  EXPECT_EQ(w.body.find("<link"), std::string::npos);
  EXPECT_EQ(w.body.find("<img"), std::string::npos);
}

TEST_F(WebUITest, FilesAndFallback) {
  // One year in seconds (365 * 86400). In the table it goes with files found under assets/, while
  // the entry page and favicon.png, which lie outside that folder, get no caching header.
  const std::string kImmutable = "public, max-age=31536000, immutable";
  struct Case {
    std::string method, path;
    std::string type, cache, body;  // cache "" = no Cache-Control header
  };
  // The type follows the file that is really sent, not the requested name: assets/missing.js is
  // absent, so it yields the entry page as text/html. The folder names assets and assets/ are not
  // files either and fall back the same way. assets/picture has no extension, so its PNG signature
  // decides the type.
  const std::vector<Case> cases = {
      {"GET", "/app/", "text/html; charset=utf-8", "", kIndex},
      {"GET", "/app/index.html", "text/html; charset=utf-8", "", kIndex},
      {"GET", "/app/favicon.png", "image/png", "", kPNG},
      {"GET", "/app/assets/app-1a2b.js", "text/javascript; charset=utf-8", kImmutable, kJS},
      {"GET", "/app/assets/worker.mjs", "text/javascript; charset=utf-8", kImmutable, kJS},
      {"GET", "/app/assets/app-1a2b.css", "text/css; charset=utf-8", kImmutable, kCSS},
      {"GET", "/app/assets/logo.svg", "image/svg+xml", kImmutable, files_[5].second},
      {"GET", "/app/assets/data.json", "application/json", kImmutable, "{}"},
      {"GET", "/app/assets/app-1a2b.js.map", "application/json", kImmutable, "{\"version\":3}"},
      {"GET", "/app/assets/mod.wasm", "application/wasm", kImmutable, files_[8].second},
      {"GET", "/app/assets/font.woff2", "font/woff2", kImmutable, "wOF2...."},
      {"GET", "/app/assets/LOGO.PNG", "image/png", kImmutable, kPNG},
      // No known extension: sniffed from the first bytes.
      {"GET", "/app/assets/picture", "image/png", kImmutable, kPNG},
      {"GET", "/app/assets/readme", "text/plain; charset=utf-8", kImmutable, "plain words\n"},
      {"GET", "/app/assets/blob", "application/octet-stream", kImmutable, files_[13].second},
      // Any method, and HEAD answers as GET (the HTTP layer drops the body).
      {"POST", "/app/", "text/html; charset=utf-8", "", kIndex},
      {"DELETE", "/app/assets/app-1a2b.css", "text/css; charset=utf-8", kImmutable, kCSS},
      {"HEAD", "/app/assets/app-1a2b.js", "text/javascript; charset=utf-8", kImmutable, kJS},
      // An escaped "/" is a "/" once decoded.
      {"GET", "/app/assets%2Fapp-1a2b.js", "text/javascript; charset=utf-8", kImmutable, kJS},
      // Everything else is the entry page, marked no-cache.
      {"GET", "/app/settings", "text/html; charset=utf-8", "no-cache", kIndex},
      {"GET", "/app/vault/5/notes/a.md", "text/html; charset=utf-8", "no-cache", kIndex},
      {"GET", "/app/assets/missing.js", "text/html; charset=utf-8", "no-cache", kIndex},
      {"GET", "/app/assets", "text/html; charset=utf-8", "no-cache", kIndex},
      {"GET", "/app/assets/", "text/html; charset=utf-8", "no-cache", kIndex},
      {"PUT", "/app/anything", "text/html; charset=utf-8", "no-cache", kIndex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Response w = Serve(Req(c.method, c.path));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.Get("Content-Type"), c.type);
    // Get gives "" for a header that is not set, so the one comparison covers both the rows with a
    // value and the rows that expect none.
    EXPECT_EQ(w.Get("Cache-Control"), c.cache);
    EXPECT_EQ(w.body, c.body);
    // No validators: nothing to revalidate against.
    EXPECT_EQ(w.Get("ETag"), "");
    EXPECT_EQ(w.Get("Last-Modified"), "");
  }
}

// Checks which of two policies a reply carries. The choice depends on the file that is served:
// /app/html-frame.html/x names nothing in the set, falls back to the entry page and so gets the
// interface policy, while /app/html-frame.html itself gets the sandboxed one.
TEST_F(WebUITest, ContentPolicies) {
  // The interface: no inline or injected script can run.
  for (const char* path : {"/app/", "/app/index.html", "/app/settings", "/app/assets/app-1a2b.js", "/app/html-frame.html/x"}) {
    Response w = Serve(Req("GET", path));
    std::string csp = w.Get("Content-Security-Policy");
    // The start is compared as one string, so the order of these first directives is fixed; the
    // ones in the loop below may stand anywhere in the header.
    EXPECT_EQ(csp.rfind("default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; ", 0), 0u) << path << ": " << csp;
    for (const char* want : {"object-src 'none'", "base-uri 'none'", "form-action 'none'", "img-src 'self' blob: data:",
                             "connect-src 'self' http: https:", "worker-src 'self' blob:"})
      EXPECT_NE(csp.find(want), std::string::npos) << path << ": " << want;
  }
  // The page of running HTML notes: its own policy, sandboxed without same-origin rights.
  Response w = Serve(Req("GET", "/app/html-frame.html"));
  EXPECT_EQ(w.status, 200);
  std::string csp = w.Get("Content-Security-Policy");
  EXPECT_EQ(csp.rfind("sandbox allow-scripts allow-forms allow-modals allow-downloads;", 0), 0u) << csp;
  // Without this token the browser gives the framed page an opaque origin, so scripts in a note
  // cannot reach the storage or DOM of the interface. Inline scripts are allowed in the next check
  // because the sandbox already confines them.
  EXPECT_EQ(csp.find("allow-same-origin"), std::string::npos);
  EXPECT_NE(csp.find("'unsafe-inline'"), std::string::npos);
}

TEST_F(WebUITest, ConditionalRequestsGetTheFullReply) {
  for (const auto& h : HeaderList{{"If-None-Match", "*"},
                                  {"If-None-Match", "\"abc\""},
                                  {"If-Modified-Since", "Mon, 01 Jan 2024 00:00:00 GMT"},
                                  {"If-Match", "\"abc\""}}) {
    SCOPED_TRACE(h.first + ": " + h.second);
    // A server that evaluated these headers could answer 304 to If-None-Match "*", or 412 to an
    // If-Match that does not match. Replies here carry no ETag or Last-Modified, so the conditions
    // are ignored and the full body is sent.
    Response w = Get("/app/assets/app-1a2b.js", {h});
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, kJS);
  }
}

// Dot segments are refused rather than resolved. If /app/assets/../index.html were resolved to
// index.html, the body would be the same but no-cache would be missing, and the check would fail.
// Decoding happens once: %252e%252e becomes the literal text %2e%2e, which is a plain name that
// matches no file. One path is built with an explicit length of 16 to keep its trailing NUL.
TEST_F(WebUITest, TraversalNeverLeavesTheSet) {
  // Each of these either is not a plain relative name or names nothing in
  // the set; all get the entry page with no-cache (never a file reply).
  const std::vector<std::string> paths = {
      "/app/../index.html",
      "/app/assets/../index.html",
      "/app/assets/../../etc/passwd",
      "/app/%2e%2e/index.html",
      "/app/%2E%2E%2Findex.html",
      "/app/assets/..%2fapp-1a2b.js",
      "/app/assets/%2e%2e/%2e%2e/secret",
      "/app/%252e%252e/index.html",
      "/app/./index.html",
      "/app/assets/./app-1a2b.js",
      "/app//index.html",
      "/app/assets//app-1a2b.js",
      "/app//etc/passwd",
      "/app/%2Fetc%2Fpasswd",
      "/app/index.html/",
      "/app/index.html%00",
      "/app/assets/app-1a2b.js%00.png",
      std::string("/app/index.html\0", 16),
      "/app/%zz",
      "/app/index.html%",
      "/app/assets\\app-1a2b.js",
      "/app/..",
      "/app/.",
      "/app/...",
  };
  for (const std::string& p : paths) ExpectFallback(Get(p), "path " + p);
}

// Runs single and combined ranges over the 100-byte file, whose valid offsets are 0 to 99. Three
// outcomes are kept apart: a usable part gives 206, a well-formed range outside the file gives 416
// with the size in Content-Range, and a malformed one gives 416 without that header.
TEST_F(WebUITest, ByteRanges) {
  struct Case {
    std::string range;
    int status;
    std::string contentRange;  // "" = absent
    std::string body;
  };
  const std::string all = kRange;
  // An end past the file is cut to the last byte, so 95-200 becomes 95-99, and a suffix longer
  // than the file, -500, means all of it. A start of 100 is already one past the end, and -0 asks
  // for no bytes, so neither overlaps. The 20-digit start does not fit in 64 bits and counts as
  // malformed. 0-99,0-99 adds up to 200 bytes, more than the 100 in the file, so the whole file is
  // sent with 200.
  const std::vector<Case> cases = {
      {"bytes=0-9", 206, "bytes 0-9/100", all.substr(0, 10)},
      {"bytes=90-", 206, "bytes 90-99/100", all.substr(90)},
      {"bytes=-5", 206, "bytes 95-99/100", all.substr(95)},
      {"bytes=-500", 206, "bytes 0-99/100", all},
      {"bytes=95-200", 206, "bytes 95-99/100", all.substr(95)},
      {"bytes= 3-4 ", 206, "bytes 3-4/100", all.substr(3, 2)},
      {"bytes=100-,10-11", 206, "bytes 10-11/100", all.substr(10, 2)},  // the part past the end is dropped
      // Unsatisfiable: nothing overlaps the file.
      {"bytes=100-", 416, "bytes */100", "invalid range: failed to overlap\n"},
      {"bytes=100-200,300-", 416, "bytes */100", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */100", "invalid range: failed to overlap\n"},
      // Malformed.
      {"bytes=5-2", 416, "", "invalid range\n"},
      {"bytes=abc", 416, "", "invalid range\n"},
      {"bytes=-", 416, "", "invalid range\n"},
      {"bytes=+1-2", 416, "", "invalid range\n"},
      {"bytes=99999999999999999999-", 416, "", "invalid range\n"},
      {"items=0-1", 416, "", "invalid range\n"},
      // Overlapping ranges adding up to more than the file: the whole file.
      {"bytes=0-99,0-99", 200, "", all},
      {"bytes=", 200, "", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("Range: " + c.range);
    Response w = Get("/app/assets/range.txt", {{"Range", c.range}});
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.Get("Content-Range"), c.contentRange);
    EXPECT_EQ(w.body, c.body);
    // The error text and range.txt share a content type, so the missing Cache-Control is what
    // shows that the asset's headers were dropped. If it stayed, a cache could keep the error for
    // a year.
    if (c.status == 416) {
      // An error is not the immutable asset.
      EXPECT_EQ(w.Get("Cache-Control"), "");
      EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");
    } else {
      // Expected on the 200 replies as well as on 206, so a client learns that ranges work even
      // when it receives the whole file.
      EXPECT_EQ(w.Get("Accept-Ranges"), "bytes");
      EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.Get("Cache-Control"), "public, max-age=31536000, immutable");
    }
  }
}

TEST_F(WebUITest, RangeIgnoredWithIfRangeAndOnTheFallback) {
  // If-Range asks for the part only if the validator still matches. The file has no ETag that "v1"
  // could match, so the Range header is dropped and all 100 bytes come back.
  Response w = Get("/app/assets/range.txt", {{"Range", "bytes=0-9"}, {"If-Range", "\"v1\""}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kRange);
  // The entry-page fallback is a plain reply.
  ExpectFallback(Get("/app/settings", {{"Range", "bytes=0-3"}}), "fallback with Range");
  // HEAD with a range: same status and headers as GET.
  Response h = Serve(Req("HEAD", "/app/assets/range.txt", {{"Range", "bytes=10-19"}}));
  EXPECT_EQ(h.status, 206);
  EXPECT_EQ(h.Get("Content-Range"), "bytes 10-19/100");
}

TEST_F(WebUITest, SeveralRangesAsMultipart) {
  Response w = Get("/app/assets/range.txt", {{"Range", "bytes=0-1, 95-"}});
  // Fatal, unlike most checks here, because the rest of the test takes the boundary from the
  // Content-Type header, which only a multipart reply has.
  ASSERT_EQ(w.status, 206);
  const std::string ct = w.Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  // Must stop the test on failure: substr below throws if the header is shorter than the prefix.
  ASSERT_EQ(ct.rfind(prefix, 0), 0u) << ct;
  const std::string b = ct.substr(prefix.size());
  // The boundary is read from the reply, not fixed by the test; only its form is checked, 60
  // lowercase hex digits over the whole string.
  EXPECT_TRUE(std::regex_match(b, std::regex("[0-9a-f]{60}"))) << b;
  // The first delimiter has no line break before it, each later one starts with CRLF, and the last
  // ends in an extra "--". The parts are offsets 0-1, "01", and 95-99, "56789", each with its own
  // range and the type of the file.
  const std::string want = "--" + b +
                           "\r\nContent-Range: bytes 0-1/100\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
                           "\r\n--" + b +
                           "\r\nContent-Range: bytes 95-99/100\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56789"
                           "\r\n--" + b + "--\r\n";
  EXPECT_EQ(w.body, want);
  // With several parts no single range describes the reply, so Content-Range appears inside the
  // parts and not among the reply headers.
  EXPECT_EQ(w.Get("Content-Range"), "");
}

TEST_F(WebUITest, EmptyFileRanges) {
  files_.push_back({"assets/empty.txt", ""});
  // Needed because the set built in SetUp does not contain the file just added. The installed
  // pointer still refers to set_, so no new call to SetWebUIForTesting is made.
  set_ = MakeSet(&files_);
  Response w = Get("/app/assets/empty.txt", {{"Range", "bytes=0-"}});
  EXPECT_EQ(w.status, 416);
  EXPECT_EQ(w.Get("Content-Range"), "bytes */0");
  Response full = Get("/app/assets/empty.txt");
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.body, "");
  EXPECT_EQ(full.Get("Content-Type"), "text/plain; charset=utf-8");
}

// The final newline is checked on its own because the parser skips trailing whitespace and would
// not notice its absence. Malformed JSON makes parse throw, which fails the calling test.
nlohmann::json BodyJSON(const Response& w) {
  EXPECT_FALSE(w.body.empty());
  EXPECT_EQ(w.body.back(), '\n');
  return nlohmann::json::parse(w.body);
}

TEST(WebUIMissing, NoEntryPage) {
  // There are files but no index.html, so the fallback has nothing to send. Paths that would end
  // at the entry page, including the absent assets/b.js, must give the 404 JSON, while assets/a.js
  // is still found.
  std::vector<std::pair<std::string, std::string>> files = {{"assets/a.js", kJS}};
  WebUIFileSet set = MakeSet(&files);
  SetWebUIForTesting(&set);
  Server srv;
  for (const char* path : {"/app/", "/app/index.html", "/app/settings", "/app/assets/b.js"}) {
    SCOPED_TRACE(path);
    Request r = Req("GET", path);
    Response w;
    srv.handleWebUI(r, w);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.body,
              "{\"code\":\"webui_missing\",\"message\":\"Web UI 资源未构建（先执行前端构建再编译服务端）\"}\n");
  }
  // A file that exists is still served.
  Request r = Req("GET", "/app/assets/a.js");
  Response w;
  srv.handleWebUI(r, w);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kJS);
  // The set is a local variable, so the override must be cleared before the test returns. Only
  // EXPECT checks are used above; a failing ASSERT would return early and leave a dangling pointer
  // for later tests.
  SetWebUIForTesting(nullptr);
}

TEST(WebUIMissing, NoWebUIFolder) {
  WebUIFileSet set;
  // Models a set that could not be opened at all, as opposed to one that merely lacks the entry
  // page: the reply is 500 instead of 404, and rootError is passed on word for word as the
  // message.
  set.hasRoot = false;
  set.rootError = "open webui: file does not exist";
  SetWebUIForTesting(&set);
  Server srv;
  Request r = Req("GET", "/app/");
  Response w;
  srv.handleWebUI(r, w);
  EXPECT_EQ(w.status, 500);
  nlohmann::json j = BodyJSON(w);
  EXPECT_EQ(j["code"], "webui_error");
  EXPECT_EQ(j["message"], "open webui: file does not exist");
  // Searches the raw text because the parsed object sorts its keys and would hide the order sent.
  // Offset 1 is right after the opening brace.
  EXPECT_EQ(w.body.find("\"code\""), 1u);  // members in key order
  SetWebUIForTesting(nullptr);
}

// What the build embedded: either the interface (whose entry page must only
// reference files that are in the set, under /app/) or the placeholder page.
TEST(EmbeddedWebUI, ConsistentSet) {
  const WebUIFileSet& set = EmbeddedWebUI();
  ASSERT_TRUE(set.hasRoot);
  const WebUIFile* index = set.Find("index.html");
  ASSERT_NE(index, nullptr);
  // Strictly less also rules out duplicate names. The loop starts at 1, so the single-file
  // placeholder set passes without a comparison.
  for (size_t i = 1; i < set.files.size(); i++) EXPECT_LT(set.files[i - 1].name, set.files[i].name);

  Server srv;
  // The set differs by build, so the test takes one of two routes. Without a built interface there
  // is exactly one file, and even a path under assets/ must fall back to it.
  if (!WebUIBuildEmbedded()) {
    ASSERT_EQ(set.files.size(), 1u);
    EXPECT_EQ(index->data.size(), 281u);
    EXPECT_NE(index->data.find("lang=\"zh-CN\""), std::string::npos);
    EXPECT_NE(index->data.find("<title>Larko Note</title>"), std::string::npos);
    EXPECT_NE(index->data.find("desktop/dist"), std::string::npos);
    for (const char* path : {"/app/", "/app/settings", "/app/assets/x.js"}) {
      Request r = Req("GET", path);
      Response w;
      srv.handleWebUI(r, w);
      EXPECT_EQ(w.status, 200) << path;
      EXPECT_EQ(w.body, index->data) << path;
    }
    return;
  }
  // A copy that has to outlive the loop, since the regex iterators keep positions inside it.
  std::string html(index->data);
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(html.find("<html lang=\"zh-CN\">"), std::string::npos);
  // The group for src or href does not capture, so capture 1 is the name within the set:
  // src="/app/assets/x.js" gives assets/x.js.
  std::regex ref("(?:src|href)=\"/app/([^\"]+)\"");
  int refs = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    refs++;
    EXPECT_NE(set.Find(name), nullptr) << "index.html references " << name;
    Request r = Req("GET", "/app/" + name);
    Response w;
    srv.handleWebUI(r, w);
    EXPECT_EQ(w.status, 200) << name;
    EXPECT_EQ(w.body, std::string(set.Find(name)->data)) << name;
    // Shows that the file itself was served. The fallback would also answer 200, but with
    // no-cache.
    EXPECT_NE(w.Get("Cache-Control"), "no-cache") << name;
  }
  // Keeps the loop from passing unnoticed when the pattern matches nothing.
  EXPECT_GE(refs, 2);  // at least the script and the stylesheet
}

// Only the last extension counts, so a.js.map is JSON and not JavaScript, and case is ignored. The
// dot in dir.v1/file belongs to the folder, so that name has no extension. An empty result means
// the type is unknown, the case in which the served files above are typed by their content.
TEST(ContentTypes, ByExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.js", "text/javascript; charset=utf-8"},   {"a.MJS", "text/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},         {"index.html", "text/html; charset=utf-8"},
      {"i.svg", "image/svg+xml"},                   {"d.json", "application/json"},
      {"m.wasm", "application/wasm"},               {"f.woff2", "font/woff2"},
      {"a.js.map", "application/json"},             {"p.PNG", "image/png"},
      {"dir.v1/file", ""},                          {"noext", ""},
      {"a.unknownext", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(TypeByExtension(name), want) << name;
}

// HTML tags are recognised in any case and after leading whitespace. Bytes above 0x7F still count
// as text, as the Chinese sample shows, but a NUL in the middle turns the data into
// application/octet-stream. Samples holding NULs are built with an explicit length, otherwise
// "text\0binary" would be cut to "text" and be detected as plain text.
TEST(ContentTypes, Sniffing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "text/plain; charset=utf-8"},
      {"  \n<HTML><body>", "text/html; charset=utf-8"},
      {"<!DOCTYPE html>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<pre>x", "text/plain; charset=utf-8"},  // not a tag that marks HTML
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"GIF89a....", "image/gif"},
      {std::string("\xFF\xD8\xFF\xE0", 4), "image/jpeg"},
      {kPNG, "image/png"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("\0asm\1\0\0\0", 8), "application/wasm"},
      {"wOF2abcd", "font/woff2"},
      {"PK\x03\x04rest", "application/zip"},
      {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"just text, 中文也行\n", "text/plain; charset=utf-8"},
      {std::string("text\0binary", 11), "application/octet-stream"},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(DetectContentType(data), want) << data;
}

}  // namespace
}  // namespace pelnik::api
