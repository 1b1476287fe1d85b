/*
 * Reports whether the Windows firewall has the program's rule and can add that rule, and holds the
 * process and text helpers this takes. The two windows_ functions that deal with the rule do not
 * start programs themselves: they build arguments for a ProcessRunner and judge its
 * ProcessOutcome. local_process_runner makes such a runner, which looks up the program and hands
 * it to run_file. Output bytes in an unknown encoding go through decode_lossy before they are
 * shown. firewall_status and fix_firewall give fixed answers and run nothing.
 */
#include "firewall/firewall.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "discover/net.h"

extern char** environ;

namespace larko {

namespace fs = std::filesystem;

std::string FirewallStatus::json() const {
  // The ordered type writes the keys in the order they are set here; the plain json type would
  // sort them.
  nlohmann::ordered_json o;
  o["supported"] = supported;
  o["allowed"] = allowed;
  o["detail"] = detail;
  return o.dump();
}

namespace {

bool executable_file(const fs::path& p) {
  // stat follows symbolic links, so a link to an executable counts. The regular-file test is
  // needed because folders usually carry the execute bit too.
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

ProcessOutcome run_file(const std::string& path, const std::vector<std::string>& args) {
  ProcessOutcome o;
  int outp[2], errp[2];
  // Close-on-exec keeps the pipe ends out of the child; the copies that dup2 makes on 1 and 2 lose
  // the flag and stay open there.
  if (::pipe2(outp, O_CLOEXEC) != 0) {
    o.start_error = os_error_text(errno);
    return o;
  }
  if (::pipe2(errp, O_CLOEXEC) != 0) {
    o.start_error = os_error_text(errno);
    ::close(outp[0]), ::close(outp[1]);
    return o;
  }
  Fd out_r(outp[0]), out_w(outp[1]), err_r(errp[0]), err_w(errp[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child reads end-of-file at once instead of waiting for input from this program's terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
  std::vector<std::string> store;
  store.push_back(path);
  for (const auto& a : args) store.push_back(a);
  std::vector<char*> argv;
  // argv points into store, so store must be complete before this loop: a later push_back could
  // move the strings.
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself and does not report it through errno.
  if (rc != 0) {
    o.start_error = os_error_text(rc);
    return o;
  }
  o.started = true;
  // The parent's write ends must go, or the reads below would never see end-of-file once the child
  // exits.
  out_w.reset();
  err_w.reset();
  pollfd p[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open = 2;
  char buf[4096];
  // Both pipes are drained together: reading one to its end first could leave the child stuck on
  // the other, full one.
  while (open > 0) {
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !p[i].revents) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips entries with a negative fd, so a finished pipe no longer wakes the loop.
        p[i].fd = -1;
        --open;
      }
    }
  }
  int st = 0;
  // Reaps the child so that no zombie stays behind, trying again when a signal interrupts the
  // wait.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal gets 128 plus its number, as in a shell: signal 9 gives 137.
  o.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  return o;
}

void append_utf8(std::string& s, uint32_t cp) {
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::vector<uint32_t> decode_lossy(const std::string& b) {
  std::vector<uint32_t> out;
  size_t i = 0, n = b.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    // The lead byte gives the length; 0 marks a byte that cannot start a character, such as a
    // stray continuation byte.
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 1) {
      out.push_back(c), ++i;
      continue;
    }
    uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    size_t k = 1;
    for (; len && k < len && i + k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(b[i + k]);
      if ((d & 0xC0) != 0x80) break;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses cut-off sequences, forms longer than needed (C0 80 for 0), values above 10FFFF and
    // surrogates.
    bool ok = len && k == len && !((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
                                   (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF));
    if (ok) {
      out.push_back(cp), i += len;
    } else {
      // Skips only the bytes that matched. In E4 BD 41 the loop stops at 41 with k = 2, so E4 BD
      // becomes one U+FFFD and 41 is then read as "A". The minimum of 1 keeps the loop moving.
      out.push_back(0xFFFD), i += std::max<size_t>(1, len ? k : 1);
    }
  }
  return out;
}

bool unicode_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string lossy_utf8(const std::string& bytes) {
  std::string s;
  for (uint32_t c : decode_lossy(bytes)) append_utf8(s, c);
  return s;
}

std::string lossy_trimmed(const std::string& bytes) {
  // Trims code points rather than bytes, so wide spaces such as U+3000 go as well.
  auto cps = decode_lossy(bytes);
  size_t a = 0, z = cps.size();
  while (a < z && unicode_space(cps[a])) ++a;
  while (z > a && unicode_space(cps[z - 1])) --z;
  std::string s;
  for (size_t i = a; i < z; ++i) append_utf8(s, cps[i]);
  return s;
}

ProcessRunner local_process_runner(const std::string& exe_dir) {
  return [exe_dir](const std::string& program, const std::vector<std::string>& args) {
    std::vector<fs::path> dirs;
    // The given folder comes first, so a program there wins over one of the same name in PATH.
    if (!exe_dir.empty()) dirs.emplace_back(exe_dir);
    if (const char* path = std::getenv("PATH")) {
      std::string p = path;
      size_t start = 0;
      // Using <= lets the last entry through even when it is empty; start then becomes size + 1
      // and ends the loop.
      while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        fs::path d = p.substr(start, end - start);
        if (d.is_absolute()) dirs.push_back(d);  // never the current folder
        start = end + 1;
      }
    }
    for (const auto& d : dirs) {
      fs::path cand = d / program;
      if (executable_file(cand)) return run_file(cand.string(), args);
    }
    ProcessOutcome o;
    o.start_error = "program not found";
    return o;
  };
}

std::string windows_command_line(const std::string& program, const std::vector<std::string>& args) {
  std::string line = "\"" + program + "\"";
  for (const auto& a : args) {
    line += ' ';
    // An empty argument needs quotes, or it would vanish from the line.
    bool quote = a.empty() || a.find_first_of(" \t") != std::string::npos;
    if (quote) line += '"';
    size_t slashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++slashes;
      } else if (c == '"') {
        // The run of n backslashes is already written, so n + 1 more make 2n + 1 before the quote:
        // a\"b becomes a\\\"b.
        line.append(slashes + 1, '\\');
        slashes = 0;
      } else {
        slashes = 0;
      }
      line += c;
    }
    if (quote) {
      // Doubled so that the closing quote is not read as escaped: the argument "c d\" is written
      // with two backslashes before it. Without quotes, trailing backslashes stay as they are.
      line.append(slashes, '\\');
      line += '"';
    }
  }
  return line;
}

FirewallStatus windows_firewall_status(const ProcessRunner& run) {
  FirewallStatus st;
  st.supported = true;
  auto o = run("netsh", {"advfirewall", "firewall", "show", "rule", std::string("name=") + kFirewallRuleName});
  if (!o.started) {
    st.detail = "查不了防火墙状态：" + o.start_error;
  } else if (o.exit_code == 0) {
    st.allowed = true;
    st.detail = std::string("已放行（规则「") + kFirewallRuleName + "」存在）";
  } else {
    st.detail =
        "没有放行规则。手机连不上多半就卡在这里——有线网络在 Windows 上通常被归到「公用网络」，入站默认全拦";
  }
  return st;
}

std::variant<std::string, std::string> windows_fix_firewall(const ProcessRunner& run,
                                                            const std::variant<std::string, std::string>& server_exe) {
  using R = std::variant<std::string, std::string>;
  // Both alternatives are strings, so the index tells them apart: 0 is a result, 1 an error
  // message.
  if (server_exe.index() == 1) return R(std::in_place_index<1>, std::get<1>(server_exe));
  const std::string path = lossy_utf8(std::get<0>(server_exe));  // the path as found, only made valid text
  // The path ends up inside double quotes for netsh and single quotes for PowerShell, so either
  // character would end its string early.
  if (path.find('\'') != std::string::npos || path.find('"') != std::string::npos)
    return R(std::in_place_index<1>,
             "程序路径里含有引号，无法自动放行；请手动在「Windows 防火墙 → 允许应用」里添加");
  const std::string rule = kFirewallRuleName;
  // The old rule is deleted first so that repeated runs do not pile up copies. A single & runs the
  // second command even when there was nothing to delete.
  std::string netsh = "netsh advfirewall firewall delete rule name=\"" + rule +
                      "\" >nul 2>&1 & netsh advfirewall firewall add rule name=\"" + rule +
                      "\" dir=in action=allow program=\"" + path + "\" enable=yes profile=any";
  // RunAs asks Windows for administrator rights, which changing the rules requires.
  std::string ps = "Start-Process -FilePath cmd -Verb RunAs -WindowStyle Hidden -ArgumentList '/c','" + netsh + "'";
  auto o = run("powershell", {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command", ps});
  if (!o.started) return R(std::in_place_index<1>, "执行失败：" + o.start_error);
  if (o.exit_code == 0) return R(std::in_place_index<0>, "已放行「" + rule + "」");
  std::string err = lossy_trimmed(o.err);
  // Matched on the message text, in English or Chinese; in other languages the general failure
  // text below is returned.
  if (err.find("canceled") != std::string::npos || err.find("取消") != std::string::npos)
    return R(std::in_place_index<1>, "已取消：没有管理员权限就写不了防火墙规则");
  return R(std::in_place_index<1>, "写入防火墙规则失败：" + err);
}

FirewallStatus firewall_status() {
  FirewallStatus st;
  st.supported = false;
  st.allowed = false;
  st.detail = "Windows 防火墙只在 Windows 上有；在这台 Linux 电脑上请用系统自己的防火墙工具放行 TCP 8080 和 UDP 9999";
  return st;
}

std::variant<std::string, std::string> fix_firewall() {
  return std::variant<std::string, std::string>(
      std::in_place_index<1>,
      "这台电脑上没有 Windows 防火墙，无法一键放行；请用系统自己的防火墙工具放行 TCP 8080 和 UDP 9999");
}

}  // namespace larko
