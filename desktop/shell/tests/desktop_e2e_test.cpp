// The real desktop program under Xvfb: the embedded interface loads, the
// bridge answers, frames are refused, a folder vault works both ways.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "netns_support.h"

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Gives an empty string when the file cannot be opened. Callers lean on that: a process that ended
// while /proc was scanned, or a log that was not created, reads as empty instead of stopping the
// test.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One test's private folder tree. Home, data, cache and vault of the program lie under one root,
// so tests share no profile, and two runs with the same Env see the same stored website data. The
// xdg folder is only named here, not created.
struct Env {
  std::string root, home, xdg, vault;
  std::string extra_env;  // more NAME=value words for the program's environment
  Env() {
    char tmpl[] = "/tmp/larko-e2e-XXXXXX";
    // mkdtemp writes the chosen letters over the X's, so the template must be a writable array and
    // not a string literal.
    root = mkdtemp(tmpl);
    home = root + "/home";
    xdg = root + "/xdg";
    vault = root + "/vault";
    fs::create_directories(home);
    fs::create_directories(vault);
  }
  // The error code form does not throw when something cannot be removed; an exception leaving a
  // destructor would end the whole test program.
  ~Env() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// What one run left behind. The status stays -1 when the program could not be started or a signal
// ended the command. The result is null when no result was printed, as after a script that closes
// its own window, and a discarded value when the printed text is not JSON; both fail is_object().
struct DesktopRun {
  int status = -1;
  std::string out;
  json result;
};

// Runs the program with `script` (support helpers first) under xvfb-run;
// `during` runs beside it (it may wait for marker files the page writes).
DesktopRun run_desktop(const Env& env, const std::string& script, std::function<void()> during = nullptr,
                bool with_display = true, const std::string& wrapper = "") {
  std::string path = env.root + "/script.js";
  // The order matters: VAULT first, then the helpers, then the test's script, which uses both. The
  // path goes through JSON so that quotes or backslashes in it stay inside the JavaScript string.
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before the program starts.
  std::ofstream(path) << "const VAULT = " << json(env.vault).dump() << ";\n"
                      << slurp(std::string(LARKO_SOURCE_DIR) + "/desktop/shell/tests/e2e/support.js") << script;
  // Home, data and cache folder all point into the test's root, which keeps the user's own profile
  // out of the run. The extra words are pasted in without quotes: several NAME=value pairs
  // separated by spaces work, a value holding a space would be split.
  std::string cmd = "cd " + env.root + " && env HOME=" + env.home + " XDG_DATA_HOME=" + env.xdg +
                    " XDG_CACHE_HOME=" + env.root + "/cache LARKO_E2E_SCRIPT=" + path + " " + env.extra_env + " ";
  // xvfb-run -a picks the first free display from -n on; suites that start
  // at the same moment would race for the same one, so each starts apart.
  if (with_display)
    cmd += "timeout 300 xvfb-run -a -n " + std::to_string(200 + getpid() % 700) + " -s '-screen 0 1280x1024x24' ";
  else cmd += "env -u DISPLAY -u WAYLAND_DISPLAY timeout 300 ";
  // The wrapper gets the program's path as its $1 and has to start it itself. It runs inside the
  // virtual display, so the xdotool calls in it reach the same window.
  if (!wrapper.empty()) cmd += "sh " + wrapper + " ";
  // Error output goes to a file of its own. The pipe then carries standard output alone, where the
  // result is searched for, and tests can read the error text after the run.
  cmd += std::string(LARKO_DESKTOP_BIN) + " 2>" + env.root + "/stderr.txt";
  FILE* p = popen(cmd.c_str(), "r");
  DesktopRun r;
  if (!p) return r;
  std::thread side;
  // Started only once popen has succeeded: returning above with a running, unjoined thread would
  // end the test program.
  if (during) side = std::thread(during);
  char buf[4096];
  while (fgets(buf, sizeof buf, p)) r.out += buf;
  // Returns when the command has ended. The side thread is joined after it and before this
  // function returns, because it usually works on locals of the test by reference; its waits
  // therefore need a limit of their own, or a page that failed early would leave the test hanging
  // here.
  int st = pclose(p);
  if (side.joinable()) side.join();
  // A run cut off by the 300 second limit shows the status 124 that timeout gives, not -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  auto at = r.out.find("E2E-RESULT ");
  // The marker with its space is 11 characters, hence the offsets. For "E2E-RESULT true" at
  // position 0 the text begins at 11. Without a closing newline end is npos, the length becomes
  // huge and substr takes the rest. Parsing has exceptions turned off, so a broken text reaches
  // the test as a value that fails its checks.
  if (at != std::string::npos) {
    auto end = r.out.find('\n', at);
    r.result = json::parse(r.out.substr(at + 11, end - at - 11), nullptr, false);
  }
  if (r.result.is_null()) std::fprintf(stderr, "output:\n%s\nstderr:\n%s\n", r.out.c_str(), slurp(env.root + "/stderr.txt").c_str());
  return r;
}

// A first start that records the folder as the interface keeps it (vault
// -7, active, welcome seen); website data persists for the next start.
::testing::AssertionResult seed_folder_vault(const Env& env) {
  // Must run before a script that expects the vault in the tree, and with the same Env, since the
  // entries live in the website data below its folders. The vault's id appears as the map key, as
  // the id field and as the active vault, and the three must agree. The script answers true only
  // after every entry was stored.
  DesktopRun first = run_desktop(env, R"JS(
    localStorage.setItem("pelnik.desktop.state.v1", JSON.stringify({ vaults: { "-7": { id: -7, name: "磁盘库", localPath: VAULT } } }));
    localStorage.setItem("pelnik.activeVault", "-7");
    localStorage.setItem("pelnik.welcomed", "1");
    return true;
  )JS");
  if (first.result == true) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << first.out;
}

// Looks ten times a second, so 60 seconds are 600 looks. It sees that a file exists, not that its
// content is complete, which is why markers waited for here count by their presence alone.
bool wait_file(const std::string& p, int seconds) {
  for (int i = 0; i < seconds * 10; i++) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Looks at the folder's top level only: a copy inside .trash or another subfolder does not count.
// Files without the .md ending are passed over too, which keeps marker files out of the result.
// The names come in directory order, so a caller expecting several would have to sort them.
std::vector<std::string> notes_holding(const std::string& dir, const std::string& text) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().extension() != ".md") continue;
    if (slurp(e.path().string()).find(text) != std::string::npos) names.push_back(e.path().filename().string());
  }
  return names;
}


// The real pelnik-server on a free loopback port with a data folder of its
// own (SQLite, an admin account, cheap password hashes); stopped with the test.
struct SyncServer {
  std::string url, data, log;
  // Stays -1 until a server has answered its health request. Tests assert on it before they go on,
  // and the destructor acts only on a positive value.
  pid_t pid = -1;
  // This pair is given to the server as its admin account, typed into the login form and used by
  // note(), so all three work on the same account.
  static constexpr const char* kEmail = "close-push@example.com";
  static constexpr const char* kPassword = "close-push-password-1";
  explicit SyncServer(const std::string& root) {
    data = root + "/server";
    log = root + "/server.log";
    fs::create_directories(data);
    // Up to three tries with a new port each. The port is free only at the moment it is asked for;
    // another program may take it before the server binds it, and then the server ends early and
    // the next try begins.
    for (int attempt = 0; attempt < 3 && pid < 0; attempt++) {
      const uint16_t port = larko_test::free_port();
      url = "http://127.0.0.1:" + std::to_string(port);
      pid_t child = fork();
      if (child == 0) {
        // Opened for appending, so a later try keeps the output of the earlier one, and a failed
        // assertion can print the whole history.
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) { dup2(fd, 1); dup2(fd, 2); }
        // Set in the child after the fork, so the test's own environment, and with it the desktop
        // program started later, does not carry these values.
        setenv("PELNIK_DB", "sqlite", 1);
        setenv("PELNIK_DATA_DIR", data.c_str(), 1);
        setenv("PELNIK_LISTEN", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
        setenv("PELNIK_DISCOVERY", "false", 1);
        setenv("PELNIK_PASSWORD_HASH_MEMORY_KIB", "256", 1);
        setenv("PELNIK_ADMIN_EMAIL", kEmail, 1);
        setenv("PELNIK_ADMIN_PASSWORD", kPassword, 1);
        execl(PELNIK_SERVER_BIN, PELNIK_SERVER_BIN, static_cast<char*>(nullptr));
        // Reached only when the program could not be started. _exit leaves without running the
        // test's cleanup or flushing output buffers copied by the fork; the parent sees the child
        // end and goes on to the next try.
        _exit(127);
      }
      // Ready when /healthz answers; gone early means the port was taken meanwhile.
      for (int i = 0; i < 1200; i++) {
        int st = 0;
        // With WNOHANG this returns at once, and gives the child's id when the child has ended,
        // which also clears it from the process table. Setting child to -1 records that. The check
        // for a positive id after the loop matters, because kill with -1 would signal every
        // process the user may signal.
        if (waitpid(child, &st, WNOHANG) == child) { child = -1; break; }
        if (http("GET", "/healthz", "", "").first == 200) { pid = child; break; }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // The server still runs but gave no answer in 1200 looks of at least a tenth of a second
      // each, two minutes or more. It is ended and collected before another one is started on the
      // same data folder.
      if (pid < 0 && child > 0) { kill(child, SIGKILL); waitpid(child, nullptr, 0); }
    }
  }
  ~SyncServer() {
    // Waits until the server has really ended. In the tests the server is declared after the Env,
    // so it is destroyed first and no longer writes when the folder holding its data is removed.
    if (pid > 0) { kill(pid, SIGTERM); waitpid(pid, nullptr, 0); }
  }
  // Status and body of one request (curl on loopback).
  std::pair<int, std::string> http(const std::string& method, const std::string& path, const std::string& token,
                                   const std::string& body) const {
    // curl adds a newline and the status after the body, and the last newline is where the two are
    // split. A body "a\n" arrives as "a\n", "\n", "200" in a row and comes back as 200 with its
    // own newline kept. When nothing answers, curl prints 000, so the status is 0 and a caller
    // comparing with 200 simply sees no success.
    std::string cmd = "curl -s --max-time 60 -o - -w '\\n%{http_code}' -X " + method;
    if (!token.empty()) cmd += " -H 'Authorization: Bearer " + token + "'";
    if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary @-";
    cmd += " '" + url + path + "'";
    std::string out;
    if (body.empty()) {
      FILE* p = popen((cmd + " </dev/null").c_str(), "r");
      if (!p) return {0, ""};
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    } else {
      // The body is passed through a file, so quotes in it never meet the shell. The file has one
      // fixed name in the test's root and is rewritten by each request with a body, so two such
      // requests must not run at the same time.
      std::string in = data + "/../request.json";
      std::ofstream(in) << body;
      FILE* p = popen((cmd + " <'" + in + "'").c_str(), "r");
      if (!p) return {0, ""};
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return {0, out};
    return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
  }
  // The server's current text of `path` in the account's only vault, or nullopt.
  std::optional<std::string> note(const std::string& path) const {
    // Signs in anew on each call, so a token that has run out between two steps of a long test
    // cannot matter.
    auto login = http("POST", "/api/v1/auth/login", "", json{{"email", kEmail}, {"password", kPassword}}.dump());
    json lj = json::parse(login.second, nullptr, false);
    if (login.first != 200 || !lj.contains("access_token")) return std::nullopt;
    const std::string token = lj["access_token"];
    json vaults = json::parse(http("GET", "/api/v1/vaults", token, "").second, nullptr, false);
    // With more than one vault it would be unclear which of them the answer speaks of, so any
    // other count gives no text.
    if (!vaults.contains("vaults") || vaults["vaults"].size() != 1) return std::nullopt;
    const std::string id = std::to_string(vaults["vaults"][0]["id"].get<int64_t>());
    json changes = json::parse(http("GET", "/api/v1/sync/changes?vault_id=" + id + "&cursor=0&limit=500", token, "").second,
                               nullptr, false);
    if (!changes.contains("changes")) return std::nullopt;
    std::string hash;
    // Goes through the whole list and keeps the last entry for the path, taking the order as
    // oldest to newest. An upsert with h1 followed by one with h2 gives h2; an upsert followed by
    // any other operation clears the hash, so a removed note and one that was never there both end
    // as nullopt.
    for (const auto& c : changes["changes"])
      if (c.value("path", "") == path) hash = c.value("op", "") == "upsert" ? c.value("blob_hash", "") : "";
    if (hash.empty()) return std::nullopt;
    auto blob = http("GET", "/api/v1/blobs/" + hash, token, "");
    if (blob.first != 200) return std::nullopt;
    return blob.second;
  }
};

// The page's steps to sign in to `server` through the login form and wait
// for the first sync of the folder vault (script text).
std::string sign_in_script(const SyncServer& server) {
  // Meant to stand in front of a test's own script, which can go on using syncItem and synced.
  // Values are set through the prototype's setter and followed by an input event, so a page that
  // puts its own value property on the element still notices them. The server field is opened
  // first if it is hidden. Both "已同步" and "同步失败" end the last wait, so the caller has to look at
  // which one it got.
  return R"JS(
    const setField = (label, value) => {
      const el = document.querySelector('input[aria-label="' + label + '"]');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, value);
      el.dispatchEvent(new Event("input", { bubbles: true }));
    };
    const syncItem = () => document.querySelector(".st-sync");
    (await waitFor("local mode", () => syncItem() && syncItem().textContent.includes("本地模式") && syncItem(), 120000)).click();
    await waitFor("the login form", () => document.querySelector('input[aria-label="账号"]'));
    if (!document.querySelector('input[aria-label="服务器地址"]')) {
      const more = Array.from(document.querySelectorAll("button")).find((b) => b.textContent.includes("用自己的服务器"));
      if (more) more.click();
    }
    await waitFor("the server field", () => document.querySelector('input[aria-label="服务器地址"]'));
    setField("服务器地址", )JS" + json(server.url).dump() + R"JS();
    setField("账号", )JS" + json(SyncServer::kEmail).dump() + R"JS();
    setField("密码", )JS" + json(SyncServer::kPassword).dump() + R"JS();
    await sleep(100);
    document.querySelector("form.login-card button[type=submit]").click();
    await waitFor("the login to finish", () => !document.querySelector("form.login-card"), 120000);
    const synced = await waitFor("the first sync", () => { const el = syncItem(); return el && !el.className.includes("busy") && ["已同步", "同步失败"].find((t) => el.textContent.includes(t)); }, 180000);
  )JS";
}
}  // namespace

