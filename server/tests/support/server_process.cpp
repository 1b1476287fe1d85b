#include "support/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "auth/auth.h"
#include "support/http_client.h"
#include "support/pg_testdb.h"

extern char** environ;

namespace pelnik::testing {

std::string ServerBinary() {
#ifdef PELNIK_SERVER_BIN
  return PELNIK_SERVER_BIN;
#else
  const char* p = std::getenv("PELNIK_SERVER_BIN");
  return p ? p : "pelnik-server";
#endif
}

ServerProcess::ServerProcess(ServerOptions opts) : opts_(std::move(opts)) {
  if (opts_.dataDir.empty()) {
    ownDir_ = std::make_unique<TempDir>();
    dataDir_ = ownDir_->path();
  } else {
    dataDir_ = opts_.dataDir;
  }
  port_ = opts_.port ? opts_.port : FreePort();
  auto chosen = opts_.env.find("PELNIK_DB");
  if (chosen != opts_.env.end()) {
    std::string kind = chosen->second;
    for (auto& c : kind)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    postgres_ = kind == "postgres";
  } else {
    postgres_ = opts_.db == "postgres" || (opts_.db.empty() && testsupport::TestDBIsPostgres());
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && exitStatus_ < 0) StopWith(SIGKILL, 60000);
  if (reader_.joinable()) reader_.join();
  if (errFd_ >= 0) ::close(errFd_);
}

bool ServerProcess::Start() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq);
    if (k.rfind("PELNIK_", 0) == 0 && k.rfind("PELNIK_TEST", 0) != 0) continue;  // no leaks from the caller
    env[k] = kv.substr(eq + 1);
  }
  env["PELNIK_LISTEN"] = "127.0.0.1:" + std::to_string(port_);
  env["PELNIK_DATA_DIR"] = dataDir_;
  env["PELNIK_DISCOVERY"] = "false";
  env["PELNIK_ADMIN_PASSWORD"] = "admin-password-for-tests";
  // Every start hashes the administrator's password and most tests log in:
  // at the product's 64 MiB each, hashing was a large share of the suites'
  // CPU time. A test of hashing's cost sets the default back in `env`.
  env["PELNIK_PASSWORD_HASH_MEMORY_KIB"] = "256";
  if (postgres_ && opts_.env.count("PELNIK_DB") == 0) {
    std::string conn, err;
    if (!testsupport::DatabaseForDataDir(dataDir_, ownDir_ != nullptr && !started_, &conn, &err)) {
      std::lock_guard<std::mutex> lk(mu_);
      logs_ += "test harness: no PostgreSQL database for the server: " + err + "\n";
      return false;
    }
    env["PELNIK_DB"] = "postgres";
    env["PELNIK_DATABASE_URL"] = conn;
  }
  started_ = true;
  for (const auto& [k, v] : opts_.env) {
    if (v == "\x01unset") env.erase(k);
    else env[k] = v;
  }
  std::vector<std::string> kvs;
  for (const auto& [k, v] : env) kvs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : kvs) envp.push_back(s.data());
  envp.push_back(nullptr);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string bin = opts_.binary.empty() ? ServerBinary() : opts_.binary;
  char* argv[] = {bin.data(), nullptr};
  int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    pid_ = -1;
    return false;
  }
  errFd_ = pipefd[0];
  // Reads go under the lock, so Logs() can take what is still in the pipe:
  // a line written before the server answered its health check is in the
  // logs once Start() returns, however late this thread runs on a busy machine.
  ::fcntl(errFd_, F_SETFL, ::fcntl(errFd_, F_GETFL) | O_NONBLOCK);
  reader_ = std::thread([this] {
    for (;;) {
      pollfd p{errFd_, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
      std::lock_guard<std::mutex> lk(mu_);
      if (!DrainLocked()) break;
    }
  });
  if (!opts_.waitHealthy) return true;
  // A deadline on readiness, not a window: a sanitized server on a busy
  // two-core machine can take many seconds to open its store and listen.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      exitStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    HttpCall c;
    c.target = "/healthz";
    c.timeoutMs = 10000;  // one probe; a late answer only means the next probe
    if (Http(port_, c).status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int ServerProcess::WaitExit(int timeoutMs) {
  if (exitStatus_ >= 0 || pid_ <= 0) return exitStatus_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      exitStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      if (reader_.joinable()) reader_.join();
      return exitStatus_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

int ServerProcess::StopWith(int sig, int timeoutMs) {
  if (pid_ <= 0 || exitStatus_ >= 0) return exitStatus_;
  ::kill(pid_, sig);
  int st = WaitExit(timeoutMs);
  if (st < 0) {
    ::kill(pid_, SIGKILL);
    WaitExit(60000);
    return -1;
  }
  return st;
}

bool ServerProcess::DrainLocked() const {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(errFd_, buf, sizeof buf);
    if (n > 0) {
      logs_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    return false;  // end of the stream, or a failed pipe
  }
}

std::string ServerProcess::Logs() const {
  std::lock_guard<std::mutex> lk(mu_);
  if (errFd_ >= 0) DrainLocked();
  return logs_;
}

bool ServerProcess::WaitForLog(const std::string& text, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Logs().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Logs().find(text) != std::string::npos;
}

ServerOptions SignedBy(const std::string& secret, const std::string& dataDir) {
  ServerOptions o;
  o.dataDir = dataDir;
  o.env["PELNIK_SECRET"] = secret;
  return o;
}

std::string AccessTokenFor(const std::string& secret, int64_t user) {
  auth::Manager m(secret);
  std::string t;
  if (m.IssueAccess(user, &t)) return "";
  return t;
}

}  // namespace pelnik::testing
