// pelnik-server: configuration from the environment, then store, secret,
// administrator, discovery and HTTP, until SIGINT or SIGTERM.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "api/admin.h"
#include "api/http_server.h"
#include "api/pairing.h"
#include "api/server.h"
#include "api/wiring.h"
#include "auth/auth.h"
#include "discovery/discovery.h"
#include "startup.h"
#include "store/pg.h"
#include "store/sqlite.h"
#include "util/log.h"

using namespace pelnik;

namespace {

// Thousands of WebSocket devices need more descriptors than the usual
// soft limit of 1024.
void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Reply and request buffers of a few MiB (blobs, pull pages) come from the
// heap and their pages are kept for the next one instead of being mapped,
// faulted in and unmapped every time; bigger ones (50 MiB uploads, the
// 64 MiB password hashes) still go back to the system when freed.
void TuneAllocator() {
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

// Everything is configured through the environment; the one thing the
// command line takes is a request for this text.
constexpr const char* kUsage =
    "用法: pelnik-server（不带参数；配置全部来自环境变量）\n"
    "  PELNIK_DB            sqlite（默认）或 postgres\n"
    "  PELNIK_LISTEN        监听地址，默认 :8080\n"
    "  PELNIK_DATA_DIR      数据目录（secret.key 与 SQLite 数据库），默认当前目录\n"
    "  PELNIK_SQLITE_PATH   SQLite 数据库文件，默认 数据目录/pelnik.db\n"
    "  PELNIK_DATABASE_URL  PostgreSQL 连接串（PELNIK_DB=postgres 时必填）\n"
    "  PELNIK_SECRET        令牌签名密钥，默认生成到 secret.key\n"
    "  PELNIK_ADMIN_EMAIL / PELNIK_ADMIN_PASSWORD  管理员账号；密码默认生成到 admin-initial-password.txt\n"
    "其余变量见 README。\n";

std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}


}  // namespace