TEST(DesktopE2E, NoDisplayExits101) {
  Env env;
  // Here the command removes both display variables, so a display of the machine that runs the
  // tests cannot be used by accident.
  DesktopRun r = run_desktop(env, "return 1;", nullptr, false);
  EXPECT_EQ(r.status, 101);
}

TEST(DesktopE2E, InterfaceLoadsAndBridgeAnswers) {
  Env env;
  // The page gathers its answers in one object and the checks follow below, so one wrong answer
  // does not hide the others. call turns a refusal into an object with ok and error, where
  // shell.invoke throws. The frame is sandboxed without allow-same-origin and tries a write with
  // an invented token if it finds the message handler; it reports by postMessage, since its parent
  // cannot look into it.
  DesktopRun r = run_desktop(env, R"JS(
    const out = {};
    await waitFor("the interface", () => document.querySelector("[data-app-root]"));
    out.title = document.title;
    out.os = shell.os;
    out.unknown = await call("no_such_command", {});
    out.unknownPlugin = await call("frobnicate", {}, "fs");
    out.status = await call("export_pdf_supported");
    out.badArgs = await call("allow_vault_path", { path: 5 });
    out.bytes = await call("allow_vault_path", new Uint8Array([1, 2, 3]));
    out.allow = await call("allow_vault_path", { path: VAULT });
    out.write = await call("write_text_file", { path: VAULT + "/from-page.md", contents: "页面写的" }, "fs");
    out.read = await call("read_text_file", { path: VAULT + "/from-page.md" }, "fs");
    out.outside = await call("read_text_file", { path: "/etc/hostname" }, "fs");
    out.frame = await new Promise((resolve) => {
      window.addEventListener("message", (e) => { if (e.data && e.data.probe) resolve(e.data); });
      const f = document.createElement("iframe");
      f.setAttribute("sandbox", "allow-scripts");
      f.srcdoc = "<script>" +
        "const report = (r) => parent.postMessage(Object.assign({ probe: true }, r), '*');" +
        "const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.larko;" +
        "if (!h) report({ reached: false, shell: typeof window.__LARKO_SHELL__ });" +
        "else h.postMessage(JSON.stringify({ plugin: 'fs', cmd: 'write_text_file', args: { path: " + JSON.stringify(VAULT + "/pwned.md") + ", contents: 'x' }, token: 'guess' }))" +
        ".then((v) => report({ reached: true, ok: true, v: String(v) }), (e) => report({ reached: true, ok: false, e: String(e) }));" +
        "<\/script>";
      document.body.appendChild(f);
      // Only a false pass can come of this window: the frame must NOT reach the bridge.
      setTimeout(() => resolve({ timeout: true }), 5000);
    });
    // A watch event naming a file with quotes, a script tag, a backslash and
    // U+2028 arrives as data, unchanged.
    const odd = "q\"'<script>x<\\script>\\\u2028.md";
    const w = await shell.invoke("watch", { paths: [VAULT], recursive: true, delayMs: 100 }, "fs");
    const seen = new Promise((resolve) => {
      shell.listen("fs-watch:" + w.rid, (p) => { if (p.paths.some((x) => x.endsWith(odd))) resolve(p.paths); });
      setTimeout(() => resolve(null), 60000);
    });
    await shell.invoke("write_text_file", { path: VAULT + "/" + odd, contents: "x" }, "fs");
    out.oddEvent = (await seen) !== null;
    out.oddName = odd;
    out.closeWatch = await call("close", { rid: w.rid }, "resources");
    out.launcher = await call("set_todo_live", { live: true }, "pelnik-launcher");
    out.launcherBad = await call("set_todo_live", { live: 1 }, "pelnik-launcher");
    out.listener = await call("register_listener", { event: "todo" }, "pelnik-launcher");
    out.saf = await call("read_text", { tree: "content://x", path: "a.md" }, "pelnik-saf");
    out.lone = await call("read_text", { tree: "content://\ud800", path: "a.md" }, "pelnik-saf");
    out.opfs = await navigator.storage.getDirectory().then(() => true, (e) => String(e));
    return out;
  )JS");
  // Has to stop the test here: the checks below index the result by key, which works on an object
  // only.
  ASSERT_TRUE(r.result.is_object()) << r.out;
  const json& o = r.result;
  EXPECT_EQ(o["title"], "Larko Note");
  EXPECT_EQ(o["os"], "linux");
  // An unknown command and an unknown command of a plugin are refused with different texts; the
  // second one names plugin and command as "fs.frobnicate".
  EXPECT_EQ(o["unknown"], json({{"ok", false}, {"error", "Command no_such_command not found"}}));
  EXPECT_EQ(o["unknownPlugin"]["error"], "fs.frobnicate not allowed");
  EXPECT_EQ(o["badArgs"]["error"], "invalid args `path` for command `allow_vault_path`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(o["bytes"]["error"],
            "invalid args `path` for command `allow_vault_path`: command allow_vault_path expected a value for key path but "
            "the IPC call used a bytes payload");
  EXPECT_EQ(o["allow"], json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(o["write"]["ok"], true);
  EXPECT_EQ(o["read"]["value"], "页面写的");
  // Read from disk as well: a mistake in the encoding made on the way in and undone on the way out
  // would not show in the page's own read.
  EXPECT_EQ(slurp(env.vault + "/from-page.md"), "页面写的");
  EXPECT_EQ(o["outside"]["error"], "forbidden path: /etc/hostname");
  // Several answers are right here: no handler in the frame, a refused call or no report within
  // five seconds. None of them has ok set to true, so that is what is excluded, and the absent
  // file below shows that nothing was written whatever the frame reported.
  EXPECT_NE(o["frame"]["ok"], true) << o["frame"].dump();
  EXPECT_FALSE(fs::exists(env.vault + "/pwned.md"));
  EXPECT_EQ(o["opfs"], true);
  EXPECT_EQ(o["oddEvent"], true);
  // The name comes back from the page and is looked up as it is, so the quotes, the backslash and
  // U+2028 must have reached the file system unchanged too, not just the watch event.
  EXPECT_TRUE(fs::exists(env.vault + "/" + o["oddName"].get<std::string>()));
  EXPECT_EQ(o["closeWatch"]["ok"], true);
  EXPECT_EQ(o["launcher"], json({{"ok", false}, {"error", "桌面快捷方式与小部件只在安卓上可用"}}));
  // The number 1 is not taken as true. Compared with the answer to the correct call above, it also
  // shows that arguments are read before the platform is considered: a bad argument gets its own
  // error and not the text about the platform.
  EXPECT_EQ(o["launcherBad"]["error"], "invalid args `live` for command `set_todo_live`: invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(o["listener"]["error"], "Command register_listener not found");
  EXPECT_EQ(o["saf"], json({{"ok", false}, {"error", "SAF 只在安卓上可用"}}));
  EXPECT_EQ(o["lone"], o["saf"]);  // a broken UTF-16 text is read, not refused
}

// Many files per request through the application's scheme: each path is
// checked on its own (a refused one fails alone), a request without the
// token, with the wrong method or a broken body writes nothing.
TEST(DesktopE2E, FileBatchesCheckEachPath) {
  Env env;
  fs::create_directories(env.root + "/outside");
  std::ofstream(env.root + "/outside/secret.txt") << "s";
  // The link lies inside the granted folder and leads out of it. Comparing the beginning of the
  // path would let it through, so the refusals expected for escape/secret.txt need a check of
  // where the path really ends.
  fs::create_directory_symlink(env.root + "/outside", env.vault + "/escape");
  // Five writes in one request: a plain one, a system path, one through the link, one into folders
  // that do not exist yet, and one that climbs out with "..". The good ones stand between the bad
  // ones, so stopping at the first refusal would show. The large content repeats a pattern, which
  // lets the page compare it byte by byte after reading it back.
  DesktopRun r = run_desktop(env, R"JS(
    const out = {};
    const enc = new TextEncoder();
    await shell.invoke("allow_vault_path", { path: VAULT });
    const big = new Uint8Array(300000).map((_, i) => (i * 7) & 0xff);
    const written = await shell.files.writeMany([
      { path: VAULT + "/a.md", data: enc.encode("# 甲") },
      { path: "/etc/larko-batch-probe", data: enc.encode("x") },
      { path: VAULT + "/escape/secret.txt", data: enc.encode("x") },
      { path: VAULT + "/new/deep/b.bin", data: big },
      { path: VAULT + "/../outside/c.md", data: enc.encode("x") },
    ]);
    // A written file answers its stamp: its size here, its time checked below.
    out.writes = written.map((x) => ("error" in x ? x.error : x.stamp && x.stamp.size));
    out.stampTimes = written.filter((x) => x.stamp).map((x) => Math.abs(Date.now() - x.stamp.mtime) < 600000);
    const reads = await shell.files.readMany([VAULT + "/a.md", VAULT + "/escape/secret.txt", VAULT + "/none.md", VAULT + "/new/deep/b.bin"]);
    out.reads = reads.map((x) => (x.bytes ? { n: x.bytes.length } : x));
    out.text = new TextDecoder().decode(reads[0].bytes);
    out.bigSame = reads[3].bytes.every((b, i) => b === big[i]);
    // Requests without the bridge's token are refused before anything is read.
    const status = async (url, init) => { const x = await fetch(url, init); return [x.status, await x.text()]; };
    out.noToken = await status("larko://app/__fs/writes?t=guess&n=1", { method: "POST", body: new Uint8Array([4, 0, 0, 0]) });
    out.get = await status("larko://app/__fs/reads?t=" + "x".repeat(48) + "&n=2");
    return out;
  )JS");
  ASSERT_TRUE(r.result.is_object()) << r.out;
  const json& o = r.result;
  // The answers keep the order of the request. The first is 5 because "# 甲" takes one byte for the
  // hash, one for the space and three for the character. Refusals name the path as the page gave
  // it, with its "..", not a resolved form.
  EXPECT_EQ(o["writes"], json({5, "forbidden path: /etc/larko-batch-probe", "forbidden path: " + env.vault + "/escape/secret.txt",
                               300000, "forbidden path: " + env.vault + "/../outside/c.md"}));
  // One entry for each of the two writes that succeeded, true when the file's time is within ten
  // minutes of the page's clock; a time given in seconds instead of milliseconds would miss that
  // widely.
  EXPECT_EQ(o["stampTimes"], json({true, true}));
  // A forbidden path and an absent file fail with different texts, and the files after them are
  // still read.
  EXPECT_EQ(o["reads"], json({{{"n", 5}}, {{"error", "forbidden path: " + env.vault + "/escape/secret.txt"}},
                              {{"error", "read_file failed: No such file or directory (os error 2)"}}, {{"n", 300000}}}));
  EXPECT_EQ(o["text"], "# 甲");
  EXPECT_EQ(o["bigSame"], true);
  EXPECT_EQ(o["noToken"], json({403, "refused: the call carries no valid token"}));
  EXPECT_EQ(o["get"][0], 403);
  EXPECT_FALSE(fs::exists("/etc/larko-batch-probe"));
  // The file behind the link keeps its one letter, so the refused write did not shorten or empty
  // it before it was refused.
  EXPECT_EQ(slurp(env.root + "/outside/secret.txt"), "s");
  EXPECT_FALSE(fs::exists(env.root + "/outside/c.md"));
  EXPECT_EQ(slurp(env.vault + "/a.md"), "# 甲");
}

// The interface runs under its content policy: an injected script does not
// run. HTML notes with scripts still do, in the page of their own that the
// interface frames (sandboxed, without the interface's storage or bridge).
// Bytes the page writes go to the shell as a memory file through the
// web-process extension. The send function is fixed on the window (no page
// script can put a spy in its place), and what it sends is admitted exactly
// as a file request: a guessed token writes nothing, the scope holds, and
// the bytes land whole.
TEST(DesktopE2E, BytesSentThroughTheExtensionAreCheckedAsRequests) {
  Env env;
  // The send function answers whether the bytes are on their way, not whether they were admitted.
  // A well-formed call with a token of 48 zeros therefore returns true and has to be judged by the
  // file that does not appear, while a text in place of a byte array is turned down at once. The
  // assignment is wrapped in try because writing to a read-only property may throw.
  DesktopRun r = run_desktop(env, R"JS(
    const out = {};
    await shell.invoke("allow_vault_path", { path: VAULT });
    const d = Object.getOwnPropertyDescriptor(window, "__LARKO_SHELL_SEND__");
    out.fixed = !!d && typeof d.value === "function" && !d.writable && !d.configurable;
    try { window.__LARKO_SHELL_SEND__ = () => false; } catch {}
    out.kept = window.__LARKO_SHELL_SEND__ === d.value;
    const q = (path) => "t=" + "0".repeat(48) + "&n=1&path=" + encodeURIComponent(path);
    out.forged = window.__LARKO_SHELL_SEND__("x-1", "write", q(VAULT + "/forged.md"), new Uint8Array([65]));
    out.notBytes = window.__LARKO_SHELL_SEND__("x-2", "write", q(VAULT + "/forged2.md"), "A");
    const big = new Uint8Array(3 << 20).map((_, i) => (i * 13) & 0xff);
    await shell.files.write(VAULT + "/big.bin", big);
    await shell.files.write(VAULT + "/big.bin", big.subarray(5, 1005), true);
    out.back = (await shell.files.read(VAULT + "/big.bin")).length;
    out.outside = await shell.files.write("/etc/larko-send-probe", big.subarray(0, 10)).then(() => "written", (e) => e);
    out.forgedThere = (await call("exists", { path: VAULT + "/forged.md" }, "fs")).value;
    return out;
  )JS");
  ASSERT_TRUE(r.result.is_object()) << r.out;
  const json& o = r.result;
  EXPECT_EQ(o["fixed"], true);
  EXPECT_EQ(o["kept"], true);
  EXPECT_EQ(o["forged"], true);  // sent, and refused by the shell
  EXPECT_EQ(o["notBytes"], false);
  // The first write replaces the file and the second one appends: 3145728 and 1000 bytes make
  // 3146728.
  EXPECT_EQ(o["back"], (3 << 20) + 1000);
  EXPECT_EQ(o["outside"], "forbidden path: /etc/larko-send-probe");
  EXPECT_EQ(o["forgedThere"], false);
  EXPECT_FALSE(fs::exists(env.vault + "/forged.md"));
  EXPECT_FALSE(fs::exists("/etc/larko-send-probe"));
  std::string got = slurp(env.vault + "/big.bin");
  // Asserted rather than expected, because the loops below index up to this size.
  ASSERT_EQ(got.size(), (3u << 20) + 1000);
  bool same = true;
  // Bytes are cast to unsigned before comparing: where char is signed, values above 127 would be
  // negative and match nothing in the range 0 to 255. The loop ends at the first difference, as
  // same is part of its condition.
  for (size_t i = 0; i < (3u << 20) && same; i++) same = static_cast<unsigned char>(got[i]) == ((i * 13) & 0xff);
  // The appended part was a view starting at byte 5 of the larger array, so its first byte must be
  // 5 * 13 = 65. Finding 0 there would mean that the start of the underlying buffer was sent
  // instead of the view's own range.
  for (size_t i = 0; i < 1000 && same; i++) same = static_cast<unsigned char>(got[(3u << 20) + i]) == (((i + 5) * 13) & 0xff);
  EXPECT_TRUE(same);
}

TEST(DesktopE2E, ContentPolicyHoldsAndHtmlNotePagesRun) {
  Env env;
  // The frame and the page take turns: the frame reports that it is ready, the page sends the
  // document, and the note's script posts what it found. Messages from any other window are
  // ignored by comparing their source. The injected script gets 300 ms before the flag is read,
  // and a frame that stays silent ends in a timeout object, which fails the checks on ran and
  // inline.
  DesktopRun r = run_desktop(env, R"JS(
    await waitFor("the interface", () => document.querySelector("[data-app-root]"));
    const out = {};
    localStorage.setItem("pelnik.e2e.secret", "s3cret");
    const s = document.createElement("script");
    s.textContent = "window.__injected = 1";
    document.head.appendChild(s);
    await sleep(300);
    out.injected = window.__injected === 1;
    out.note = await new Promise((resolve) => {
      const f = document.createElement("iframe");
      f.setAttribute("sandbox", "allow-scripts allow-forms allow-modals allow-downloads");
      window.addEventListener("message", (e) => {
        if (e.source !== f.contentWindow || !e.data) return;
        if (e.data.type === "pelnik-frame-ready")
          f.contentWindow.postMessage({ type: "pelnik-frame-doc", html: "<!doctype html><html><body><p id=o>x</p><script>" +
            "var r = { ran: true, inline: document.getElementById('o') !== null };" +
            "try { r.parentStorage = parent.localStorage.getItem('pelnik.e2e.secret'); } catch (e) { r.parentStorage = 'blocked'; }" +
            "try { r.ownStorage = String(localStorage.length); } catch (e) { r.ownStorage = 'blocked'; }" +
            "r.shell = typeof window.__LARKO_SHELL__; r.origin = String(self.origin);" +
            "parent.postMessage({ type: 'note-result', r: r }, '*');<\/script></body></html>" }, "*");
        if (e.data.type === "note-result") resolve(e.data.r);
      });
      f.src = "html-frame.html";
      document.body.appendChild(f);
      setTimeout(() => resolve({ timeout: true }), 60000);
    });
    return out;
  )JS");
  ASSERT_TRUE(r.result.is_object()) << r.out;
  EXPECT_EQ(r.result["injected"], false) << "an injected inline script must not run";
  const json& n = r.result["note"];
  EXPECT_EQ(n["ran"], true) << n.dump();
  EXPECT_EQ(n["inline"], true);
  // The note tries to read the entry the interface stored just before. The attempt must throw; an
  // empty answer would mean that the storage could be reached.
  EXPECT_EQ(n["parentStorage"], "blocked");
  EXPECT_EQ(n["ownStorage"], "blocked");
  EXPECT_EQ(n["shell"], "undefined");
  // A sandbox without allow-same-origin gives the document an opaque origin, which scripts see as
  // the text "null". The blocked storage and the unreachable parent follow from the same setting.
  EXPECT_EQ(n["origin"], "null");
}

TEST(DesktopE2E, FolderVaultThroughTheInterface) {
  Env env;
  std::ofstream(env.vault + "/seed.md") << "# Seed\n\nfrom disk\n";
  // First start: the vault is recorded as the interface keeps it.
  ASSERT_TRUE(seed_folder_vault(env));
  // Second start: website data persisted; the interface lists the folder,
  // follows a change made on disk and writes a new note into the folder.
  DesktopRun second = run_desktop(env, R"JS(
    const out = {};
    await waitFor("seed.md in the tree", () => fileRow("seed"));
    out.seed = true;
    await call("write_text_file", { path: VAULT + "/.larko-ready", contents: "1" }, "fs");
    await waitFor("external.md in the tree", () => fileRow("external"));
    out.external = true;
    document.querySelector('button[aria-label="新建笔记"]').click();
    const editor = await waitFor("the editor", () => document.querySelector(".cm-content"));
    editor.focus();
    await sleep(300);
    document.execCommand("insertText", false, "# Typed\n\ntyped in the window\n");
    out.typed = await noteOnDisk("typed in the window");
    return out;
  )JS",
                            [&] {
                              // The file is made only after the page has seen seed.md and written
                              // its marker. It cannot have been part of the first listing, so its
                              // row in the tree has to come from the folder being watched.
                              if (wait_file(env.vault + "/.larko-ready", 60))
                                std::ofstream(env.vault + "/external.md") << "# External\n";
                            });
  ASSERT_TRUE(second.result.is_object()) << second.out << slurp(env.root + "/stderr.txt");
  EXPECT_EQ(second.result["seed"], true);
  EXPECT_EQ(second.result["external"], true);
  // Asserts that the typed text was found in a file while the page was still running; the check of
  // the folder after the exit does not show that by itself.
  ASSERT_TRUE(second.result["typed"].is_string());
  // The note may still be renamed after its title once the page has seen it,
  // so the folder is checked as the program left it: exactly one note holds
  // the typed text.
  EXPECT_EQ(notes_holding(env.vault, "typed in the window").size(), 1u);
}

// "新建笔记" clicked the moment the window shows, before the folder vault is
// listed: the note is made (next to, never over, a file of the same name).
TEST(DesktopE2E, NewNoteRightAfterStart) {
  Env env;
  // Takes the name a new note would get first, so the click has to find another one.
  std::ofstream(env.vault + "/untitled.md") << "# Untitled\n\nkept as it was\n";
  ASSERT_TRUE(seed_folder_vault(env));
  // There is no wait for the tree before the click, which is the point of the test. If no editor
  // appears the script does not fail but returns the messages on the screen, so the assertion
  // below can print why the note was not made.
  DesktopRun second = run_desktop(env, R"JS(
    const out = {};
    const btn = await waitFor("the new-note button", () => document.querySelector('button[aria-label="新建笔记"]'));
    btn.click();
    const editor = await waitFor("the editor", () => document.querySelector(".cm-content")).catch(() => null);
    out.toasts = Array.from(document.querySelectorAll(".toast")).map((t) => t.textContent);
    if (!editor) return out;
    editor.focus();
    await sleep(300);
    document.execCommand("insertText", false, "# Quick\n\nfirst moments\n");
    out.typed = await noteOnDisk("first moments");
    return out;
  )JS");
  ASSERT_TRUE(second.result.is_object()) << second.out << slurp(env.root + "/stderr.txt");
  ASSERT_TRUE(second.result["typed"].is_string()) << second.result.dump();
  EXPECT_NE(second.result["typed"], "untitled.md");
  // The whole text is compared, so an addition to the old file would be noticed as much as a
  // replacement.
  EXPECT_EQ(slurp(env.vault + "/untitled.md"), "# Untitled\n\nkept as it was\n");
}

TEST(DesktopE2E, ClosingTheWindowKeepsWhatWasJustTyped) {
  Env env;
  std::ofstream(env.vault + "/seed.md") << "# Seed\n";
  ASSERT_TRUE(seed_folder_vault(env));
  // Typed text, then the window closes at once (well inside the save delay).
  run_desktop(env, R"JS(
    const row = await waitFor("seed.md in the tree", () => fileRow("seed"));
    row.click();
    const editor = await waitFor("the editor", () => document.querySelector(".cm-content"));
    await waitFor("the note's text", () => editor.textContent.includes("Seed"));
    editor.focus();
    document.execCommand("insertText", false, "last words");
    await sleep(50);
    shell.invoke("close", {}, "window");
    await sleep(10000);
    return "not closed";
  )JS");
  // The run's result is not looked at, because a window that closes in time takes the script with
  // it. What counts is the file after the program has ended. The ten seconds of waiting in the
  // script serve only the case in which the window stays open.
  EXPECT_NE(slurp(env.vault + "/seed.md").find("last words"), std::string::npos) << slurp(env.vault + "/seed.md");
}

// Signed in to a real server, the user types into a note and closes the
// window at once (well inside the save delay): the whole text is on disk and
// on the server when the program has ended.
TEST(DesktopE2E, ClosingRightAfterTypingPushesTheWholeText) {
  Env env;
  SyncServer server(env.root);
  // Without a server every later step would run into its time limit, so the test ends here and
  // shows the server's log.
  ASSERT_GT(server.pid, 0) << slurp(server.log);
  std::ofstream(env.vault + "/seed.md") << "# Seed\n\nfirst line\n";
  ASSERT_TRUE(seed_folder_vault(env));
  // 433 characters with a marker at either end. A save or push that caught only part of the typing
  // would keep the first marker and lose the last one, so searching for the whole text proves that
  // it is complete.
  const std::string typed = "typed-before-close " + std::string(400, 'x') + " end-of-typing";
  // The window closes before the script can return, so the outcome of the sign-in is handed over
  // in a file. It lies in the home folder and not in the vault, where it would become one more
  // change in the watched folder.
  const std::string signed_in = env.home + "/.signed-in";
  DesktopRun r = run_desktop(env, sign_in_script(server) + R"JS(
    await call("write_text_file", { path: )JS" + json(signed_in).dump() + R"JS(, contents: synced }, "fs");
    if (synced !== "已同步") return "sync: " + synced;
    const row = await waitFor("seed.md in the tree", () => fileRow("seed"));
    row.click();
    const editor = await waitFor("the editor", () => document.querySelector(".cm-content"));
    await waitFor("the note's text", () => editor.textContent.includes("first line"));
    editor.focus();
    document.execCommand("insertText", false, )JS" + json(typed).dump() + R"JS();
    shell.invoke("close", {}, "window");
    await sleep(60000);
    return "not closed";
  )JS");
  // Comes first, since without a finished first sync the checks on the server below would say
  // nothing about closing.
  ASSERT_EQ(slurp(signed_in), "已同步") << r.out << slurp(env.root + "/stderr.txt") << slurp(server.log);
  EXPECT_NE(r.result, "not closed");
  EXPECT_NE(slurp(env.vault + "/seed.md").find(typed), std::string::npos) << slurp(env.vault + "/seed.md");
  // Asked after run_desktop has returned, so the program is gone and no later push can help: the
  // server holds what was sent before the exit.
  std::optional<std::string> on_server = server.note("seed.md");
  ASSERT_TRUE(on_server.has_value()) << slurp(server.log);
  EXPECT_NE(on_server->find(typed), std::string::npos) << *on_server;
  // The insertion must add to the note. Finding the typed text alone would also fit a note that
  // had lost its earlier content.
  EXPECT_NE(on_server->find("first line"), std::string::npos) << *on_server;
}

// The program's process in this test's run (its environment names the script in `root`), or -1.
pid_t desktop_pid(const std::string& root) {
  // Two things together pick out the process. The shell, timeout and xvfb-run around the program
  // carry the same variable but run another file, and the programs of other tests run the same
  // file but name another root.
  const std::string want = std::string("LARKO_E2E_SCRIPT=") + root + "/script.js";
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // For a process that has ended or belongs to someone else the link cannot be read. The result
    // is then an empty path, which differs from the program's, so the entry is skipped without an
    // exception.
    if (fs::read_symlink(e.path() / "exe", ec) != fs::path(LARKO_DESKTOP_BIN)) continue;
    std::string env = slurp((e.path() / "environ").string());
    // The environment is a row of NAME=value texts, each ended by a zero byte. Whole entries are
    // compared, so a longer path that merely begins with the wanted one does not match. A last
    // entry without its zero byte is taken up to the end.
    for (size_t at = 0; at < env.size();) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (env.compare(at, end - at, want) == 0) return static_cast<pid_t>(std::stoi(name));
      at = end + 1;
    }
  }
  return -1;
}

