/*
 * Checks the firewall code by running it against shell scripts that play netsh and PowerShell, so
 * no real rule is read or written. Each test that starts a program makes a temporary folder,
 * points a process runner at it, and writes a script with a chosen exit code and standard error.
 * It then compares both the answer and the arguments the script recorded. Until a script is
 * written the runner finds no program, so the missing-tool checks come first.
 */
#include "firewall/firewall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

TEST(Firewall, CommandLinesReadBackAsTheArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"advfirewall", "name=Larko Note Sync Server"}, R"("netsh" advfirewall "name=Larko Note Sync Server")"},
      {{""}, R"("p" "")"},
      {{"a\tb"}, "\"p\" \"a\tb\""},
      {{R"(say "hi")"}, R"("p" "say \"hi\"")"},
      {{R"(a\"b)"}, R"("p" a\\\"b)"},
      {{R"(C:\dir\ x\)"}, R"("p" "C:\dir\ x\\")"},
      {{R"(C:\dir\)"}, R"("p" C:\dir\)"},
  };
  for (const auto& c : cases) {
    std::string prog = c.args.size() == 2 ? "netsh" : "p";
    EXPECT_EQ(larko::windows_command_line(prog, c.args), c.want);
  }
}

// Stand-in tools in the program's folder: each records its arguments (one
// per line) and answers with the given exit code and standard error.
struct Tools {
  fs::path dir;
  Tools() {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/larko-fw-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Tools() { fs::remove_all(dir); }
  void make(const std::string& name, int code, const std::string& err) {
    auto p = dir / name;
    // The error text sits inside single quotes in the script, so it must not contain one. Each run
    // overwrites the recorded arguments.
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir / (name + ".args")).string()
                     << "'\necho 'noise on stdout'\nprintf '%s' '" << err << "' >&2\nexit " << code << "\n";
    chmod(p.c_str(), 0755);
  }
  std::string args(const std::string& name) {
    std::ifstream f(dir / (name + ".args"));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

TEST(Firewall, StatusIsJudgedByNetshsExitCode) {
  Tools t;
  auto run = larko::local_process_runner(t.dir.string());
  auto st = larko::windows_firewall_status(run);
  EXPECT_EQ(st.json(), R"({"supported":true,"allowed":false,"detail":"查不了防火墙状态：program not found"})");
  t.make("netsh", 0, "");
  st = larko::windows_firewall_status(run);
  EXPECT_EQ(st.json(), R"({"supported":true,"allowed":true,"detail":"已放行（规则「Larko Note Sync Server」存在）"})");
  EXPECT_EQ(t.args("netsh"), "advfirewall\nfirewall\nshow\nrule\nname=Larko Note Sync Server\n");
  // Exit code 1 means not allowed, and netsh's own words stay out of the detail.
  t.make("netsh", 1, "No rules match");
  st = larko::windows_firewall_status(run);
  EXPECT_FALSE(st.allowed);
  EXPECT_TRUE(st.supported);
  EXPECT_EQ(st.detail,
            "没有放行规则。手机连不上多半就卡在这里——有线网络在 Windows 上通常被归到「公用网络」，入站默认全拦");
}

TEST(Firewall, FixRunsElevatedNetshThroughPowerShell) {
  Tools t;
  auto run = larko::local_process_runner(t.dir.string());
  using V = std::variant<std::string, std::string>;
  // Both alternatives are strings, so only the index tells them apart: 0 is the program's path, 1
  // the reason it is unknown.
  const V exe(std::in_place_index<0>, R"(C:\Program Files\Larko Note\pelnik-server.exe)");

  auto r = larko::windows_fix_firewall(run, exe);
  EXPECT_EQ(std::get<1>(r), "执行失败：program not found");

  t.make("powershell", 0, "");
  r = larko::windows_fix_firewall(run, exe);
  EXPECT_EQ(std::get<0>(r), "已放行「Larko Note Sync Server」");
  // The old rule is deleted first so repeated runs do not pile up duplicates; & runs the add even
  // when the delete finds nothing.
  EXPECT_EQ(t.args("powershell"),
            "-NoProfile\n-NonInteractive\n-WindowStyle\nHidden\n-Command\n"
            "Start-Process -FilePath cmd -Verb RunAs -WindowStyle Hidden -ArgumentList '/c','netsh advfirewall "
            "firewall delete rule name=\"Larko Note Sync Server\" >nul 2>&1 & netsh advfirewall firewall add rule "
            "name=\"Larko Note Sync Server\" dir=in action=allow program=\"C:\\Program Files\\Larko "
            "Note\\pelnik-server.exe\" enable=yes profile=any'\n");

  struct Case {
    std::string err;
    std::string want;
  };
  // The match is case-sensitive: "canceled" means cancelled, "Canceled" is a plain failure. Other
  // text is trimmed, U+3000 included, and a bad byte becomes U+FFFD.
  const Case cases[] = {
      {"The operation was canceled by the user.", "已取消：没有管理员权限就写不了防火墙规则"},
      {"操作已被用户取消。", "已取消：没有管理员权限就写不了防火墙规则"},
      {"The operation was Canceled by the user.", "写入防火墙规则失败：The operation was Canceled by the user."},
      {"  \n\t ", "写入防火墙规则失败："},
      {"\u3000boom\n", "写入防火墙规则失败：boom"},
      {"bad \xff byte", "写入防火墙规则失败：bad \uFFFD byte"},
  };
  for (const auto& c : cases) {
    t.make("powershell", 1, c.err);
    r = larko::windows_fix_firewall(run, exe);
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r), c.want);
  }

  for (const char* quoted : {R"(C:\it's\pelnik-server.exe)", R"(C:\a"b\pelnik-server.exe)"}) {
    // Drops the record of earlier runs, which would otherwise look like a new start.
    fs::remove(t.dir / "powershell.args");
    r = larko::windows_fix_firewall(run, V(std::in_place_index<0>, quoted));
    EXPECT_EQ(std::get<1>(r),
              "程序路径里含有引号，无法自动放行；请手动在「Windows 防火墙 → 允许应用」里添加");
    EXPECT_FALSE(fs::exists(t.dir / "powershell.args")) << "nothing is started";
  }
  r = larko::windows_fix_firewall(run, V(std::in_place_index<1>, "找不到程序所在目录"));
  EXPECT_EQ(std::get<1>(r), "找不到程序所在目录");
}

TEST(Firewall, ThisBuildSaysWindowsFirewallIsNotHere) {
  auto st = larko::firewall_status();
  EXPECT_FALSE(st.supported);
  EXPECT_FALSE(st.allowed);
  EXPECT_FALSE(st.detail.empty());
  // rfind from position 0 tests the prefix only, leaving the detail's wording free.
  EXPECT_EQ(st.json().rfind(R"({"supported":false,"allowed":false,"detail":")", 0), 0u);
  auto fix = larko::fix_firewall();
  ASSERT_EQ(fix.index(), 1u);
  EXPECT_NE(std::get<1>(fix).find("Windows 防火墙"), std::string::npos);
}

}  // namespace
