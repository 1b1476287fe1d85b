/*
 * Starts and stops a child process of pelnik-server and decides whether the listener on the local
 * port is that server. start_local_server finds the executable, loads or creates a shared key,
 * spawns the child with the key in its environment and polls until the listener proves that it
 * holds the key; only then does the child enter the LocalServer slot. Stopping takes the record
 * out of the slot and kills the process. Whether a server counts as running is decided by the
 * proof from the port, not by the slot. Detached threads copy the child's standard error and reap
 * stragglers.
 */
#include "localserver/local_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "discover/net.h"
#include "discovery/addresses.h"
#include "lib/app.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

extern char** environ;

namespace larko {

namespace fs = std::filesystem;

std::string LocalServerStatus::json() const {
  nlohmann::ordered_json o;
  o["running"] = running;
  o["url"] = url;
  o["lanUrl"] = lan_url ? nlohmann::ordered_json(*lan_url) : nlohmann::ordered_json(nullptr);
  return o.dump();
}

std::optional<std::string> lan_ipv4() {
  // The same list, in the same order, as the server's discovery replies
  // give: the address shown here is the first one the diagnostics list.
  auto ips = pelnik::discovery::LocalIPv4s(pelnik::discovery::SystemInterfaces());
  if (!ips) return std::nullopt;
  for (const auto& ip : *ips)
    if (lan_ipv4_usable(ip)) return ip;
  return std::nullopt;
}

bool lan_ipv4_usable(const std::string& ip) {
  // Loopback and "any" reach nobody else; the documentation ranges
  // (192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24) are no real host's
  // address, and a phone cannot reach this computer by one.
  for (const char* prefix : {"127.", "192.0.2.", "198.51.100.", "203.0.113."})
    if (ip.rfind(prefix, 0) == 0) return false;
  return !ip.empty() && ip != "0.0.0.0";
}

LocalServerStatus server_status(bool running, uint16_t port) {
  LocalServerStatus st;
  st.running = running;
  st.url = "http://127.0.0.1:" + std::to_string(port);
  if (auto ip = lan_ipv4()) st.lan_url = "http://" + *ip + ":" + std::to_string(port);
  return st;
}

// Both alternatives are std::string, so the index alone tells them apart: 0 holds the result, 1
// the error text. The functions below that return this type keep the same convention.
std::variant<std::string, std::string> own_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::variant<std::string, std::string>(std::in_place_index<1>, os_error_text(ec.value()));
  return std::variant<std::string, std::string>(std::in_place_index<0>, p.string());
}

// With the program at /opt/app/bin/larko, the first try is /opt/app/bin/pelnik-server. After that
// the folder is taken two levels up and /opt/binaries is searched for a name that begins with
// pelnik-server; among several matches the first in directory order wins, and that order is
// unspecified.
std::variant<std::string, std::string> find_server_exe(const std::string& exe) {
  using R = std::variant<std::string, std::string>;
  fs::path prog = fs::path(exe).parent_path();
  if (prog.empty()) return R(std::in_place_index<1>, "找不到程序所在目录");
  fs::path first = prog / "pelnik-server";
  std::error_code ec;
  if (fs::exists(first, ec)) return R(std::in_place_index<0>, first.string());
  // The project tree keeps the server in "binaries" two levels above the program's folder.
  fs::path rel = prog.relative_path();
  if (std::distance(rel.begin(), rel.end()) >= 2) {
    fs::path search = prog.parent_path().parent_path() / "binaries";
    if (fs::is_directory(search, ec)) {
      fs::directory_iterator it(search, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.rfind("pelnik-server", 0) == 0) return R(std::in_place_index<0>, (search / name).string());
      }
    }
  }
  return R(std::in_place_index<1>, "这份安装包里没有附带同步服务端（找不到 " + first.string() +
                                       "）。请到项目 Releases 页下载 pelnik-server 放到程序目录，或改用远程服务器。");
}

std::variant<std::string, std::string> find_server_exe() {
  auto self = own_executable();
  if (self.index() == 1) return self;
  return find_server_exe(std::get<0>(self));
}