// Signed in with a watched folder vault: another program's edit and new note
// reach the server in the one run the status bar starts after the watcher
// reported them; then a change the watcher could not see (written through a
// hard link from outside the vault, which inotify does not report on the
// vault's folder) is still pushed once the watcher's queue overflows (the
// program is held stopped while more events pile up than the kernel keeps).
TEST(DesktopE2E, OutsideChangesReachTheServerAlsoWhenTheWatcherMissedThem) {
  Env env;
  SyncServer server(env.root);
  ASSERT_GT(server.pid, 0) << slurp(server.log);
  std::ofstream(env.vault + "/a.md") << "# A\n\nfirst text\n";
  std::ofstream(env.vault + "/b.md") << "# B\n\nfirst text\n";
  fs::create_directories(env.root + "/outside");
  // Both names lead to the same file content. They lie under the same root because a hard link
  // cannot cross file systems.
  fs::create_hard_link(env.vault + "/a.md", env.root + "/outside/a.md");
  ASSERT_TRUE(seed_folder_vault(env));
  // The page and the side thread take turns through numbered markers: the page writes step N and
  // waits for go N. At 1 the thread makes the visible edits, at 2 it reads the server and then
  // makes the hidden change and the flood, at 3 it reads the server again. The markers lie in the
  // home folder, so they add no events to the watched vault.
  const std::string step = env.home + "/.step-", go = env.home + "/.go-";
  // Filled by the side thread and read after run_desktop has joined it, so no lock is needed. A
  // value that stays empty means that its step was not reached or the server did not hold the
  // note.
  std::optional<std::string> b_after, c_after, a_after;
  bool flooded = false;
  DesktopRun r = run_desktop(env, sign_in_script(server) + R"JS(
    if (synced !== "已同步") return "sync: " + synced;
    const STEP = )JS" + json(step).dump() + R"JS(, GO = )JS" + json(go).dump() + R"JS(;
    const el = syncItem();
    // One run from the status bar, heard to its end by an observer (a short run falls between polls).
    const oneRun = async () => {
      await waitFor("no run going", () => !el.className.includes("busy") && el.textContent.includes("已同步"), 300000);
      const ended = new Promise((resolve) => {
        let started = false;
        const obs = new MutationObserver(() => {
          if (el.className.includes("busy") || el.textContent.includes("同步中")) started = true;
          else if (started) { obs.disconnect(); resolve(el.textContent.trim()); }
        });
        obs.observe(el, { attributes: true, childList: true, subtree: true, characterData: true });
      });
      el.click();
      return ended;
    };
    const out = {};
    const handOver = async (n) => {
      await call("write_text_file", { path: STEP + n, contents: "1" }, "fs");
      await waitFor("the test's step " + n, async () => (await call("exists", { path: GO + n }, "fs")).value === true, 300000);
    };
    await handOver(1);
    await waitFor("outside-made.md in the tree", () => fileRow("outside-made"), 120000);
    out.first = await oneRun();
    await handOver(2);
    await waitFor("after-flood.md in the tree", () => fileRow("after-flood"), 120000);
    out.second = await oneRun();
    await handOver(3);
    return out;
  )JS",
                           [&] {
                             // When the page does not get this far the thread gives up instead of
                             // waiting on; the page's own waits end as well, and the checks after
                             // the run report it.
                             if (!wait_file(step + "1", 300)) return;
                             std::ofstream(env.vault + "/b.md") << "# B\n\nedited by another program\n";
                             std::ofstream(env.vault + "/outside-made.md") << "# Made outside\n\nmade by another program\n";
                             std::ofstream(go + "1") << "1";
                             if (!wait_file(step + "2", 300)) return;
                             // Both notes are fetched before anything else is changed, so what
                             // they hold is due to the first run alone.
                             b_after = server.note("b.md");
                             c_after = server.note("outside-made.md");
                             // Same inode, written in place: the vault's folder watch hears nothing.
                             std::ofstream(env.root + "/outside/a.md", std::ios::trunc) << "# A\n\nchanged where the watcher cannot see it\n";
                             const pid_t prog = desktop_pid(env.root);
                             if (prog > 0 && kill(prog, SIGSTOP) == 0) {
                               // Two names in turn, so the kernel cannot merge the events into one.
                               const long most = std::stol(slurp("/proc/sys/fs/inotify/max_queued_events"));
                               // Both files exist before the loop, because utimensat changes times
                               // but creates nothing; with absent files there would be no events.
                               std::ofstream(env.vault + "/.flood-1") << "";
                               std::ofstream(env.vault + "/.flood-2") << "";
                               // Each call sets a file's times to now and so causes an event. 4096
                               // more than the queue can hold are made while the program is
                               // stopped and reads none: with a limit of 16384 that is 20480
                               // calls, enough to overflow whatever was in the queue before.
                               for (long i = 0; i < most + 4096; i++)
                                 utimensat(AT_FDCWD, (env.vault + (i % 2 ? "/.flood-1" : "/.flood-2")).c_str(), nullptr, 0);
                               // Set only when the program was found and stopped. Without the
                               // assertion on it the test could pass although no overflow ever
                               // took place.
                               flooded = true;
                               // The program must run again before the next marker is written,
                               // since the page needs it to see that marker.
                               kill(prog, SIGCONT);
                             }
                             // Gives the page something to wait for: it starts the second run only
                             // when this note shows in the tree, so the program has taken up the
                             // folder's state after the flood by then.
                             std::ofstream(env.vault + "/after-flood.md") << "# After the flood\n";
                             std::ofstream(go + "2") << "1";
                             if (!wait_file(step + "3", 300)) return;
                             a_after = server.note("a.md");
                             std::ofstream(go + "3") << "1";
                           });
  ASSERT_TRUE(r.result.is_object()) << r.out << slurp(env.root + "/stderr.txt") << slurp(server.log);
  EXPECT_EQ(r.result["first"], "已同步") << r.result.dump();
  EXPECT_EQ(r.result["second"], "已同步") << r.result.dump();
  ASSERT_TRUE(flooded);
  // Checked before the values are dereferenced, and with the server's log, which tells more about
  // a note that did not arrive than an empty text would.
  ASSERT_TRUE(b_after.has_value() && c_after.has_value()) << slurp(server.log);
  EXPECT_EQ(*b_after, "# B\n\nedited by another program\n");
  EXPECT_EQ(*c_after, "# Made outside\n\nmade by another program\n");
  ASSERT_TRUE(a_after.has_value()) << slurp(server.log);
  // This edit came through the name outside the vault, so nothing but a fresh look at the folder's
  // files could have found it.
  EXPECT_EQ(*a_after, "# A\n\nchanged where the watcher cannot see it\n");
}

