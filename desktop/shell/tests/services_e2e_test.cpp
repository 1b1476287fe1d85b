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

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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

bool netns_permitted() { return std::system("unshare -n true >/dev/null 2>&1") == 0; }

// Runs `inner` (a shell command line) in a fresh network namespace with its
// loopback up and, when `lan` is set, a veth "LAN" with the default route.
int in_netns(const std::string& inner, std::string& out, bool lan = false) {
  std::string setup = "ip link set lo up";
  if (lan)
    setup += " && ip link add v0 type veth peer name v1 && ip addr add 10.9.0.1/24 dev v0 && ip addr add 10.9.0.2/24 dev v1"
             " && ip link set v0 up && ip link set v1 up && ip route add default dev v0";
  std::string q = setup + " && " + inner;
  std::string esc;
  for (char c : q) esc += c == '\'' ? std::string("'\\''") : std::string(1, c);
  FILE* p = popen(("unshare -n sh -c '" + esc + "'").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  while (fgets(buf, sizeof buf, p)) out += buf;
  int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The desktop program with `script` run in its page; the script's JSON result.
json run_desktop(const Sandbox& sb, const std::string& script, const std::string& after = "true", bool lan = false) {
  std::string path = sb.root + "/script.js";
  std::ofstream(path) << slurp(std::string(LARKO_SOURCE_DIR) + "/desktop/shell/tests/e2e/support.js") << script;
  std::string cmd = "cd " + sb.root + " && env HOME=" + sb.root + "/home XDG_DATA_HOME=" + sb.root +
                    "/xdg XDG_CACHE_HOME=" + sb.root + "/cache LARKO_E2E_SCRIPT=" + path +
                    " timeout 150 xvfb-run -a -s '-screen 0 1280x1024x24' " + LARKO_DESKTOP_BIN + " 2>" + sb.root +
                    "/stderr.txt; echo EXIT=$?; " + after;
  std::string out;
  in_netns(cmd, out, lan);
  auto at = out.find("E2E-RESULT ");
  json r;
  if (at != std::string::npos) r = json::parse(out.substr(at + 11, out.find('\n', at) - at - 11), nullptr, false);
  r["__out"] = out;
  if (!r.contains("pdf") && !r.contains("server"))
    std::fprintf(stderr, "output:\n%s\nstderr:\n%s\n", out.c_str(), slurp(sb.root + "/stderr.txt").c_str());
  return r;
}

TEST(ServicesE2E, ExportsThePageAsPdf) {
  if (!netns_permitted()) GTEST_SKIP() << "network namespaces not permitted here";
  Sandbox sb;
  std::string pdf = sb.root + "/导出.pdf";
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
    return out;
  )JS");
  ASSERT_TRUE(r.contains("pdf")) << r["__out"];
  EXPECT_EQ(r["supported"], json({{"ok", true}, {"value", true}}));
  EXPECT_EQ(r["pdf"], json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(r["empty"]["error"], "导出失败：没有给出保存位置");
  EXPECT_EQ(r["relative"]["error"], "导出失败：保存位置必须是完整路径（out.pdf）");
  EXPECT_EQ(r["missing"]["error"], "invalid args `path` for command `export_pdf`: command export_pdf missing required key path");
  EXPECT_EQ(r["unwritable"]["ok"], false);
  ASSERT_TRUE(fs::exists(pdf));
  std::string txt = sb.root + "/out.txt";
  ASSERT_EQ(std::system(("pdftotext '" + pdf + "' '" + txt + "'").c_str()), 0);
  EXPECT_NE(slurp(txt).find("打印测试 Larko PDF 中文内容"), std::string::npos) << slurp(txt);
}

}  // namespace