// Relative or empty variables are passed over. With HOME=/home/u and no XDG_DATA_HOME the result
// is /home/u/.local/share/com.larko.note/server; the folder is not created here.
std::optional<std::string> server_data_dir() {
  fs::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute())
    base = xdg;
  else if (home && *home && fs::path(home).is_absolute())
    base = fs::path(home) / ".local" / "share";
  else
    return std::nullopt;
  return (base / "com.larko.note" / "server").string();
}

namespace {

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += k[p[i] >> 4], s += k[p[i] & 15];
  return s;
}

bool is_key(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::string> read_key(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  // The buffer is larger than a key and its line end, so an overlong file fails the length test in
  // is_key instead of being cut to a valid key.
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string s(buf, static_cast<size_t>(n));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return is_key(s) ? std::optional<std::string>(s) : std::nullopt;
}

size_t collect_body(char* p, size_t size, size_t n, void* out) {
  auto* body = static_cast<std::string*>(out);
  // Returning less than was offered makes libcurl abort the transfer, so an oversized answer fails
  // curl_easy_perform.
  if (body->size() + size * n > 4096) return 0;  // no proof is that long
  body->append(p, size * n);
  return size * n;
}

}  // namespace

std::optional<std::chrono::milliseconds> ready_limit_setting(const char* value) {
  if (!value || !*value) return std::nullopt;
  long long secs = 0;
  for (const char* c = value; *c; ++c) {
    // The bound is tested before each multiplication, so secs cannot overflow: from at most 3600
    // the next value is at most 36009. "90" goes 0, 9, 90; "3601" passes the loop and is refused
    // after it.
    if (*c < '0' || *c > '9' || secs > 3600) return std::nullopt;
    secs = secs * 10 + (*c - '0');
  }
  if (secs < 1 || secs > 3600) return std::nullopt;
  return std::chrono::seconds(secs);
}

// The key lies beside the data folder, not in it: /a/server gives /a/local-server.key. An empty
// result means no path could be formed, and load_proof_key answers that with nullopt.
std::string proof_key_path(const LocalServerConfig& cfg) {
  if (!cfg.proof_key_file.empty()) return cfg.proof_key_file;
  std::string data = cfg.data_dir;
  if (data.empty()) {
    auto d = server_data_dir();
    if (!d) return {};
    data = *d;
  }
  fs::path parent = fs::path(data).parent_path();
  if (parent.empty()) return {};
  return (parent / "local-server.key").string();
}

// With create false this only reads. With create true and no usable key, 32 random bytes are
// written as 64 hex characters to a temporary file of mode 0600, which is then renamed into place,
// so a reader sees the old file or the whole new one. Any failing step gives nullopt.
std::optional<std::string> load_proof_key(const std::string& file, bool create) {
  if (file.empty()) return std::nullopt;
  if (auto k = read_key(file)) return k;
  if (!create) return std::nullopt;
  std::string dir = fs::path(file).parent_path().string();
  if (dir.empty() || !ensure_private_dir(dir)) return std::nullopt;
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return std::nullopt;
  std::string key = hex(raw, sizeof raw);
  OPENSSL_cleanse(raw, sizeof raw);
  // A key file that is there but unreadable or damaged is replaced.
  std::string tmp = file + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  std::string line = key + "\n";
  // The data must be on disk before the rename, or a crash could leave the final name with an
  // empty file.
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return std::nullopt;
  }
  return key;
}

// Sends a fresh random challenge and accepts the listener only if it returns the HMAC-SHA256 of
// the fixed prefix and that challenge. The key itself is not sent, and an answer recorded earlier
// does not fit a new challenge. Failure at any step, a timeout included, counts as no proof.
bool listener_proves_itself(uint16_t port, const std::string& key, std::chrono::milliseconds limit) {
  if (!is_key(key)) return false;
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return false;
  const std::string challenge = hex(raw, sizeof raw);
  const std::string msg = "larko-local-server-proof:" + challenge;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The HMAC key is the 64 hex characters as text, not the 32 bytes they stand for; the answering
  // side must do the same.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
            msg.size(), mac, &len))
    return false;
  const std::string want = hex(mac, len);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return false;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/local/proof?challenge=" + challenge;
  std::string body;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  // Proxy settings in the environment could otherwise send this local request elsewhere.
  curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
  // A redirect stays a 3xx status and is refused below, so no other address can answer in place of
  // the port.
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(h.get()) != CURLE_OK) return false;
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return false;
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object() || !doc.contains("proof") || !doc["proof"].is_string()) return false;
  const auto& got = doc["proof"].get_ref<const std::string&>();
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