// Keys typed on the keyboard and the window closed as the typing ends, on a
// page that is slow to take keys and then held up for seconds (as on a
// loaded machine): the program waits for the page, and the note on disk holds every
// key, never the text of an earlier save.
// The window hands the page its queued keys one by one, so most of them come
// after the close request: the answer waits for them.
TEST(DesktopE2E, ClosingWhileThePageIsHeldUpKeepsEveryKey) {
  Env env;
  std::ofstream(env.vault + "/seed.md") << "seed line\n";
  ASSERT_TRUE(seed_folder_vault(env));
  std::string drive = env.root + "/drive.sh";
  // The script starts the program in the background, waits up to 60 seconds for the page's marker,
  // gives the window the focus and types real keys. It tells the page through a file that the last
  // key was sent. The final wait keeps the virtual display alive until the program has ended and
  // passes its exit status on.
  std::ofstream(drive) << "\"$1\" &\npid=$!\n"
                       << "for i in $(seq 1 600); do [ -f " << env.home << "/.typing-ready ] && break; sleep 0.1; done\n"
                       << "w=$(xdotool search --name 'Larko Note' 2>/dev/null | head -1)\n"
                       << "xdotool windowfocus --sync \"$w\"; sleep 0.3\n"
                       << "xdotool type --delay 15 'CLOSE-HALF-SECOND'\n"
                       << "touch " << env.home << "/.typed\n"
                       << "wait $pid\n";
  // The 17 keys are sent about 15 ms apart, some 255 ms in all, while the page spends 80 ms on
  // each, at least 1360 ms. So when the typing ends most keys are still waiting. The close request
  // is followed by a busy loop of six seconds, during which the page can answer nothing.
  DesktopRun r = run_desktop(env, R"JS(
    const row = await waitFor("seed.md in the tree", () => fileRow("seed"));
    row.click();
    const editor = await waitFor("the editor", () => document.querySelector(".cm-content"));
    await waitFor("the note's text", () => editor.textContent.includes("seed line"));
    editor.focus();
    // The page takes each key slowly.
    window.addEventListener("keydown", () => { const end = performance.now() + 80; while (performance.now() < end); }, true);
    await call("write_text_file", { path: )JS" + json(env.home + "/.typing-ready").dump() + R"JS(, contents: "1" }, "fs");
    await waitFor("the typing to end", async () => (await call("exists", { path: )JS" + json(env.home + "/.typed").dump() + R"JS( }, "fs")).value === true, 120000);
    shell.invoke("close", {}, "window");
    const end = performance.now() + 6000;
    while (performance.now() < end);
    await sleep(60000);
    return "not closed";
  )JS",
                             nullptr, true, drive);
  // Separates the two ways to lose the text: if this marker is absent the keys were not typed at
  // all, and the checks below say nothing about closing.
  EXPECT_TRUE(fs::exists(env.home + "/.typed")) << r.out << slurp(env.root + "/stderr.txt");
  // The text must be there with its last letter and in a single note. The name is left open,
  // because a note may be renamed after its first words.
  EXPECT_EQ(notes_holding(env.vault, "CLOSE-HALF-SECOND").size(), 1u) << slurp(env.vault + "/seed.md");
  // The earlier content must also exist once: neither lost when the keys were saved nor left
  // behind in a second file.
  EXPECT_EQ(notes_holding(env.vault, "seed line").size(), 1u);
}

// A second start on the same profile while the program runs: no second
// window, no second page writing the same vault; it hands over to the
// running program and ends, and the running one carries on.
TEST(DesktopE2E, SecondStartOnTheSameProfileHandsOver) {
  Env env;
  // Written by different sides: the page reports that the first program is up, the script that the
  // second one has ended.
  const std::string ready = env.home + "/.first-ready", done = env.home + "/.second-done";
  std::string drive = env.root + "/drive.sh";
  // The second start gets the same environment, including the test script, but sends its output to
  // files of its own. While it lives, the visible windows of that title are counted about ten
  // times a second and the highest count is kept, so a window that shows only for a moment is
  // likely to be caught. Exit status and count are stored before the page is told to go on.
  std::ofstream(drive) << "\"$1\" &\npid=$!\n"
                       << "for i in $(seq 1 1200); do [ -f " << ready << " ] && break; sleep 0.1; done\n"
                       << "timeout 120 \"$1\" > " << env.root << "/second.out 2> " << env.root << "/second.err &\n"
                       << "second=$!\nmost=0\n"
                       << "while kill -0 $second 2>/dev/null; do\n"
                       << "  n=$(xdotool search --onlyvisible --name '^Larko Note$' 2>/dev/null | wc -l)\n"
                       << "  [ \"$n\" -gt \"$most\" ] && most=$n\n"
                       << "  sleep 0.1\n"
                       << "done\n"
                       << "wait $second; echo $? > " << env.root << "/second.status\n"
                       << "echo $most > " << env.root << "/windows.most\n"
                       << "touch " << done << "\n"
                       << "wait $pid\n";
  // Both programs would run this same script. A page opened by the second one would find the
  // marker already there and return the answer with "second", which makes it recognizable in the
  // output.
  DesktopRun r = run_desktop(env, R"JS(
    await waitFor("the interface", () => document.querySelector("[data-app-root]"));
    const ready = )JS" + json(ready).dump() + R"JS(;
    if ((await call("exists", { path: ready }, "fs")).value === true) return { second: true };
    await call("write_text_file", { path: ready, contents: "1" }, "fs");
    await waitFor("the second start to end", async () => (await call("exists", { path: )JS" + json(done).dump() + R"JS( }, "fs")).value === true, 240000);
    // The first program still answers as before.
    const w = await call("write_text_file", { path: )JS" + json(env.home + "/after.md").dump() + R"JS(, contents: "still here" }, "fs");
    return { first: true, wrote: w.ok };
  )JS",
                             nullptr, true, drive);
  // Comes from the first program, after the second has ended: it still had its page and its
  // bridge, and the write was accepted.
  EXPECT_EQ(r.result, json({{"first", true}, {"wrote", true}})) << r.out;
  EXPECT_EQ(slurp(env.root + "/second.status"), "0\n") << slurp(env.root + "/second.err");
  EXPECT_EQ(slurp(env.root + "/second.out").find("E2E-RESULT"), std::string::npos) << "the second start ran a page of its own";
  // Exactly one, not at most one: a count of 0 would mean that the search did not find the first
  // window either, and then it could not have noticed a second.
  EXPECT_EQ(slurp(env.root + "/windows.most"), "1\n") << "a second window showed";
  EXPECT_NE(slurp(env.root + "/second.err").find("already running"), std::string::npos) << slurp(env.root + "/second.err");
}

// The main frame holds the application's pages only: a data:, blob: or
// about: document the page navigates to is stopped, or, when it loaded
// before the stop could reach it, replaced by the application again; none of
// them ever gets the bridge.
TEST(DesktopE2E, MainFrameKeepsTheApplicationsPages) {
  Env env;
  // The script also runs in the foreign documents, which is why it begins by asking where it is.
  // The step is stored before each navigation, so when the application comes back it goes on with
  // the next target instead of trying the same one for ever. A data: document has no storage, so
  // its note is lost in the catch.
  DesktopRun r = run_desktop(env, R"JS(
    if (location.protocol !== "larko:") {
      const seen = { landed: location.href.slice(0, 12), bridge: typeof window.__LARKO_SHELL__ };
      // Noted where the application's page can read it (a blob: or about:
      // document shares its storage); then the main frame must come back.
      try { sessionStorage.setItem("e2e.landed." + sessionStorage.getItem("e2e.step"), JSON.stringify(seen)); } catch {}
      await sleep(60000);
      return Object.assign({ stuck: true }, seen);
    }
    await waitFor("the interface", () => document.querySelector("[data-app-root]"));
    const step = Number(sessionStorage.getItem("e2e.step") || "0");
    const blob = URL.createObjectURL(new Blob(["<p>blob page</p>"], { type: "text/html" }));
    const targets = ["data:text/html,<p>data page</p>", blob, "about:blank"];
    for (let i = step; i < targets.length; i++) {
      sessionStorage.setItem("e2e.step", String(i + 1));
      location.href = targets[i];
      // Only a false pass can come of this window: a load that lands later
      // is seen by the next target's check or the final one.
      await sleep(6000);
      if (location.protocol !== "larko:") return { stuck: true, landed: location.href.slice(0, 12), bridge: typeof window.__LARKO_SHELL__ };
    }
    const landed = [];
    for (let i = 1; i <= targets.length; i++) {
      const t = sessionStorage.getItem("e2e.landed." + i);
      if (t) landed.push(JSON.parse(t));
    }
    return { stayed: location.protocol, bridge: typeof window.__LARKO_SHELL__, foreignWithBridge: landed.filter((l) => l.bridge !== "undefined") };
  )JS");
  // The list holds the foreign documents that saw a bridge. It is empty both when nothing foreign
  // loaded and when something did but found no bridge, and either is accepted; a main frame that
  // stays outside the application gives an object with "stuck" instead.
  EXPECT_EQ(r.result, json({{"stayed", "larko:"}, {"bridge", "object"}, {"foreignWithBridge", json::array()}})) << r.out;
}

