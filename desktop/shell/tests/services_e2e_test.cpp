// The desktop program's services end to end, under Xvfb and inside a network
// namespace of the test's own (the local server takes :8080 and UDP 9999
// there, and the diagnostics' broadcast stays inside).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Starts the built desktop program on a virtual display with a script in its page, then judges the
// JSON the script returns and the files and logs left behind. run_desktop writes the script,
// builds a shell command and gives it to in_netns, which runs it in a fresh network namespace and
// collects its output. A Sandbox holds the home, data and cache folders, so later starts in the
// same one continue from the stored state, while the ports are free again each time.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Owns the test's folder and deletes it at the end of the scope. Pass it by reference: a copy
// would delete the folder too when it goes. The remove_all overload with an error_code reports a
// failure there instead of throwing out of the destructor.
struct Sandbox {
  std::string root;
  Sandbox() {
    char tmpl[] = "/tmp/larko-svc-e2e-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root + "/home");
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// True only if unshare could make the namespace and the command in it ran. in_netns uses the same
// plain "unshare -n", without the user namespace that enter_private_netns() falls back on, so a
// run without the privilege skips these tests.
bool netns_permitted() { return std::system("unshare -n true >/dev/null 2>&1") == 0; }

// Runs `inner` (a shell command line) in a fresh network namespace with its
// loopback up and, when `lan` is set, a veth "LAN" with the default route.
int in_netns(const std::string& inner, std::string& out, bool lan = false) {
  // Both ends of the veth pair stay in this namespace. The pair provides addresses other than
  // loopback and a default route, so there is a LAN address to find.
  std::string setup = "ip link set lo up";
  if (lan)
    setup += " && ip link add v0 type veth peer name v1 && ip addr add 10.9.0.1/24 dev v0 && ip addr add 10.9.0.2/24 dev v1"
             " && ip link set v0 up && ip link set v1 up && ip route add default dev v0";
  std::string q = setup + " && " + inner;
  std::string esc;
  // The whole line is passed to sh inside single quotes, where nothing can be escaped. Each quote
  // in it therefore closes the string, adds an escaped quote and opens it again: a'b becomes
  // a'\''b, which the shell reads as a'b.
  for (char c : q) esc += c == '\'' ? std::string("'\\''") : std::string(1, c);
  FILE* p = popen(("unshare -n sh -c '" + esc + "'").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  while (fgets(buf, sizeof buf, p)) out += buf;
  // pclose gives a wait status, not an exit code. An end by signal yields -1, as a failed popen
  // does; run_desktop ignores the code and goes by the output.
  int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The desktop program with `script` run in its page; the script's JSON result.
json run_desktop(const Sandbox& sb, const std::string& script, const std::string& after = "true", bool lan = false,
                 bool background = false, const std::string& before = "") {
  // support.js is put in front of the test's script in one file, so the script can use what it
  // defines. Each start overwrites the file of the one before.
  std::string path = sb.root + "/script.js";
  std::ofstream(path) << slurp(std::string(LARKO_SOURCE_DIR) + "/desktop/shell/tests/e2e/support.js") << script;
  // Standard output stays on the pipe for the result line, while standard error goes to a file
  // that each start overwrites. The timeout ends a program that hangs after 600 seconds, and
  // "xvfb-run -a" picks a free display number.
  std::string cmd = "cd " + sb.root + " && env HOME=" + sb.root + "/home XDG_DATA_HOME=" + sb.root +
                    "/xdg XDG_CACHE_HOME=" + sb.root + "/cache LARKO_E2E_SCRIPT=" + path +
                    // The local server's first start on a busy machine: a patient
                    // readiness limit, and cheap password hashes (the child inherits both).
                    " LARKO_LOCAL_SERVER_READY_SECONDS=180 PELNIK_PASSWORD_HASH_MEMORY_KIB=256" +
                    " timeout 600 xvfb-run -a -s '-screen 0 1280x1024x24' " + LARKO_DESKTOP_BIN + " 2>" + sb.root +
                    "/stderr.txt";
  // With `background`, `after` runs beside the program; then what still listens on the server's ports.
  if (background)
    cmd = "(" + cmd + ") & DPID=$!; " + after + "; wait $DPID; echo LISTEN-BEGIN; ss -Hltnu '( sport = :8080 or sport = :9999 )'; echo LISTEN-END";
  else
    cmd += "; " + after;
  // `before` runs in the same shell, hence in the same namespace: the program can reach a server
  // started there over loopback, and `after` can read variables it set, such as SPID.
  if (!before.empty()) cmd = before + "; " + cmd;
  std::string out;
  in_netns(cmd, out, lan);
  auto at = out.find("E2E-RESULT ");
  json r;
  // The marker is 11 characters long and the JSON runs to the end of its line: with the marker at
  // 40 and the newline at 100, substr takes 49 characters from 51.
  if (at != std::string::npos) r = json::parse(out.substr(at + 11, out.find('\n', at) - at - 11), nullptr, false);
  // Without a result line r is still null here, and this assignment makes it an object, so callers
  // can test it for keys and print the output.
  r["__out"] = out;
  // 13 is the length of "LISTEN-BEGIN" with its newline. An empty text between the markers means
  // that nothing listens; without the markers the key is not set, and reading it gives null, which
  // does not equal "".
  auto lb = out.find("LISTEN-BEGIN\n"), le = out.find("LISTEN-END");
  if (lb != std::string::npos && le != std::string::npos) r["__listening"] = out.substr(lb + 13, le - lb - 13);
  // "pdf" comes from the export test and "server" from the seeding scripts. The other scripts
  // return neither key, so their output is printed even when they succeed.
  if (!r.contains("pdf") && !r.contains("server"))
    std::fprintf(stderr, "output:\n%s\nstderr:\n%s\n", out.c_str(), slurp(sb.root + "/stderr.txt").c_str());
  return r;
}

TEST(ServicesE2E, ExportsThePageAsPdf) {
  if (!netns_permitted()) GTEST_SKIP() << "network namespaces not permitted here";
  Sandbox sb;
  std::string pdf = sb.root + "/home/导出.pdf";        // in the file scope (the home folder)
  std::string outside = sb.root + "/outside.pdf";       // not in it
  // One start makes one good export and five that must be refused. json(...).dump() turns a path
  // into a quoted and escaped literal, so it can be spliced into the script whatever characters it
  // holds.
  json r = run_desktop(sb, R"JS(
    await waitFor("the interface", () => document.querySelector("[data-app-root]"));
    const mark = document.createElement("div");
    mark.textContent = "打印测试 Larko PDF 中文内容";
    mark.style.fontSize = "28px";
    document.body.prepend(mark);
    const out = {};
    out.supported = await call("export_pdf_supported", { any: 1 });
    out.pdf = await call("export_pdf", { path: )JS" + json(pdf).dump() + R"JS( });
    out.empty = await call("export_pdf", { path: "" });
    out.relative = await call("export_pdf", { path: "out.pdf" });
    out.missing = await call("export_pdf", {});
    out.unwritable = await call("export_pdf", { path: "/proc/nope/x.pdf" });
    out.outside = await call("export_pdf", { path: )JS" + json(outside).dump() + R"JS( });
    return out;
  )JS");
  ASSERT_TRUE(r.contains("pdf")) << r["__out"];
  EXPECT_EQ(r["supported"], json({{"ok", true}, {"value", true}}));
  EXPECT_EQ(r["pdf"], json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(r["empty"]["error"], "导出失败：没有给出保存位置");
  EXPECT_EQ(r["relative"]["error"], "导出失败：保存位置必须是完整路径（out.pdf）");
  EXPECT_EQ(r["missing"]["error"], "invalid args `path` for command `export_pdf`: command export_pdf missing required key path");
  // The path could not be written in any case, but the scope check answers first, so the error is
  // the forbidden path and not a failed write.
  EXPECT_EQ(r["unwritable"]["error"], "forbidden path: /proc/nope/x.pdf");
  EXPECT_EQ(r["outside"]["error"], "forbidden path: " + outside);
  EXPECT_FALSE(fs::exists(outside)) << "nothing is written outside the file scope";
  ASSERT_TRUE(fs::exists(pdf));
  std::string txt = sb.root + "/out.txt";
  // The page's text must be in the PDF as text, not as a picture, for this to find it. A machine
  // without pdftotext fails here; the test is not skipped.
  ASSERT_EQ(std::system(("pdftotext '" + pdf + "' '" + txt + "'").c_str()), 0);
  EXPECT_NE(slurp(txt).find("打印测试 Larko PDF 中文内容"), std::string::npos) << slurp(txt);
}

TEST(ServicesE2E, LocalServerFromTheScreenReachesABrowser) {
  if (!netns_permitted()) GTEST_SKIP() << "network namespaces not permitted here";
  Sandbox sb;
  const std::string email = "me-e2e001@larko.local";
  const std::string password = "0123456789abcdefghijklmn";
  // Title and password go unquoted into the browser's shell command and unescaped between double
  // quotes in the script, so keep spaces, quotes and shell characters out of them.
  const std::string title = "桌面写的笔记";
  // First start: the account the interface keeps (stored in clear text by an
  // earlier version; it is read and sealed).
  fs::create_directories(sb.root + "/vault");
  json seed = run_desktop(sb, R"JS(
    localStorage.setItem("pelnik.desktop.state.v1", JSON.stringify({ vaults: { "-7": { id: -7, name: "磁盘库", localPath: )JS" +
                                  json(sb.root + "/vault").dump() + R"JS( } } }));
    localStorage.setItem("pelnik.activeVault", "-7");
    localStorage.setItem("pelnik.welcomed", "1");
    localStorage.setItem("pelnik.localServer.cred", JSON.stringify({ email: )JS" + json(email).dump() +
                                  R"JS(, password: )JS" + json(password).dump() + R"JS( }));
    return { server: "seeded" };
  )JS");
  // The later starts build on this stored state, so the test stops here if the seeding failed.
  ASSERT_EQ(seed["server"], "seeded") << seed["__out"];

  // Second start: write a note, switch the local server on from its screen
  // (which signs in and syncs), and let a browser on the same server find the
  // note while the program runs.
  std::string browser = "node " + std::string(LARKO_SOURCE_DIR) + "/desktop/shell/tests/e2e/browser_receives.mjs " +
                        "http://127.0.0.1:8080 " + email + " " + password + " " + title + " " +
                        std::string(LARKO_SOURCE_DIR) + "/desktop/node_modules";
  // Script and shell meet through two files. The script writes signals/ready once the server holds
  // the note; the shell then runs the browser and touches signals/browser-done. The script returns
  // only after that, so the program and its server are still up while the browser reads.
  std::string script = R"JS(
    const ROOT = )JS" + json(sb.root).dump() + R"JS(;
    const out = {};
    const button = (text) => Array.from(document.querySelectorAll("button")).find((b) => b.textContent.trim() === text);
    // Clicked as soon as it shows: the folder vault's permission may still
    // be on its way, and the note is made all the same.
    (await waitFor("the new-note button", () => document.querySelector('button[aria-label="新建笔记"]'))).click();
    const editor = await waitFor("the editor", () => document.querySelector(".cm-content"));
    editor.focus();
    await sleep(300);
    document.execCommand("insertText", false, "# )JS" + title + R"JS(\n\n来自桌面程序\n");
    await waitFor("the note in the tree", () => fileRow(")JS" + title + R"JS("));
    const item = await waitFor("the local-server item", () => button("本机同步：关"));
    item.click();
    const sw = await waitFor("the switch", () => document.querySelector('.ls-block input[role="switch"]'));
    sw.click();
    await waitFor("the server running", () => document.querySelector(".ls-diag") && button("本机同步：开"));
    out.sealed = !localStorage.getItem("pelnik.localServer.cred").includes(")JS" + password + R"JS(");
    out.status = await call("local_server_status");
    out.lan = document.querySelector(".ls-lan b") ? document.querySelector(".ls-lan b").textContent : null;
    await waitFor("the diagnostics' addresses", () => document.querySelectorAll(".ls-addrs code").length > 0);
    out.addrs = Array.from(document.querySelectorAll(".ls-addrs code")).map((e) => e.textContent);
    button("关闭").click();
    // Wait until the server has the note (asked as the same account).
    const api = "http://127.0.0.1:8080/api/v1";
    const login = await (await fetch(api + "/auth/login", { method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ email: )JS" + json(email).dump() + R"JS(, password: )JS" + json(password).dump() + R"JS( }) })).json();
    const h = { Authorization: "Bearer " + login.access_token, "X-Device-Id": "e2e-check" };
    out.pushed = await waitFor("the note on the server", async () => {
      const vs = await (await fetch(api + "/vaults", { headers: h })).json();
      for (const v of vs.vaults || []) {
        const page = await (await fetch(api + "/sync/changes?vault_id=" + v.id + "&cursor=0&limit=500", { headers: h })).json();
        const hit = (page.changes || []).find((c) => c.path.includes(")JS" + title + R"JS("));
        if (hit) return hit.path;
      }
      return null;
    }, 120000);
    // The signals go through a folder of their own: the sandbox's root holds
    // the home folder, and no folder above the home folder is allowed.
    await call("allow_vault_path", { path: ROOT + "/signals" });
    await call("write_text_file", { path: ROOT + "/signals/ready", contents: "1" }, "fs");
    await waitFor("the browser", async () => (await call("exists", { path: ROOT + "/signals/browser-done" }, "fs")).value === true, 240000);
    return out;
  )JS";
  fs::create_directories(sb.root + "/signals");
  // Waits for the script's signal for at least 1500 times 0.2 seconds, or 300 seconds, and gives
  // up early when the program is gone. browser-done is touched even if the browser failed or never
  // ran, so that the script does not wait out its limit; the verdict is the BROWSER-OK checked
  // below.
  std::string after = "for i in $(seq 1 1500); do [ -f " + sb.root + "/signals/ready ] && break; kill -0 $DPID 2>/dev/null || break; sleep 0.2; done; [ -f " + sb.root + "/signals/ready ] && " + browser +
                      " > " + sb.root + "/browser.txt 2>&1; touch " + sb.root + "/signals/browser-done";
  // The browser runs beside the program: start the program in the background.
  json r = run_desktop(sb, script, after, /*lan=*/true, /*background=*/true);
  ASSERT_TRUE(r.contains("pushed")) << r["__out"] << slurp(sb.root + "/stderr.txt") << "browser: " << slurp(sb.root + "/browser.txt");
  // The first start stored the password in clear text; true means the stored record no longer
  // contains it.
  EXPECT_TRUE(r["sealed"].get<bool>());
  EXPECT_EQ(r["status"]["value"]["running"], true);
  // The block's LAN address is the diagnostics' first one: one rule for both.
  ASSERT_FALSE(r["addrs"].empty()) << r["addrs"];
  EXPECT_EQ(r["lan"], r["addrs"][0]) << r["addrs"];
  EXPECT_NE(r["pushed"].get<std::string>().find(title), std::string::npos);
  EXPECT_NE(slurp(sb.root + "/browser.txt").find("BROWSER-OK"), std::string::npos) << slurp(sb.root + "/browser.txt");
  // The server's log reached the program's standard error, and nothing of it outlives the program.
  EXPECT_NE(slurp(sb.root + "/stderr.txt").find("[pelnik-server] "), std::string::npos);
  EXPECT_EQ(r["__listening"], "") << "a server stayed behind";

  // Third start, the switch left on: the program does not start the server
  // by itself, and the account of it says so instead of "connected" and a
  // guess about server versions.
  json third = run_desktop(sb, R"JS(
    const out = {};
    const item = await waitFor("the sync item", () => Array.from(document.querySelectorAll(".st-sync")).find((b) => b.textContent.includes("本机同步没开")), 60000)
      .catch((e) => String(e) + " / " + Array.from(document.querySelectorAll(".st-item")).map((b) => b.textContent + " [" + b.title + "]").join(" | "));
    out.item = typeof item === "string" ? item : item.textContent.trim();
    out.title = typeof item === "string" ? "" : item.title;
    document.querySelector('button[aria-label="设置"]')?.click();
    out.row = await waitFor("the account row", () => Array.from(document.querySelectorAll(".set-row")).map((e) => e.textContent).find((t) => t.includes("这台电脑上的同步服务")), 30000).catch((e) => String(e));
    out.error = document.querySelector(".set-error")?.textContent ?? null;
    return out;
  )JS", "true", /*lan=*/true);
  // If the expected text never shows, the script returns a string listing the status items it did
  // find, so a failure here tells what the page displayed. The title is then empty and would pass
  // the next check, which relies on this one.
  EXPECT_EQ(third["item"], "本机同步没开") << third.dump() << third["__out"];
  EXPECT_EQ(third["title"].get<std::string>().find("版本"), std::string::npos) << third.dump();
  EXPECT_NE(third["row"].get<std::string>().find("这台电脑上的同步服务没有在运行"), std::string::npos) << third.dump();
  // The script gives null when no error element is shown, and get<std::string>() throws on null,
  // so this line also demands that an error is there.
  EXPECT_EQ(third["error"].get<std::string>().find("版本"), std::string::npos) << third.dump();
}

// Signed in to another sync server on this machine (another port), the
// user switches the local server on and off: that account stays signed in
// and its folder vault keeps syncing with it.
TEST(ServicesE2E, LocalServerSwitchKeepsAnotherServersAccount) {
  if (!netns_permitted()) GTEST_SKIP() << "network namespaces not permitted here";
  Sandbox sb;
  const std::string email = "other-admin@example.com";
  const std::string password = "other-password-123";
  fs::create_directories(sb.root + "/vault");
  fs::create_directories(sb.root + "/other");
  // Gives the folder vault a note from the start, so the first sync has something to send.
  std::ofstream(sb.root + "/vault/kept.md") << "# kept\n\nsynced to the other server\n";
  json seed = run_desktop(sb, R"JS(
    localStorage.setItem("pelnik.desktop.state.v1", JSON.stringify({ vaults: { "-7": { id: -7, name: "small-vault", localPath: )JS" +
                                  json(sb.root + "/vault").dump() + R"JS( } } }));
    localStorage.setItem("pelnik.activeVault", "-7");
    localStorage.setItem("pelnik.welcomed", "1");
    return { server: "seeded" };
  )JS");
  ASSERT_EQ(seed["server"], "seeded") << seed["__out"];

  // The server's program is expected in the same folder as the desktop program.
  const std::string server = fs::path(LARKO_DESKTOP_BIN).parent_path().string() + "/pelnik-server";
  // The other server: port 18080, no discovery responder (the local server has its own).
  const std::string before = "env PELNIK_DB=sqlite PELNIK_DATA_DIR=" + sb.root + "/other PELNIK_LISTEN=127.0.0.1:18080" +
                             " PELNIK_DISCOVERY=false PELNIK_PASSWORD_HASH_MEMORY_KIB=256 PELNIK_ADMIN_EMAIL=" + email +
                             " PELNIK_ADMIN_PASSWORD=" + password + " " + server + " >" + sb.root + "/other.log 2>&1 & SPID=$!";
  const std::string after = "kill $SPID; wait $SPID";
  // setField calls the prototype's own setter and fires a bubbling input event, because a
  // framework that tracks the value on the element, as React does, would ignore a plain
  // assignment. The first sync is awaited with either ending, synced or failed, so a failure is
  // reported by the check below and not as a time-out. out.after is read before the second sync is
  // clicked and so shows the state the switch left behind.
  json r = run_desktop(sb, R"JS(
    const out = {};
    const button = (text) => Array.from(document.querySelectorAll("button")).find((b) => b.textContent.trim() === text);
    const syncItem = () => document.querySelector(".st-sync");
    const setField = (label, value) => {
      const el = document.querySelector('input[aria-label="' + label + '"]');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, value);
      el.dispatchEvent(new Event("input", { bubbles: true }));
    };
    const toasts = () => Array.from(document.querySelectorAll(".toast")).map((t) => t.textContent);
    (await waitFor("the sync item", () => syncItem() && syncItem().textContent.includes("本地模式"))) && syncItem().click();
    await waitFor("the login screen", () => document.querySelector('input[aria-label="服务器地址"]'));
    setField("服务器地址", "http://127.0.0.1:18080");
    setField("账号", )JS" + json(email).dump() + R"JS();
    setField("密码", )JS" + json(password).dump() + R"JS();
    await sleep(100);
    document.querySelector("button.lg-submit").click();
    out.first = await waitFor("the first sync", () => syncItem() && ["已同步", "同步失败"].find((t) => syncItem().textContent.includes(t)), 120000);
    // On and off from the local server's screen.
    (await waitFor("the local-server item", () => button("本机同步：关"))).click();
    (await waitFor("the switch", () => document.querySelector('.ls-block input[role="switch"]'))).click();
    await waitFor("the server running", () => button("本机同步：开"), 240000);
    const sw = await waitFor("the switch on", () => { const e = document.querySelector('.ls-block input[role="switch"]'); return e && e.checked && !e.disabled && e; });
    sw.click();
    await waitFor("the server stopped", () => button("本机同步：关"), 120000);
    out.toasts = toasts();
    button("关闭")?.click();
    // Still signed in: a sync now runs against the other server and ends synced.
    await sleep(500);
    out.after = syncItem().textContent.trim();
    syncItem().click();
    out.synced = await waitFor("a sync after the switch", () => syncItem() && !syncItem().textContent.includes("同步中") && syncItem().textContent.trim(), 120000);
    return out;
  )JS", after, /*lan=*/true, /*background=*/false, before);
  // "synced" is the last value the script sets, so its presence shows that every step before it
  // was passed.
  ASSERT_TRUE(r.contains("synced")) << r["__out"] << slurp(sb.root + "/stderr.txt") << slurp(sb.root + "/other.log");
  EXPECT_EQ(r["first"], "已同步") << r.dump();
  EXPECT_NE(r["toasts"].dump().find("已停止本机同步服务"), std::string::npos) << r["toasts"];
  // This is the text the sync item had before signing in; seeing it again would mean that the
  // account was dropped.
  EXPECT_EQ(r["after"].get<std::string>().find("本地模式"), std::string::npos) << r.dump();
  EXPECT_NE(r["synced"].get<std::string>().find("已同步"), std::string::npos) << r.dump();
}

}  // namespace