// The probe comes first, so an idle port costs neither the key lookup nor the HTTP request. The
// key is only read here, so a status query creates no file.
bool own_server_running(const LocalServerConfig& cfg) {
  if (!probe_server_port(cfg.port)) return false;
  auto key = load_proof_key(proof_key_path(cfg), false);
  return key && listener_proves_itself(cfg.port, *key);
}

std::string port_taken_text(uint16_t port) { return "端口 " + std::to_string(port) + " 被别的程序占用"; }

// Takes a raw waitpid status: exit(3) gives "exit code: 3", an end by SIGKILL gives "signal: 9".
std::string exit_status_text(int st) {
  if (WIFEXITED(st)) return "exit code: " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return "signal: " + std::to_string(WTERMSIG(st));
  return "status: " + std::to_string(st);
}

namespace {

std::mutex& stderr_lock() {
  static std::mutex m;
  return m;
}

// Longest line forwarded; the rest of a longer line is dropped.
constexpr size_t kMaxLine = 16 * 1024;

bool valid_utf8(const std::string& s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms such as C0 80, which decodes to 0, as well as surrogates and values
    // above 0x10FFFF.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Drops an incomplete UTF-8 sequence that a cut at kMaxLine left at the end.
void trim_partial_utf8(std::string& s) {
  size_t k = s.size();
  size_t back = 0;
  while (k > 0 && back < 4 && (static_cast<unsigned char>(s[k - 1]) & 0xC0) == 0x80) --k, ++back;
  if (k == 0) return;
  unsigned char lead = static_cast<unsigned char>(s[k - 1]);
  size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // A line ending in E2 82 has back 1 and need 3, so both bytes go; with E2 82 AC back is 2 and
  // nothing is cut.
  if (need > 1 && back + 1 < need) s.resize(k - 1);
}

void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Gives -1 on failure, which ChildRecord counts as no handle; end_child then works by pid.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

// Runs as a detached thread, owns fd and closes it on return; out is only written to. Blocks read
// from fd are split into lines, and each line is written with a prefix under stderr_lock.
void forward_server_stderr(int fd, int out) {
  // A write to a closed pipe must end this thread's copying, not the program.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  char buf[8192];
  size_t pos = 0, len = 0;
  bool eof = false;
  for (int left = 50; left > 0; --left) {
    std::string line;
    bool got = false, newline = false, too_long = false;
    while (!newline) {
      if (pos == len) {
        if (eof) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          eof = true;
          break;
        }
        pos = 0, len = static_cast<size_t>(n);
      }
      got = true;
      const char* nl = static_cast<const char*>(std::memchr(buf + pos, '\n', len - pos));
      size_t take = nl ? static_cast<size_t>(nl - (buf + pos)) + 1 : len - pos;
      if (!too_long) {
        // line never exceeds kMaxLine, so room cannot wrap. With 16000 bytes held, room is 384 and
        // a piece of 1000 is cut to 384; the rest of the line is read and dropped.
        size_t room = kMaxLine - line.size();
        line.append(buf + pos, std::min(take, room));
        if (take > room) too_long = true;
      }
      pos += take;
      newline = nl != nullptr;
    }
    if (!got) break;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    // This comes before the check, or a character split by the cut would make valid_utf8 fail and
    // end the copying.
    if (too_long) trim_partial_utf8(line);
    if (!valid_utf8(line)) break;
    std::string out_line = "[pelnik-server] " + line + "\n";
    bool failed = false;
    {
      std::lock_guard lk(stderr_lock());
      size_t off = 0;
      while (off < out_line.size()) {
        ssize_t w = ::write(out, out_line.data() + off, out_line.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          failed = errno != EBADF;  // no standard error at all: the line is just dropped
          break;
        }
        off += static_cast<size_t>(w);
      }
    }
    if (failed) {
      // A zero timeout makes the call return at once when no signal is pending, as after errors
      // other than EPIPE.
      timespec zero{0, 0};
      ::sigtimedwait(&pipe_set, nullptr, &zero);  // clear a SIGPIPE left pending
      break;
    }
  }
  ::close(fd);
}

namespace {

// Kills a child record's process and reaps it; closes what the record holds.
void end_child(const ChildRecord& c) {
  if (c.pidfd >= 0)
    ::syscall(SYS_pidfd_send_signal, c.pidfd, SIGKILL, nullptr, 0);
  else
    ::kill(c.pid, SIGKILL);
  // SIGKILL ends a process at once unless the kernel holds it in a system
  // call; such a straggler is reaped by a thread of its own instead of
  // holding up the exit.
  bool ended = false;
  // A pidfd becomes readable when its process ends, so poll can wait with a limit, here 10
  // seconds, which a blocking waitpid cannot.
  if (c.pidfd >= 0) {
    pollfd p{c.pidfd, POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, 10'000);
    while (n < 0 && errno == EINTR);
    ended = n > 0;
  }
  int st;
  if (ended || c.pidfd < 0) {
    while (::waitpid(c.pid, &st, 0) < 0 && errno == EINTR) {
    }
  } else if (::waitpid(c.pid, &st, WNOHANG) == 0) {
    reap_in_background(c.pid);
  }
  for (int fd : {c.pidfd, c.stdin_fd, c.stdout_fd, c.stderr_fd})
    if (fd >= 0) ::close(fd);
}

}  // namespace

// The slot is emptied before the kill, and the lock is held until end_child returns, so a caller
// that needs the slot may wait as long as that takes. An empty slot is left alone.
void stop_local_server_child(LocalServer& ls) {
  std::lock_guard lk(ls.mu);
  if (!ls.child) return;
  ChildRecord c = *ls.child;
  ls.child.reset();
  end_child(c);
}

LocalServerStatus stop_local_server(LocalServer& ls, const LocalServerConfig& cfg) {
  stop_local_server_child(ls);
  // The port is asked again, because a server with the same key that is not in the slot may still
  // answer; then running stays true.
  return server_status(own_server_running(cfg), cfg.port);
}

pid_t stored_child_pid(LocalServer& ls) {
  std::lock_guard lk(ls.mu);
  return ls.child ? ls.child->pid : 0;
}

// Index 0 carries the status, index 1 an error text for the user. If a proven server already
// listens, it is reported as running and the email and password are not used. Otherwise a child is
// spawned and polled, and it enters the slot only after its proof; a failed start leaves the slot
// as it was.
std::variant<LocalServerStatus, std::string> start_local_server(LocalServer& ls, const std::string& email,
                                                                const std::string& password,
                                                                const LocalServerConfig& cfg) {
  using R = std::variant<LocalServerStatus, std::string>;
  // An environment variable cannot carry NUL: such a value would be cut short silently.
  if (email.find('\0') != std::string::npos || password.find('\0') != std::string::npos)
    return R(std::in_place_index<1>, "管理员邮箱或密码里含有空字符（NUL），无法交给服务端");

  // Whatever listens on the port must prove it is the server this program
  // started (the interface signs in there with the administrator's
  // credential next); anything else holds the port against us.
  const std::string key_file = proof_key_path(cfg);
  if (probe_server_port(cfg.port)) {
    auto key = load_proof_key(key_file, false);
    if (key && listener_proves_itself(cfg.port, *key)) return server_status(true, cfg.port);
    return R(std::in_place_index<1>, port_taken_text(cfg.port));
  }

  std::string exe = cfg.server_exe;
  if (exe.empty()) {
    auto found = find_server_exe();
    if (found.index() == 1) return R(std::in_place_index<1>, std::get<1>(found));
    exe = std::get<0>(found);
  }
  std::string data = cfg.data_dir;
  if (data.empty()) {
    auto d = server_data_dir();
    if (!d) return R(std::in_place_index<1>, "拿不到应用数据目录：unknown path");
    data = *d;
  }
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) return R(std::in_place_index<1>, "创建数据目录失败：" + os_error_text(ec.value()));
  auto proof_key = load_proof_key(key_file.empty() ? (fs::path(data).parent_path() / "local-server.key").string() : key_file, true);
  if (!proof_key) return R(std::in_place_index<1>, "创建数据目录失败：无法写入本机服务的校验密钥");