// A running HTML note reads nothing of the clipboard, with no gesture and no
// focus; the app's own paste menu, clicked by the user, still pastes.
TEST(DesktopE2E, RunningNoteReadsNoClipboardAndThePasteMenuPastes) {
  Env env;
  std::ofstream(env.vault + "/seed.md") << "seed line\n";
  std::ofstream(env.vault + "/target.md") << "target line\n";
  // The note tries both ways a script has: the asynchronous clipboard interface and the older
  // paste command into a focused text field. Each has its own try, so a refusal of the first does
  // not keep the second from being tried.
  std::ofstream(env.vault + "/clip.html")
      << "<!doctype html><html><body><textarea id=t></textarea><script>\n"
         "(async () => { const r = {};\n"
         "  try { r.api = await navigator.clipboard.readText(); } catch (e) { r.api = 'refused'; }\n"
         "  const t = document.getElementById('t'); t.focus();\n"
         "  try { document.execCommand('paste'); r.exec = t.value; } catch (e) { r.exec = 'threw'; }\n"
         "  parent.postMessage({ type: 'clip-probe', r }, '*');\n"
         "})();\n</script></body></html>\n";
  ASSERT_TRUE(seed_folder_vault(env));
  const std::string h = env.home;
  std::string drive = env.root + "/drive.sh";
  // The script and the page take turns through files, each waited for up to 120 seconds. The page
  // writes positions as two numbers relative to its window, and the unquoted cat splits them into
  // the two arguments of mousemove. Button 3 opens the menu and button 1 picks the entry. Copying
  // and pasting are thus real input and not events made by a script.
  std::ofstream(drive) << "\"$1\" &\npid=$!\n"
                       << "wait_for() { for i in $(seq 1 1200); do [ -f \"$1\" ] && return 0; sleep 0.1; done; return 1; }\n"
                       << "wait_for " << h << "/.type-ready\n"
                       << "w=$(xdotool search --name '^Larko Note$' 2>/dev/null | head -1)\n"
                       << "xdotool windowfocus --sync \"$w\"; sleep 0.3\n"
                       << "xdotool type --delay 20 'clipboard-secret-42'\n"
                       << "touch " << h << "/.typed\n"
                       << "wait_for " << h << "/.selected && xdotool key ctrl+c\n"
                       << "touch " << h << "/.copied\n"
                       << "wait_for " << h << "/.menu-at && xdotool mousemove --window \"$w\" $(cat " << h << "/.menu-at) click 3\n"
                       << "wait_for " << h << "/.paste-at && xdotool mousemove --window \"$w\" $(cat " << h << "/.paste-at) click 1\n"
                       << "wait $pid\n";
  // Turns a path into a quoted JavaScript string, ready to be placed in the script as an argument.
  auto at = [](const std::string& p) { return json(p).dump(); };
  // The order carries the test: the text is typed and copied first, so the clipboard holds
  // something worth reading when the note runs, and the paste comes last. The menu entry is looked
  // for only in a menu that is already visible, because its position is measured right after.
  DesktopRun r = run_desktop(env, R"JS(
    const out = {};
    const exists = async (p) => (await call("exists", { path: p }, "fs")).value === true;
    const openNote = async (name, text) => {
      (await waitFor(name + " in the tree", () => fileRow(name))).click();
      const editor = await waitFor("the editor", () => document.querySelector(".cm-content"));
      await waitFor(name + "'s text", () => editor.textContent.includes(text));
      return editor;
    };
    let editor = await openNote("seed", "seed line");
    editor.focus();
    await call("write_text_file", { path: )JS" + at(h + "/.type-ready") + R"JS(, contents: "1" }, "fs");
    await waitFor("the typing", () => exists()JS" + at(h + "/.typed") + R"JS(), 120000);
    await waitFor("the typed text", () => editor.textContent.includes("clipboard-secret-42"));
    // The note's text selected, copied by the user's Ctrl+C.
    const line = Array.from(editor.querySelectorAll(".cm-line")).find((l) => l.textContent.includes("clipboard-secret-42"));
    window.getSelection().selectAllChildren(line);
    await sleep(300);
    await call("write_text_file", { path: )JS" + at(h + "/.selected") + R"JS(, contents: "1" }, "fs");
    await waitFor("the copy", () => exists()JS" + at(h + "/.copied") + R"JS(), 120000);
    // The note the user once allowed to run.
    const probe = new Promise((resolve) => window.addEventListener("message", (e) => { if (e.data && e.data.type === "clip-probe") resolve(e.data.r); }));
    (await waitFor("clip.html in the tree", () => fileRow("clip"))).click();
    (await waitFor("the run button", () => Array.from(document.querySelectorAll("button")).find((b) => b.textContent.trim() === "运行脚本"))).click();
    out.note = await Promise.race([probe, sleep(60000).then(() => "no answer")]);
    editor = await openNote("target", "target line");
    const box = editor.getBoundingClientRect();
    await call("write_text_file", { path: )JS" + at(h + "/.menu-at") + R"JS(, contents: Math.round(box.left + 40) + " " + Math.round(box.top + 10) }, "fs");
    const item = await waitFor("the paste entry", () => Array.from(document.querySelectorAll(".ctx-menu .ctx-item")).find((e) => e.closest(".ctx-menu").style.visibility === "visible" && e.querySelector(".ctx-label") && e.querySelector(".ctx-label").textContent === "粘贴"));
    const ib = item.getBoundingClientRect();
    await call("write_text_file", { path: )JS" + at(h + "/.paste-at") + R"JS(, contents: Math.round(ib.left + ib.width / 2) + " " + Math.round(ib.top + ib.height / 2) }, "fs");
    out.pasted = await waitFor("the pasted text", () => editor.textContent.includes("clipboard-secret-42"), 60000).then(() => true, () => editor.textContent + " | " + Array.from(document.querySelectorAll(".toast")).map((t) => t.textContent).join(";"));
    return out;
  )JS",
                             nullptr, true, drive);
  ASSERT_TRUE(r.result.is_object()) << r.out << slurp(env.root + "/stderr.txt");
  const json& n = r.result["note"];
  ASSERT_TRUE(n.is_object()) << r.result.dump();
  // Any answer without the copied text is accepted, be it a refusal, an empty text or an
  // exception; how the reading is prevented is left open.
  EXPECT_EQ(n["api"].dump().find("clipboard-secret-42"), std::string::npos) << n.dump();
  EXPECT_EQ(n["exec"].dump().find("clipboard-secret-42"), std::string::npos) << n.dump();
  // Also gives the two checks above their weight: the paste brings the copied text, so it was on
  // the clipboard all along, and the note did not merely look at an empty one. On failure the
  // value is a text with the editor's content and the messages shown.
  EXPECT_EQ(r.result["pasted"], true) << r.result.dump();
}

// A note restored from the trash onto a name a shell has just taken, clicked
// twice, while the folder churns and many calls run on the shell's workers:
// every click answers with its message, the shell's note stays, the program
// lives on and every call is answered.
TEST(DesktopE2E, TrashRestoreOntoATakenNameAnswersEveryClick) {
  Env env;
  fs::create_directories(env.vault + "/.trash");
  // The name in the trash is a time followed by the note's own name, so restoring it aims at
  // gone.md.
  std::ofstream(env.vault + "/.trash/2024-03-02T10-11-12-gone.md") << "from the trash\n";
  ASSERT_TRUE(seed_folder_vault(env));
  const std::string ready = env.home + "/.restore-ready", written = env.home + "/.written", stop = env.home + "/.stop";
  // Every reply to a page call is let go on the UI thread (a release on a
  // worker crashed the engine now and then; the probe notes each one).
  const std::string probe_log = env.root + "/off-thread-releases.txt";
  // Handed over as extra environment words, so the probe library is loaded before the program's
  // other libraries, and into timeout and xvfb-run too, since they inherit the variable.
  env.extra_env = "LD_PRELOAD=" + std::string(LARKO_REPLY_PROBE) + " LARKO_REPLY_PROBE_LOG=" + probe_log;
  // A click must give a message each time, so the page waits for two failures, or for one success
  // that would show a mistake. Then come 40 rounds of 50 calls, and in each round 5 more that
  // rename a file that does not exist: 55 a round, 2200 in all. A call counts as answered whether
  // it succeeded or not, so one without a reply would leave its round waiting.
  DesktopRun r = run_desktop(env, R"JS(
    const out = {};
    const exists = async (p) => (await call("exists", { path: p }, "fs")).value === true;
    const tab = await waitFor("the trash tab", () => Array.from(document.querySelectorAll("nav.ribbon button")).find((b) => ((b.getAttribute("aria-label") || "") + b.title).includes("回收站")));
    tab.click();
    const button = await waitFor("the restore button", () => document.querySelector('.trash-item button[aria-label="恢复到原位置"]'));
    await call("write_text_file", { path: )JS" + json(ready).dump() + R"JS(, contents: "1" }, "fs");
    await waitFor("the shell's note", () => exists()JS" + json(written).dump() + R"JS(), 120000);
    button.click();
    button.click();
    const toasts = () => Array.from(document.querySelectorAll(".toast")).map((t) => t.textContent);
    await waitFor("both answers", () => toasts().filter((t) => t.includes("恢复失败")).length >= 2 || toasts().some((t) => t.includes("已恢复")), 60000).catch(() => null);
    out.toasts = toasts().filter((t) => t.includes("恢复"));
    // Many calls at once on the shell's workers while the folder changes.
    let answered = 0, calls = 0;
    for (let round = 0; round < 40; round++) {
      const batch = [];
      for (let i = 0; i < 50; i++) {
        calls++;
        batch.push(call(i % 2 ? "exists" : "read_dir", { path: i % 2 ? VAULT + "/churn-" + (i % 7) + ".md" : VAULT }, "fs").then(() => answered++));
        if (i % 10 === 0) {
          calls++;
          batch.push(call("rename", { path: VAULT + "/missing-" + i + ".md", newPath: VAULT + "/gone.md" }, "fs").then(() => answered++));
        }
      }
      await Promise.all(batch);
    }
    out.calls = calls;
    out.answered = answered;
    await call("write_text_file", { path: )JS" + json(stop).dump() + R"JS(, contents: "1" }, "fs");
    return out;
  )JS",
                             [&] {
                               if (!wait_file(ready, 120)) return;
                               // Written only after the page shows the restore button, so the name
                               // was still free when the trash was listed and is taken by the time
                               // of the click.
                               std::ofstream(env.vault + "/gone.md") << "written by a shell\n";
                               std::ofstream(written) << "1";
                               // Writes and removes seven names in turn. As seven is odd, a name
                               // written in one pass is removed in the next: churn-0.md is written
                               // at 0 and removed at 7. It runs until the page's stop marker, or
                               // at most 20000 times with 5 ms between them, so it ends even when
                               // the page does not.
                               for (int i = 0; i < 20000 && !fs::exists(stop); i++) {
                                 std::string p = env.vault + "/churn-" + std::to_string(i % 7) + ".md";
                                 if (i % 2) fs::remove(p);
                                 else std::ofstream(p) << i;
                                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
                               }
                             });
  // Comes before the result: a crash during the many calls shows as another status and would
  // explain a result that is absent.
  ASSERT_EQ(r.status, 0) << r.out << slurp(env.root + "/stderr.txt");
  ASSERT_TRUE(r.result.is_object()) << r.out << slurp(env.root + "/stderr.txt");
  // Two equal messages, one for each click. A single one would mean that the second click went
  // unanswered.
  EXPECT_EQ(r.result["toasts"], json::array({"恢复失败：gone.md 已存在同名笔记", "恢复失败：gone.md 已存在同名笔记"})) << r.result.dump();
  EXPECT_EQ(r.result["answered"], r.result["calls"]);
  EXPECT_EQ(slurp(env.vault + "/gone.md"), "written by a shell\n");
  // A failed restore must leave the note in the trash with its text, otherwise the user would have
  // it in neither place.
  EXPECT_EQ(slurp(env.vault + "/.trash/2024-03-02T10-11-12-gone.md"), "from the trash\n");
  // An absent log reads as empty too, so this holds when the probe had nothing to note.
  EXPECT_EQ(slurp(probe_log), "");
}