int main(int argc, char** argv) {
  // A stray argument must not start a server (and write its data files) in
  // whatever folder the command was typed in.
  if (argc > 1) {
    const std::string arg = argv[1];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "未知参数: %s\n%s", arg.c_str(), kUsage);
    return 2;
  }
  // The desktop shell closes our stderr pipe after 50 lines; writes to it and
  // to hung-up sockets must fail quietly, not kill the process.
  signal(SIGPIPE, SIG_IGN);
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);  // every thread inherits this; main waits below
  RaiseFileLimit();
  TuneAllocator();

  std::string dbKind = Lower(Env("PELNIK_DB"));
  if (dbKind.empty()) dbKind = "sqlite";
  std::string listen = Env("PELNIK_LISTEN");
  if (listen.empty()) listen = ":8080";
  std::string dataDir = Env("PELNIK_DATA_DIR");
  if (dataDir.empty()) dataDir = ".";

  if (Err err = MkdirAll(dataDir)) Fatal("创建数据目录 " + dataDir + " 失败: " + err.message());
  std::string secret = loadOrCreateSecret(dataDir);

  Ctx bg = Ctx::Background();
  std::unique_ptr<store::Store> st;
  if (dbKind == "sqlite") {
    std::string path = Env("PELNIK_SQLITE_PATH");
    if (path.empty()) path = JoinPath(dataDir, "pelnik.db");
    std::unique_ptr<store::SQLiteStore> s;
    if (Err err = store::ConnectSQLite(bg, path, &s)) Fatal("打开 SQLite 失败: " + err.message());
    st = std::move(s);
    LogLine("存储后端: SQLite (" + path + ")");
  } else if (dbKind == "postgres") {
    std::string url = Env("PELNIK_DATABASE_URL");
    if (url.empty()) Fatal("PELNIK_DB=postgres 时必须设置 PELNIK_DATABASE_URL");
    if (Err err = store::ConnectPG(bg, url, &st)) Fatal("连接 PostgreSQL 失败: " + err.message());
    LogLine("存储后端: PostgreSQL");
  } else {
    Fatal("未知 PELNIK_DB=" + Quote(dbKind) + "（支持 sqlite / postgres）");
  }

  if (Err err = st->Migrate(bg)) Fatal("数据库迁移失败: " + err.message());
  LogLine("数据库就绪");

  // Memory of new password hashes: test runs lower it (see auth.h).
  if (const std::string v = Env("PELNIK_PASSWORD_HASH_MEMORY_KIB"); !v.empty()) {
    uint64_t kib = 0;
    bool ok = v.size() <= 9;
    for (char c : v) {
      if (c < '0' || c > '9') ok = false;
      else kib = kib * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!ok || !auth::SetPasswordHashMemoryKiB(kib))
      LogLine("PELNIK_PASSWORD_HASH_MEMORY_KIB 无效（" + std::to_string(auth::kMinHashMemoryKiB) +
              " 到 1048576），已使用默认值 " + std::to_string(auth::kDefaultHashMemoryKiB) + ": " +
              Quote(v));
    else if (kib < auth::kDefaultHashMemoryKiB)
      LogLine("PELNIK_PASSWORD_HASH_MEMORY_KIB=" + v + "：新密码哈希弱于默认值 " +
              std::to_string(auth::kDefaultHashMemoryKiB) + "，仅供测试使用");
  }

  std::string adminEmail = Env("PELNIK_ADMIN_EMAIL");
  if (adminEmail.empty()) adminEmail = api::kDefaultAdminEmail;
  if (Err err = api::EnsureAdmin(bg, *st, adminEmail, Env("PELNIK_ADMIN_PASSWORD"), dataDir))
    Fatal("初始化管理员账号失败: " + err.message());

  bool openRegistration = getbool("PELNIK_OPEN_REGISTRATION", false);
  auth::Manager jwt(secret);
  api::Server srv;
  srv.st = st.get();
  srv.jwt = &jwt;
  srv.openRegistration = openRegistration;
  srv.adminEmail = adminEmail;
  srv.localProofKey = Env("PELNIK_LOCAL_PROOF_KEY");
  api::Wiring wiring(srv);  // hub, pairing and other shared services
  if (openRegistration) LogLine("公开注册已开启 (PELNIK_OPEN_REGISTRATION=true)");

  if (getbool("PELNIK_DISCOVERY", true)) {
    std::string port = AdvertisedPort(listen);
    std::thread([port] { discovery::StartDiscoveryListener(port); }).detach();
  }

  api::Handler handler = srv.Routes();
  api::HttpServerOptions httpOpts;
  // The health check touches nothing that blocks.
  httpOpts.runInline = [](std::string_view m, std::string_view p) {
    return p == "/healthz" && (m == "GET" || m == "HEAD");
  };
  // A request body must grow by the minimum pace over each window of this
  // length, or the client is told 408 and the connection closes.
  httpOpts.bodyRateWindow = std::chrono::milliseconds(EnvMillis("PELNIK_BODY_RATE_WINDOW_MS", 30000));
  httpOpts.admit = [&srv](api::Request& r, api::Response& w) { return srv.admitBody(r, w); };
  httpOpts.decorate = api::applyCORS;
  httpOpts.trustedPeer = [&srv](const std::string& peer) {
    return srv.pairing != nullptr && srv.pairing->IsTrustedProxy(peer);
  };
  api::HttpServer http(
      handler, [&srv](std::string_view m, std::string_view p) { return srv.BodyLimit(m, p); },
      httpOpts);
  LogLine("pelnik-server 监听 " + listen);
  if (Err err = http.Listen(listen)) Fatal("监听失败: " + err.message());
  http.Start();

  int sig = 0;
  sigwait(&sigs, &sig);  // later signals stay blocked: they change nothing

  // Running requests get this long to finish (five seconds unless set).
  bool drained = http.Shutdown(std::chrono::milliseconds(EnvMillis("PELNIK_SHUTDOWN_GRACE_MS", 5000)));
  LogLine("已优雅退出");
  // Abandoned handlers may still be using the store: then it stays open and
  // ends with the process (SQLite's log keeps every commit).
  if (drained) st->Close();
  std::fflush(nullptr);
  std::_Exit(0);
}