  // The program's environment with the six settings of the child on top.
  static const char* kSet[] = {"PELNIK_DB",          "PELNIK_DATA_DIR",       "PELNIK_LISTEN",
                               "PELNIK_ADMIN_EMAIL", "PELNIK_ADMIN_PASSWORD", "PELNIK_OPEN_REGISTRATION",
                               "PELNIK_LOCAL_PROOF_KEY"};
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string_view name = kv.substr(0, eq);
    bool replaced = false;
    for (const char* s : kSet)
      if (name == s) replaced = true;
    if (!replaced) env.emplace_back(kv);
  }
  env.push_back("PELNIK_DB=sqlite");
  env.push_back("PELNIK_DATA_DIR=" + data);
  env.push_back("PELNIK_LISTEN=:" + std::to_string(cfg.port));
  env.push_back("PELNIK_ADMIN_EMAIL=" + email);
  env.push_back("PELNIK_ADMIN_PASSWORD=" + password);
  env.push_back("PELNIK_OPEN_REGISTRATION=false");
  env.push_back("PELNIK_LOCAL_PROOF_KEY=" + *proof_key);
  // envp points into the strings of env, so env must not change from here until posix_spawn
  // returns.
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  int pipefd[2];
  // Both ends close on exec, so the child keeps neither by accident; the dup2 below makes a copy
  // on descriptor 2 that stays open.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return R(std::in_place_index<1>, "启动服务端失败：" + os_error_text(errno));
  Fd rd(pipefd[0]), wr(pipefd[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The signal mask and ignored signals pass through exec. The child gets an empty mask and
  // default handling instead, so that a SIGTERM, say, is not blocked or ignored from the start.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  std::string exe_copy = exe;
  char* argv[] = {exe_copy.data(), nullptr};
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return R(std::in_place_index<1>, "启动服务端失败：" + os_error_text(rc));
  // The reader sees end of file only when no write end is open, so the parent must give up its
  // own.
  wr.reset();

  ChildRecord child;
  child.pid = pid;
  child.pidfd = pidfd_open(pid);
  // From here the descriptor belongs to forward_server_stderr, which closes it; if no thread
  // starts, the catch block does.
  int rfd = rd.release();
  int log_fd = cfg.log_fd;
  try {
    std::thread(forward_server_stderr, rfd, log_fd).detach();
  } catch (...) {
    ::close(rfd);  // the server runs on without its log being copied
  }

  auto sleep = cfg.clock.sleep ? cfg.clock.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  const auto deadline = cfg.clock.now() + cfg.ready_limit;
  // Each round checks the deadline, the proof and the child's end in that order, then sleeps 250
  // ms. A limit of 30000 ms is reported as 30 seconds.
  for (;;) {
    if (cfg.clock.now() >= deadline) {
      end_child(child);
      return R(std::in_place_index<1>, "服务端 " + std::to_string(cfg.ready_limit.count() / 1000) +
                                           " 秒内没有就绪（端口 " + std::to_string(cfg.port) + " 可能被别的程序占用）");
    }
    // Ready once the child answers the proof: a stranger that took the port
    // meanwhile never counts (the child then fails to listen and ends).
    if (probe_server_port(cfg.port) && listener_proves_itself(cfg.port, *proof_key)) break;
    int st = 0;
    pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) {
      // waitpid has already reaped the child, so only the handle is left to close; end_child is
      // for a process not yet reaped.
      if (child.pidfd >= 0) ::close(child.pidfd);
      return R(std::in_place_index<1>, "服务端退出，退出码 " + exit_status_text(st));
    }
    sleep(std::chrono::milliseconds(250));
  }

  {
    std::lock_guard lk(ls.mu);
    if (ls.child) {
      // An earlier child that no longer answered is left running as it was,
      // but it is still reaped once it ends, so it never lingers as a zombie.
      reap_in_background(ls.child->pid);
      for (int fd : {ls.child->pidfd, ls.child->stdin_fd, ls.child->stdout_fd, ls.child->stderr_fd})
        if (fd >= 0) ::close(fd);
    }
    ls.child = child;
  }
  return server_status(true, cfg.port);
}

}  // namespace larko