// A heading typed into a note renames the file after its title; the window
// closes the moment the new name shows on disk, while the rename may still
// be under way. The program leaves exactly one note with the text.
TEST(DesktopE2E, ClosingDuringATitleRenameLeavesOneNote) {
  Env env;
  std::ofstream(env.vault + "/draft.md") << "draft body\n";
  ASSERT_TRUE(seed_folder_vault(env));
  // The cursor is put before the old text, so the heading becomes the first thing in the note and
  // gives it a new title. The loop asks for the listing again without a pause, to close as near to
  // the rename as possible, and gives up after a minute. What it saw goes into a file, because
  // closing takes the script's result away.
  DesktopRun r = run_desktop(env, R"JS(
    const row = await waitFor("draft.md in the tree", () => fileRow("draft"));
    row.click();
    const editor = await waitFor("the editor", () => document.querySelector(".cm-content"));
    await waitFor("the note's text", () => editor.textContent.includes("draft body"));
    editor.focus();
    const sel = window.getSelection();
    sel.selectAllChildren(editor);
    sel.collapseToStart();
    document.execCommand("insertText", false, "# Moved Title\n");
    // Listed as fast as the bridge answers: a listing that holds both names
    // is a moment at which an exit would leave the note twice.
    let both = false;
    const end = Date.now() + 60000;
    for (;;) {
      const names = (await shell.invoke("read_dir", { path: VAULT }, "fs")).map((e) => e.name);
      if (names.includes("draft.md") && names.includes("Moved Title.md")) both = true;
      if (names.includes("Moved Title.md") || Date.now() > end) break;
    }
    if (both) await shell.invoke("write_text_file", { path: VAULT + "/.saw-both", contents: "1" }, "fs");
    shell.invoke("close", {}, "window");
    await sleep(10000);
    return "not closed";
  )JS");
  // Comparing the whole list checks number and name at once: draft.md would mean that the rename
  // was undone, two names that a copy stayed behind, and an empty list that the text was lost.
  EXPECT_EQ(notes_holding(env.vault, "draft body"), std::vector<std::string>{"Moved Title.md"}) << r.out;
  EXPECT_FALSE(fs::exists(env.vault + "/.saw-both")) << "the note was under both names at once";
  EXPECT_NE(slurp(env.vault + "/Moved Title.md").find("# Moved Title"), std::string::npos);
}

TEST(DesktopE2E, FolderPickedInTheDialogIsReachable) {
  // The page asks for a folder as the vault picker does; the GTK chooser is
  // driven like a user would (type the path, Enter). The picked folder is
  // outside $HOME and was never passed to allow_vault_path.
  Env env;
  std::string picked = env.root + "/picked";
  fs::create_directories(picked);
  std::ofstream(picked + "/p.md") << "# picked\n";
  std::string drive = env.root + "/drive.sh";
  // The driver waits up to 15 seconds for the page's marker and up to 10 for the dialog. It looks
  // for the dialog again before each try and leaves the loop when it is gone, so a path accepted
  // the first time is not typed into another window. From the second try on the old text is
  // selected first, so the new one replaces it.
  std::ofstream(drive) << "\"$1\" &\npid=$!\n"
                       << "for i in $(seq 1 150); do [ -f " << env.home << "/.dialog-open ] && break; sleep 0.1; done\n"
                       << "for i in $(seq 1 100); do w=$(xdotool search --name 'pick-e2e' 2>/dev/null | head -1); "
                          "[ -n \"$w\" ] && break; sleep 0.1; done\n"
                       // Up to three tries; a retry replaces what the first left in the entry.
                       << "sleep 1\nfor attempt in 1 2 3; do\n"
                       << "  w=$(xdotool search --name 'pick-e2e' 2>/dev/null | head -1); [ -z \"$w\" ] && break\n"
                       << "  xdotool windowfocus --sync \"$w\"; sleep 0.3\n"
                       << "  [ $attempt -gt 1 ] && xdotool key ctrl+a\n"
                       << "  xdotool type --delay 30 '" << picked << "'; sleep 0.8; xdotool key Return; sleep 2.5\n"
                       << "done\n"
                       << "wait $pid\n";
  // The dialog's promise is kept and not awaited at once: it settles when the dialog is answered,
  // and the driver starts to answer only after the marker that is written next.
  DesktopRun r = run_desktop(env, R"JS(
    const got = shell.invoke("open", { directory: true, multiple: false, title: "pick-e2e" }, "dialog");
    await shell.invoke("write_text_file", { path: )JS" + json(env.home + "/.dialog-open").dump() + R"JS(, contents: "1" }, "fs");
    const path = await got;
    const list = await call("read_dir", { path }, "fs");
    const sibling = await call("read_dir", { path: path + "-other" }, "fs");
    return { path, list, sibling };
  )JS",
                             nullptr, true, drive);
  ASSERT_TRUE(r.result.is_object()) << r.out;
  EXPECT_EQ(r.result["path"], picked);
  ASSERT_EQ(r.result["list"]["ok"], true) << r.result.dump();
  EXPECT_EQ(r.result["list"]["value"][0]["name"], "p.md");
  // The sibling's name begins with the picked folder's whole path. A check that compared only the
  // beginnings of texts would let it pass, so the refusal shows that the grant ends at the folder.
  EXPECT_EQ(r.result["sibling"]["error"], "forbidden path: " + picked + "-other");
}

namespace {

// A 16 x 16 red PNG of 80 bytes, as a user's small picture would be.
const std::string kRedPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x10\x00\x00\x00\x10\x08\x02\x00\x00"
    "\x00\x90\x91\x68\x36\x00\x00\x00\x17\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x40\x12\x22\x4d\xf5\xa8\x86\x51\x0d"
    "\x43\x4a\x03\x00\x90\xf9\xff\x01\xf9\xe1\xfa\x78\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    80);

// Returns what the command printed and does not look at its status. A tool that is not installed
// gives an empty text, and the checks on the content then fail.
std::string run_out(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

// "更多操作" → "导出为 PDF…" as a user picks it, the file named in the
// system's save dialog (answered through the test hook that fills and accepts
// the shown chooser): the PDF holds the note's heading, its text to the last
// paragraph and the vault picture the note shows, also for a note several
// windows long whose end lies far below what the window shows.
struct PdfCase {
  // Becomes the last part of the test's name, so it may hold letters and digits only.
  const char* name;
  std::string note;
  const char* last;  // the note's last paragraph
  // A lower bound, as the exact number depends on fonts and page size. For the long note it is 2,
  // so an export of just the first page does not pass.
  int min_pages;
};

// Picture and last paragraph come after the 60 filler paragraphs, so both lie far outside the part
// the window shows when the export starts.
std::string long_note() {
  std::string md = "# Quarterly Report\n\nRevenue grew in every region.\n\n";
  // About three windows of text at the program's 800-pixel height.
  for (int i = 1; i <= 60; i++) md += "Paragraph " + std::to_string(i) + " of the long note, with a line of filler text to read.\n\n";
  md += "![red](attachments/red.png)\n\nThe very last paragraph of the long note.\n";
  return md;
}

class PdfExport : public ::testing::TestWithParam<PdfCase> {};

TEST_P(PdfExport, NoteMenuExportsEveryPageWithTextAndPictures) {
  const PdfCase& c = GetParam();
  Env env;
  fs::create_directories(env.vault + "/attachments");
  std::ofstream(env.vault + "/attachments/red.png", std::ios::binary) << kRedPng;
  std::ofstream(env.vault + "/report.md") << c.note;
  ASSERT_TRUE(seed_folder_vault(env));
  const std::string path = env.root + "/exports/report.pdf";
  fs::create_directories(env.root + "/exports");
  env.extra_env = "LARKO_E2E_SAVE_AS=" + path;
  // The messages already on the screen are counted before the click and skipped after it, so an
  // older one that mentions PDF is not taken for the answer. A wait that runs out becomes a text
  // listing all messages, which then appears in the failed comparison. At the end the page looks
  // for leftovers of the printing: the extra element and the class on the root.
  DesktopRun r = run_desktop(env, R"JS(
    const out = {};
    const row = await waitFor("report.md in the tree", () => fileRow("report"), 30000);
    row.click();
    await waitFor("the note's text", () => document.querySelector(".cm-content")?.textContent.includes("Revenue"), 20000);
    document.querySelector('button[aria-label="更多操作"]').click();
    const item = await waitFor("the export entry", () => Array.from(document.querySelectorAll(".ctx-item")).find((e) => e.textContent.includes("导出为 PDF")));
    const before = document.querySelectorAll(".toast").length;
    item.click();
    out.toast = await waitFor("the export's toast", () => Array.from(document.querySelectorAll(".toast")).slice(before).map((t) => t.textContent).find((t) => t.includes("PDF")), 90000)
      .catch((e) => String(e) + " / toasts: " + Array.from(document.querySelectorAll(".toast")).map((t) => t.textContent).join(" | "));
    out.left = !!document.getElementById("print-doc") || document.documentElement.classList.contains("printing");
    return out;
  )JS");
  ASSERT_TRUE(r.result.is_object()) << r.out << slurp(env.root + "/stderr.txt");
  EXPECT_EQ(r.result["toast"], "已导出 PDF：" + path) << r.result.dump();
  EXPECT_EQ(r.result["left"], false);
  ASSERT_TRUE(fs::exists(path));
  std::string text = run_out("pdftotext " + path + " - 2>/dev/null");
  EXPECT_NE(text.find("Quarterly Report"), std::string::npos) << text;
  EXPECT_NE(text.find("Revenue grew in every region."), std::string::npos) << text;
  // For the long note this is the check that the export went to the end; for the short one the
  // last paragraph is the same sentence as above.
  EXPECT_NE(text.find(c.last), std::string::npos) << text;
  // The text a picture leaves when it cannot be loaded would be printed like any other, so it must
  // not be in the PDF.
  EXPECT_EQ(text.find("图片加载失败"), std::string::npos) << text;
  // Every page carries text: pdftotext ends each page with a form feed.
  size_t pages = 0, blank = 0, from = 0;
  // The form feed is not among the skipped characters, so the search stops at it at the latest,
  // and a hit there means that the page holds nothing else. In "A\n\f\n\f" the first page has its
  // letter at 0, before the form feed at 2; the second finds the form feed at 4 itself and counts
  // as blank: two pages, one blank.
  for (size_t ff; (ff = text.find('\f', from)) != std::string::npos; from = ff + 1, pages++)
    if (text.find_first_not_of(" \n\t", from) >= ff) blank++;
  EXPECT_GE(pages, static_cast<size_t>(c.min_pages)) << text;
  EXPECT_EQ(blank, 0u) << text;
  // pdfimages lists one line per embedded picture after its two header lines.
  std::string images = run_out("pdfimages -list " + path + " 2>/dev/null");
  // The two header lines and at least one picture make three.
  EXPECT_GE(std::count(images.begin(), images.end(), '\n'), 3) << images;
}

INSTANTIATE_TEST_SUITE_P(
    Notes, PdfExport,
    ::testing::Values(PdfCase{"Short", "# Quarterly Report\n\nRevenue grew in every region.\n\n![red](attachments/red.png)\n",
                              "Revenue grew in every region.", 1},
                      PdfCase{"ThreeWindowsLong", long_note(), "The very last paragraph of the long note.", 2}),
    [](const ::testing::TestParamInfo<PdfCase>& i) { return std::string(i.param.name); });

// Pictures clicked in the tree of a folder vault, one after another: each
// shows, or the pane says it cannot be shown. WebKit neither draws nor fails
// a PNG cut short; the pane must not stay blank (nor show the file before).
TEST(DesktopE2E, EveryPictureOpensOrSaysItCannot) {
  Env env;
  fs::create_directories(env.vault + "/attachments");
  // Pictures that show and files that cannot stand in turn, so a pane that kept the previous
  // picture or message would be noticed at the next click. The last name holds a space, a hash and
  // an ending in capitals: a hash left as it is would cut an address short, and the ending must be
  // recognized in either case.
  const struct {
    const char* name;
    std::string bytes;
    bool shows;
  } pictures[] = {
      {"blue.png", kRedPng, true},
      {"truncated.png", kRedPng.substr(0, 40), false},
      {"red.png", kRedPng, true},
      {"empty.png", "", false},
      {"红色 #1.PNG", kRedPng, true},
  };
  std::string names = "[";
  // Each name is added as a quoted text with a comma, and the last comma is then overwritten by
  // the closing bracket, so ["a","b", becomes ["a","b"]. This needs at least one picture,
  // otherwise the opening bracket would be overwritten.
  for (const auto& p : pictures) {
    std::ofstream(env.vault + "/attachments/" + p.name, std::ios::binary) << p.bytes;
    names += json(p.name).dump() + ",";
  }
  names.back() = ']';
  std::ofstream(env.vault + "/note.md") << "# Note\n";
  ASSERT_TRUE(seed_folder_vault(env));
  // The folder is clicked only when its files are not shown yet, since a click on an open one
  // would close it. The pane counts as settled only when it names the clicked file, and then by a
  // picture with a real width or by its message, so the file shown before cannot be mistaken for
  // this one.
  DesktopRun r = run_desktop(env, R"JS(
    await waitFor("the tree", () => fileRow("note"), 30000);
    const rowOf = (p) => document.querySelector('.ft-file[data-path="' + CSS.escape(p) + '"]');
    if (!rowOf("attachments/blue.png")) document.querySelector('.ft-folder[data-path="attachments"]').click();
    const out = [];
    for (const name of )JS" + names + R"JS() {
      const path = "attachments/" + name;
      (await waitFor(path + " in the tree", () => rowOf(path))).click();
      // Settled: this picture drawn, or the pane's message about it.
      const state = await waitFor(path + " settled", () => {
        const v = document.querySelector(".img-viewer");
        if (!v || v.querySelector(".img-name")?.textContent !== name) return null;
        const img = v.querySelector("img");
        if (img && img.naturalWidth > 0 && v.querySelector(".img-size")) return { shows: true };
        const err = v.querySelector(".img-error");
        return err ? { shows: false, message: err.textContent } : null;
      }, 30000).catch((e) => ({ error: String(e) }));
      const marked = Array.from(document.querySelectorAll(".ft-file.active")).map((e) => e.dataset.path);
      out.push({ name, ...state, marked });
    }
    return out;
  )JS");
  ASSERT_TRUE(r.result.is_array()) << r.out << slurp(env.root + "/stderr.txt");
  // One answer for each picture; the loop below indexes both lists with the same number.
  ASSERT_EQ(r.result.size(), std::size(pictures));
  for (size_t i = 0; i < std::size(pictures); i++) {
    const json& got = r.result[i];
    SCOPED_TRACE(pictures[i].name);
    EXPECT_FALSE(got.contains("error")) << got.dump();
    EXPECT_EQ(got["shows"], pictures[i].shows) << got.dump();
    if (!pictures[i].shows)
      EXPECT_NE(got["message"].get<std::string>().find(std::string("这张图片打不开：attachments/") + pictures[i].name), std::string::npos);
    // Exactly the clicked file is marked: the mark on the one before has to be gone.
    EXPECT_EQ(got["marked"], json({std::string("attachments/") + pictures[i].name}));
  }
}

// Large contents through invoke (Base64 at the page's side; the bridge
// carries them on the raw routes): repeated 1 MB reads and writes keep every
// byte and the program alive.
TEST(DesktopE2E, RepeatedLargeReadsAndWritesThroughInvoke) {
  Env env;
  std::string big(1 << 20, '\0');
  // The first term repeats after 256 bytes, the second adds one for each further KiB, so byte 0 is
  // 0 and byte 1024 is 1. Neighbouring blocks of 1 KiB thus differ, and one that is repeated or
  // left out on the way would be noticed. The page computes the same formula in expect, so both
  // must be changed together.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 131 + (i >> 10)) & 0xff);
  std::ofstream(env.vault + "/big.bin", std::ios::binary) << big;
  // Each written file has its own offset in the pattern, so a mix-up between them would show. The
  // text for btoa is put together from pieces of 32768 bytes, because fromCharCode.apply takes
  // each byte as an argument and engines limit how many a call may have.
  DesktopRun r = run_desktop(env, R"JS(
    const out = { reads: [], writes: [] };
    await shell.invoke("allow_vault_path", { path: VAULT });
    const fromB64 = (s) => {
      const bin = atob(s);
      const u = new Uint8Array(bin.length);
      for (let j = 0; j < bin.length; j++) u[j] = bin.charCodeAt(j);
      return u;
    };
    const expect = (i) => ((i * 131 + (i >> 10)) & 0xff);
    for (let i = 0; i < 12; i++) {
      const got = fromB64(await shell.invoke("read_file", { path: VAULT + "/big.bin" }, "fs"));
      let same = got.length === 1048576;
      for (let j = 0; same && j < got.length; j++) same = got[j] === expect(j);
      out.reads.push(same);
    }
    for (let i = 0; i < 4; i++) {
      const data = new Uint8Array(1048576);
      for (let j = 0; j < data.length; j++) data[j] = (j * 17 + i) & 0xff;
      const name = VAULT + "/out-" + i + ".bin";
      let bin = "";
      for (let j = 0; j < data.length; j += 32768) bin += String.fromCharCode.apply(null, Array.from(data.subarray(j, j + 32768)));
      await shell.invoke("write_file", { path: name, data: btoa(bin) }, "fs");
      const back = fromB64(await shell.invoke("read_file", { path: name }, "fs"));
      let same = back.length === data.length;
      for (let j = 0; same && j < back.length; j++) same = back[j] === data[j];
      out.writes.push(same);
    }
    out.alive = (await shell.invoke("exists", { path: VAULT + "/big.bin" }, "fs")) === true;
    // Large replies are held for the bridge alone.
    const held = await fetch("larko://app/__reply?t=guess&id=1");
    out.foreign = [held.status, await held.text()];
    return out;
  )JS");
  ASSERT_TRUE(r.result.is_object()) << "status " << r.status << "\n" << r.out << slurp(env.root + "/stderr.txt");
  EXPECT_EQ(r.result["reads"], json(std::vector<bool>(12, true)));
  EXPECT_EQ(r.result["writes"], json(std::vector<bool>(4, true)));
  EXPECT_EQ(r.result["alive"], true);
  // Asking for a held reply with an invented token is refused with a text that does not tell
  // whether such a reply exists.
  EXPECT_EQ(r.result["foreign"], json({403, "refused: the call carries no valid token"}));
  EXPECT_EQ(r.status, 0);
  for (int i = 0; i < 4; i++) {
    // The page has compared its own write with its own read; this looks at what really lies on the
    // disk.
    std::string on_disk = slurp(env.vault + "/out-" + std::to_string(i) + ".bin");
    ASSERT_EQ(on_disk.size(), 1u << 20) << i;
    bool same = true;
    for (size_t j = 0; same && j < on_disk.size(); j++) same = static_cast<unsigned char>(on_disk[j]) == ((j * 17 + i) & 0xff);
    EXPECT_TRUE(same) << i;
  }
  EXPECT_EQ(slurp(env.vault + "/big.bin"), big);
}

// The /proc folders of the processes started for `env` (they carry the
// same script variable): the program and its web processes.
static std::vector<std::string> processes_of(const Env& env) {
  // Unlike desktop_pid, which file the process runs is not asked, because web processes run
  // another one. The variable is inherited, so timeout and xvfb-run around the program are found
  // as well.
  const std::string mark = "LARKO_E2E_SCRIPT=" + env.root + "/script.js";
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    // Empty for a process that ended since the listing or may not be read, and such a process is
    // then not taken as one of ours.
    std::string environ = slurp(e.path().string() + "/environ");
    bool ours = false;
    for (size_t at = 0; at < environ.size();) {
      size_t end = environ.find('\0', at);
      if (end == std::string::npos) end = environ.size();
      if (environ.compare(at, end - at, mark) == 0) ours = true;
      at = end + 1;
    }
    if (ours) out.push_back(e.path().string());
  }
  return out;
}

// Whether a process started for `env` has the web-process extension mapped.
static bool extension_loaded_for(const Env& env) {
  for (const auto& p : processes_of(env))
    if (slurp(p + "/maps").find("liblarko-page-bytes.so") != std::string::npos) return true;
  return false;
}

// The descriptors the processes of `env` hold open whose target starts with
// one of `prefixes` ("/memfd:larko-answer" for the answers' memory files).
static std::vector<std::string> open_fds_of(const Env& env, const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  for (const auto& p : processes_of(env)) {
    // A process can end between the scan and this step. With the error code the listing is then
    // simply empty, and an end that leaves nothing open is what the callers want to see.
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(p + "/fd", ec)) {
      std::error_code ec2;
      // The link of a memory file reads like "/memfd:name (deleted)", so targets are compared by
      // their beginning and not as a whole. A descriptor closed in the meantime sets ec2 and is
      // left out.
      std::string target = fs::read_symlink(fd.path(), ec2).string();
      for (const auto& prefix : prefixes)
        if (!ec2 && target.rfind(prefix, 0) == 0) out.push_back(fd.path().string() + " -> " + target);
    }
  }
  return out;
}

// Reads through `files` (large answers handed to the page in one message
// rather than as a response body): every byte arrives for a megabyte, an
// empty and a non-UTF-8 file, many side by side and many in a row; listings
// and batches too; the scope's forbidden paths and the token are checked as
// before. `via_extension`: through the web-process extension (the program's
// own route), else through script calls (its fallback when the extension is
// not there).
static void check_file_reads(bool via_extension) {
  Env env;
  if (!via_extension) env.extra_env = "LARKO_NO_WEB_EXTENSION=1";
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 131 + (i >> 10)) & 0xff);
  std::ofstream(env.vault + "/big.bin", std::ios::binary) << big;
  std::ofstream(env.vault + "/empty.bin", std::ios::binary);
  std::string odd;
  // 400 rounds of all 256 byte values, 102400 bytes, so byte j is j & 0xff, which is what the
  // page's isOdd expects. Most of it is not valid UTF-8, so carrying it as text at any point would
  // change it.
  for (int k = 0; k < 400; k++)
    for (int b = 0; b < 256; b++) odd += static_cast<char>(b);
  std::ofstream(env.vault + "/odd.bin", std::ios::binary) << odd;
  // The length is given because the text holds a zero byte, at which it would otherwise end. The
  // \xc3 opens a UTF-8 sequence that the bracket after it does not continue.
  std::ofstream(env.vault + "/odd-small.bin", std::ios::binary) << std::string("\xff\xfe\0\x80\xc3(", 6);
  // Between one piece of a response body and the larger answers.
  std::ofstream(env.vault + "/odd-mid.bin", std::ios::binary) << odd.substr(0, 20000);
  // Long enough names that the listing is one of the large answers.
  const std::string deep = "/many/a-folder-whose-name-is-long-enough-to-make-the-listing-large";
  fs::create_directories(env.vault + deep);
  // The content is the file's number, so its size is the number of digits: note-123.md has 3
  // bytes. The page can then check name and size of each entry against each other.
  for (int i = 0; i < 1000; i++) std::ofstream(env.vault + deep + "/note-" + std::to_string(i) + ".md") << i;
  // Names beyond ASCII (two and three UTF-8 bytes, and beyond the BMP) in a
  // listing large enough to travel as one of the large answers.
  const std::string wide = "/wide/überlange-Ordner-名前-😀-damit-die-Liste-groß-wird-und-noch-etwas-länger";
  fs::create_directories(env.vault + wide);
  // Sizes run from 0 to 6 with the number in the name, which ties each size to its own entry. The
  // page cuts 6 units from the end of a name: the hyphen, two for the note sign, which is a
  // surrogate pair in JavaScript, and three for ".md".
  for (int i = 0; i < 800; i++) std::ofstream(env.vault + wide + "/é-" + std::to_string(i) + "-🎵.md") << std::string(i % 7, 'x');
  fs::create_directories(env.root + "/outside");
  std::ofstream(env.root + "/outside/secret.bin", std::ios::binary) << big;
  fs::create_directory_symlink(env.root + "/outside", env.vault + "/escape");
  // Set by the side thread and read after the run, when that thread has been joined.
  bool loaded = false;
  DesktopRun r = run_desktop(env, R"JS(
    const out = {};
    await shell.invoke("allow_vault_path", { path: VAULT });
    const expect = (i) => ((i * 131 + (i >> 10)) & 0xff);
    const isBig = (got) => { if (got.length !== 1048576) return false; for (let j = 0; j < got.length; j++) if (got[j] !== expect(j)) return false; return true; };
    const isOdd = (got) => { if (got.length !== 102400) return false; for (let j = 0; j < got.length; j++) if (got[j] !== (j & 0xff)) return false; return true; };
    out.reads = [];
    for (let i = 0; i < 20; i++) out.reads.push(isBig(await shell.files.read(VAULT + "/big.bin")));
    const side = await Promise.all(Array.from({ length: 8 }, (_, i) => shell.files.read(VAULT + (i % 2 ? "/big.bin" : "/odd.bin"))));
    out.side = side.map((b, i) => (i % 2 ? isBig(b) : isOdd(b)));
    out.empty = Array.from(await shell.files.read(VAULT + "/empty.bin"));
    out.odd = isOdd(await shell.files.read(VAULT + "/odd.bin"));
    out.oddSmall = Array.from(await shell.files.read(VAULT + "/odd-small.bin"));
    const mid = await shell.files.read(VAULT + "/odd-mid.bin");
    out.oddMid = mid.length === 20000 && mid.every((b, j) => b === (j & 0xff));
    const batch = await shell.files.readMany([VAULT + "/big.bin", VAULT + "/escape/secret.bin", VAULT + "/odd.bin", VAULT + "/empty.bin"]);
    out.batch = [isBig(batch[0].bytes), batch[1].error, isOdd(batch[2].bytes), batch[3].bytes.length];
    const tree = await shell.files.tree(VAULT + "/many");
    out.tree = tree.length;
    const dir = "a-folder-whose-name-is-long-enough-to-make-the-listing-large/note-";
    out.treeNames = tree.every((f) => { const n = f.path.slice(dir.length, -3); return f.path === dir + n + ".md" && f.size === n.length && String(Number(n)) === n; });
    out.treeDistinct = new Set(tree.map((f) => f.path)).size;
    const wideDir = "überlange-Ordner-名前-😀-damit-die-Liste-groß-wird-und-noch-etwas-länger/é-";
    const wide = await shell.files.tree(VAULT + "/wide");
    out.wide = wide.length;
    out.wideNames = wide.every((f) => { const n = f.path.slice(wideDir.length, -6); return f.path === wideDir + n + "-🎵.md" && f.size === Number(n) % 7; });
    out.wideDistinct = new Set(wide.map((f) => f.path)).size;
    // Each entry's time is the one the file's own stat gives.
    const some = wide.slice(0, 5);
    out.wideTimes = (await Promise.all(some.map((f) => shell.invoke("stat", { path: VAULT + "/wide/" + f.path }, "fs")))).every((st, i) => st.mtime === some[i].mtime);
    // A command's large reply (here a listing of some 100 KB) arrives whole too.
    const listed = await shell.invoke("read_dir", { path: VAULT + "/many/" + dir.slice(0, -6) }, "fs");
    out.listed = [listed.length, listed.filter((e) => e.isFile && /^note-\d+\.md$/.test(e.name)).length];
    out.bigText = (await shell.invoke("read_text_file", { path: VAULT + "/odd.bin" }, "fs")).length;
    const refusal = async (p) => { try { await shell.files.read(p); return "read"; } catch (e) { return String(e); } };
    out.refused = [];
    for (const p of [VAULT + "/../outside/secret.bin", VAULT + "/escape/secret.bin", "/etc/hostname", "relative/big.bin", "", VAULT + "/big\0.bin"])
      out.refused.push(await refusal(p));
    // The file commands that take the raw routes inside invoke, and the
    // listings, refuse the same table with the commands' own texts.
    const outcome = async (fn) => { try { await fn(); return "done"; } catch (e) { return String(e); } };
    out.refusedAll = [];
    for (const p of [VAULT + "/../outside/secret.bin", VAULT + "/escape/secret.bin", "/etc/hostname", "relative/big.bin", "", VAULT + "/big\0.bin"])
      out.refusedAll.push([
        await outcome(() => shell.invoke("read_dir", { path: p }, "fs")),
        await outcome(() => shell.files.tree(p)),
        await outcome(() => shell.invoke("read_file", { path: p }, "fs")),
        await outcome(() => shell.invoke("write_file", { path: p, data: "eA==" }, "fs")),
      ]);
    out.listMissing = await outcome(() => shell.invoke("read_dir", { path: VAULT + "/none" }, "fs"));
    out.smallB64 = await shell.invoke("read_file", { path: VAULT + "/odd-small.bin" }, "fs");
    out.midB64 = (await shell.invoke("read_file", { path: VAULT + "/odd-mid.bin" }, "fs")).length;
    out.written = [
      await shell.invoke("write_file", { path: VAULT + "/w.bin", data: "//4AgMMo" }, "fs"),
      await shell.invoke("write_file", { path: VAULT + "/w.bin", data: "YQ", append: true }, "fs"),
      await outcome(() => shell.invoke("write_file", { path: VAULT + "/w.bin", data: "@@@@" }, "fs")),
      await outcome(() => shell.invoke("write_file", { path: VAULT + "/w.bin", data: "YQ==", append: "yes" }, "fs")),
      // Base64 the page's strict decoder refuses or reads short (spare bits
      // set, whitespace, a short group, a space beyond ASCII's) is the
      // command's to judge, with the command's result.
      await shell.invoke("write_file", { path: VAULT + "/w2.bin", data: "YR==" }, "fs"),
      await shell.invoke("write_file", { path: VAULT + "/w2.bin", data: "YQ==\n   ", append: true }, "fs"),
      await shell.invoke("write_file", { path: VAULT + "/w2.bin", data: "YWJj ZGV", append: true }, "fs"),
      await outcome(() => shell.invoke("write_file", { path: VAULT + "/w2.bin", data: "YQ==\u00a0\u00a0\u00a0\u00a0", append: true }, "fs")),
    ];
    const status = async (url) => { const x = await fetch(url); return [x.status, await x.text()]; };
    out.noToken = await status("larko://app/__fs/read?t=guess&n=1&push=x-1&path=" + encodeURIComponent(VAULT + "/big.bin"));
    // Nothing is taken for a request this page is not waiting on, in either form.
    out.strayTake = [window.__LARKO_SHELL_TAKE__("x-1", "AAAA"), window.__LARKO_SHELL_TAKE__("x-1", new Uint8Array(4))];
    out.alive = isBig(await shell.files.read(VAULT + "/big.bin"));
    // The test looks at which route carried them while the program runs.
    await shell.files.write(VAULT + "/reads-done", new Uint8Array(1));
    await waitFor("the route checked", () => shell.invoke("exists", { path: VAULT + "/route-checked" }, "fs"), 120000);
    return out;
  )JS", [&] {
    // The look has to happen while the program runs, since its entries in /proc go away with it;
    // the page waits for the file written next. That file is written in any case, so a page that
    // did not get this far is not held up by it.
    if (wait_file(env.vault + "/reads-done", 240)) loaded = extension_loaded_for(env);
    std::ofstream(env.vault + "/route-checked") << loaded;
  });
  ASSERT_TRUE(r.result.is_object()) << "status " << r.status << "\n" << r.out << slurp(env.root + "/stderr.txt");
  const json& o = r.result;
  EXPECT_EQ(o["reads"], json(std::vector<bool>(20, true)));
  EXPECT_EQ(o["side"], json(std::vector<bool>(8, true)));
  EXPECT_EQ(o["empty"], json::array());
  EXPECT_EQ(o["odd"], true);
  EXPECT_EQ(o["oddSmall"], json({0xff, 0xfe, 0, 0x80, 0xc3, 0x28}));
  EXPECT_EQ(o["oddMid"], true);
  EXPECT_EQ(o["batch"], json({true, "forbidden path: " + env.vault + "/escape/secret.bin", true, 0}));
  EXPECT_EQ(o["tree"], 1000);
  EXPECT_EQ(o["treeNames"], true);
  EXPECT_EQ(o["treeDistinct"], 1000);
  EXPECT_EQ(o["wide"], 800);
  EXPECT_EQ(o["wideNames"], true);
  EXPECT_EQ(o["wideDistinct"], 800);
  EXPECT_EQ(o["wideTimes"], true);
  EXPECT_EQ(o["listed"], json({1000, 1000}));
  // Bytes that are not UTF-8 have no fixed length as text, so only a lower bound is given. The
  // ASCII half alone makes 128 * 400 = 51200 characters.
  EXPECT_GT(o["bigText"].get<int>(), 50000);
  const std::string out_rel = env.vault + "/../outside/secret.bin";
  // The direct route refuses the path with the zero byte as a malformed request, while the
  // commands in the table below name it as a forbidden path.
  EXPECT_EQ(o["refused"], json({"forbidden path: " + out_rel, "forbidden path: " + env.vault + "/escape/secret.bin",
                                "forbidden path: /etc/hostname", "forbidden path: relative/big.bin", "forbidden path: ",
                                "refused: malformed request"}));
  for (size_t i = 0; i < o["refusedAll"].size(); i++) {
    // The paths in the order the script used them. The last needs its explicit length of 9, four
    // characters on either side of the zero byte, or it would end at "/big".
    std::string path = i == 0 ? out_rel : i == 1 ? env.vault + "/escape/secret.bin" : i == 2 ? "/etc/hostname" : i == 3 ? "relative/big.bin" : i == 4 ? "" : env.vault + std::string("/big\0.bin", 9);
    // Listing, tree, read and write must give the same text for a path, although some of them take
    // other routes to the shell.
    EXPECT_EQ(o["refusedAll"][i], json(std::vector<std::string>(4, "forbidden path: " + path))) << i;
  }
  // The loop follows the size of the answer and would pass on an empty one, so the number is
  // checked too.
  EXPECT_EQ(o["refusedAll"].size(), 6u);
  EXPECT_EQ(o["listMissing"], "read_dir failed: No such file or directory (os error 2)");
  EXPECT_EQ(o["smallB64"], "//4AgMMo");
  // Base64 makes 4 characters from every 3 bytes begun: 20000 bytes are 6667 groups and so 26668
  // characters.
  EXPECT_EQ(o["midB64"], 26668);
  // A write that succeeds answers null. The refusals name the argument at issue: data for a text
  // that is not Base64, append for a value that is not a boolean.
  EXPECT_EQ(o["written"], json({nullptr, nullptr, "invalid args `data` for command `write_file`: invalid Base64 text",
                                "invalid args `append` for command `write_file`: invalid type: string \"yes\", expected a boolean",
                                nullptr, nullptr, nullptr, "invalid args `data` for command `write_file`: invalid Base64 text"}));
  // The accepted writes add up: "a" despite its spare bits, "a" despite the whitespace after it,
  // then "abc" and "de" around the space. The last text was refused and must have added nothing.
  EXPECT_EQ(slurp(env.vault + "/w2.bin"), "aaabcde");
  // The six bytes of the first write and the appended "a", whose Base64 came without padding. The
  // two refused calls after them would have replaced or lengthened the file, so seven bytes show
  // that they did not touch it.
  EXPECT_EQ(slurp(env.vault + "/w.bin"), std::string("\xff\xfe\0\x80\xc3(a", 7));
  EXPECT_EQ(slurp(env.root + "/outside/secret.bin"), big);
  EXPECT_EQ(o["noToken"], json({403, "refused: the call carries no valid token"}));
  EXPECT_EQ(o["strayTake"], json({false, false}));
  EXPECT_EQ(o["alive"], true);
  // Works in both directions: the normal run must have the library mapped, and the other must not,
  // or it would have tested the same route twice.
  EXPECT_EQ(loaded, via_extension);
  // The program reports a change of route in its error output. In neither run may it do so, as the
  // reads would then no longer show what the route under test can do.
  EXPECT_EQ(slurp(env.root + "/stderr.txt").find("large answers go by script call"), std::string::npos);
  EXPECT_EQ(r.status, 0);
}

TEST(DesktopE2E, FileReadsArriveWholeAndKeepTheScope) { check_file_reads(true); }

TEST(DesktopE2E, FileReadsArriveWholeThroughScriptCalls) { check_file_reads(false); }

// The page reloads while reads are on their way: one the shell is still
// reading (from a pipe the test feeds only after the reload), several large
// ones being handed over. The new page reads whole files at once, the old
// reads end (no request left hanging in the shell, no memory file or
// descriptor left open in any of the program's processes), and the program
// exits cleanly.
static void check_reload_mid_read(bool via_extension) {
  Env env;
  if (!via_extension) env.extra_env = "LARKO_NO_WEB_EXTENSION=1";
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 131 + (i >> 10)) & 0xff);
  std::ofstream(env.vault + "/big.bin", std::ios::binary) << big;
  const std::string pipe = env.vault + "/slow.fifo";
  // A pipe lets the test decide when a read can finish: the shell's read stays open until the test
  // has written and closed its end.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // What must not stay open: the memory files of large answers and the pipe, which a process shows
  // under its path.
  const std::vector<std::string> held = {"/memfd:larko-answer", pipe};
  // A reader gone before the pipe is fed fails the test instead of ending it.
  ::signal(SIGPIPE, SIG_IGN);
  bool pipe_opened = false, pipe_fed = false, old_reads_ended = false, nothing_left = false;
  std::vector<std::string> left;
  // The script runs once in each of the two documents; the session storage survives the reload and
  // tells them apart. The first starts its reads, ignores how they end, reloads and then waits for
  // ever, so that it gives no result. Only the second document returns one.
  DesktopRun r = run_desktop(env, R"JS(
    await shell.invoke("allow_vault_path", { path: VAULT });
    const expect = (i) => ((i * 131 + (i >> 10)) & 0xff);
    const isBig = (got) => { if (got.length !== 1048576) return false; for (let j = 0; j < got.length; j++) if (got[j] !== expect(j)) return false; return true; };
    const exists = (name) => shell.invoke("exists", { path: VAULT + "/" + name }, "fs");
    if (sessionStorage.getItem("e2e-phase") !== "after-reload") {
      sessionStorage.setItem("e2e-phase", "after-reload");
      shell.files.read(VAULT + "/slow.fifo").catch(() => undefined);
      await waitFor("the shell reading the pipe", () => exists("pipe-open"), 240000);
      for (let i = 0; i < 6; i++) shell.files.read(VAULT + "/big.bin").catch(() => undefined);
      shell.invoke("read_file", { path: VAULT + "/big.bin" }, "fs").catch(() => undefined);
      shell.invoke("read_dir", { path: VAULT }, "fs").catch(() => undefined);
      location.reload();
      await new Promise(() => undefined);
    }
    const out = {};
    await shell.files.write(VAULT + "/reloaded", new Uint8Array(1));
    await waitFor("the old reads ended", () => exists("old-reads-ended"), 240000);
    out.reads = [];
    for (let i = 0; i < 3; i++) out.reads.push(isBig(await shell.files.read(VAULT + "/big.bin")));
    const side = await Promise.all(Array.from({ length: 4 }, () => shell.files.read(VAULT + "/big.bin")));
    out.side = side.every(isBig);
    out.listed = (await shell.invoke("read_dir", { path: VAULT }, "fs")).map((e) => e.name).sort();
    await shell.files.write(VAULT + "/reads-done", new Uint8Array(1));
    await waitFor("the descriptors checked", () => exists("fds-checked"), 240000);
    return out;
  )JS", [&] {
    // The shell opens the pipe for its read: a writer can open it then.
    for (int i = 0; i < 2400 && !pipe_opened; i++) {
      // Opening a pipe for writing without blocking fails as long as nobody has it open for
      // reading. The first success therefore proves that the shell's read has begun; until then it
      // is tried again for about 240 seconds.
      int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      pipe_opened = true;
      std::ofstream(env.vault + "/pipe-open") << 1;
      // Fed once the page has reloaded: the read ends for a page that is gone.
      if (wait_file(env.vault + "/reloaded", 240)) {
        ::fcntl(fd, F_SETFL, 0);
        // Two MiB are more than the pipe holds, so the writes can finish only while the shell goes
        // on reading. The descriptor was set back to blocking just before, so a full pipe makes
        // the write wait instead of fail.
        std::string data(2 << 20, 'p');
        size_t done = 0;
        while (done < data.size()) {
          ssize_t n = ::write(fd, data.data() + done, data.size() - done);
          // With SIGPIPE ignored, a reader that has gone shows here as a failed write. The loop
          // ends and pipe_fed stays false, which the check after the run reports.
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        pipe_fed = done == data.size();
      }
      ::close(fd);
    }
    // Every old read answered: the pipe closed, no memory file held.
    for (int i = 0; i < 1200 && !old_reads_ended; i++) {
      // Polled, because the reads end some time after the pipe is closed. The test's own end of
      // the pipe cannot appear here: it is closed already, and the test's process does not carry
      // the script variable.
      old_reads_ended = open_fds_of(env, held).empty();
      if (!old_reads_ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Written even when descriptors are still open, so the page goes on and the run ends; the flag
    // is what decides afterwards.
    std::ofstream(env.vault + "/old-reads-ended") << old_reads_ended;
    if (wait_file(env.vault + "/reads-done", 240)) {
      // A second look after the new page has read large files itself: the memory files of those
      // answers have to be let go as well. The last list is kept so that a failure can name the
      // descriptors.
      for (int i = 0; i < 1200 && !nothing_left; i++) {
        left = open_fds_of(env, held);
        nothing_left = left.empty();
        if (!nothing_left) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    std::ofstream(env.vault + "/fds-checked") << nothing_left;
  });
  ASSERT_TRUE(r.result.is_object()) << "status " << r.status << "\n" << r.out << slurp(env.root + "/stderr.txt");
  EXPECT_TRUE(pipe_opened);
  EXPECT_TRUE(pipe_fed) << "the shell stopped reading the pipe before it was fed";
  EXPECT_TRUE(old_reads_ended);
  EXPECT_TRUE(nothing_left) << json(left).dump();
  EXPECT_EQ(r.result["reads"], json({true, true, true}));
  EXPECT_EQ(r.result["side"], true);
  // The listing was taken after the old reads had ended and before the page wrote reads-done, so
  // exactly these five names are there, and a leftover working file would show as a sixth.
  EXPECT_EQ(r.result["listed"], json({"big.bin", "old-reads-ended", "pipe-open", "reloaded", "slow.fifo"}));
  // A reload is not a web process that fails to answer: the route stays.
  EXPECT_EQ(slurp(env.root + "/stderr.txt").find("large answers go by script call"), std::string::npos);
  EXPECT_EQ(r.status, 0);
}

TEST(DesktopE2E, ReloadDuringReadsLeavesNothingBehind) { check_reload_mid_read(true); }

TEST(DesktopE2E, ReloadDuringReadsLeavesNothingBehindThroughScriptCalls) { check_reload_mid_read(false); }
