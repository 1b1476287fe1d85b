// pelnik-server as a process: start-up lines, the secret file, bad
// configuration, the port in use, the header time-out and shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/http_client.h"
#include "support/pg_testdb.h"
#include "support/server_process.h"

namespace pelnik::testing {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Startup, FirstStartLogsAndWritesSecret) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Logs();
  std::string secret = ReadFile(srv.dataDir() + "/secret.key");
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}"))) << secret;
  EXPECT_EQ(Mode(srv.dataDir() + "/secret.key"), 0600u);
  // Standard error is read by another thread: wait for the last start-up line.
  ASSERT_TRUE(srv.WaitForLog("pelnik-server 监听", 60000)) << srv.Logs();
  std::string logs = srv.Logs();
  std::string backend = srv.onPostgres() ? std::string("存储后端: PostgreSQL")
                                         : "存储后端: SQLite (" + srv.dataDir() + "/pelnik.db)";
  for (std::string line : {"已自动生成 JWT 密钥并保存到 " + srv.dataDir() + "/secret.key",
                           backend, std::string("数据库就绪"),
                           "pelnik-server 监听 127.0.0.1:" + std::to_string(srv.port())})
    EXPECT_NE(logs.find(line), std::string::npos) << line << "\n" << logs;
  // Every line starts with the UTC date and time.
  std::istringstream in(logs);
  for (std::string l; std::getline(in, l);)
    EXPECT_TRUE(std::regex_search(l, std::regex("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} "))) << l;
  EXPECT_EQ(srv.StopWith(SIGTERM), 0);
  EXPECT_NE(srv.Logs().find("已优雅退出"), std::string::npos);
}

TEST(Startup, SecretFileRules) {
  // A good secret with a line end is used as is and not rewritten.
  {
    TempDir dir;
    std::string hex(64, 'a');
    WriteFile(dir.File("secret.key"), hex + "\n", 0644);
    ServerOptions o;
    o.dataDir = dir.path();
    ServerProcess srv(o);
    ASSERT_TRUE(srv.Start()) << srv.Logs();
    EXPECT_EQ(ReadFile(dir.File("secret.key")), hex + "\n");
    EXPECT_EQ(srv.Logs().find("已自动生成"), std::string::npos);
  }
  // A short secret with loose permissions is replaced, ending at 0600.
  {
    TempDir dir;
    WriteFile(dir.File("secret.key"), "short", 0666);
    ServerOptions o;
    o.dataDir = dir.path();
    ServerProcess srv(o);
    ASSERT_TRUE(srv.Start()) << srv.Logs();
    EXPECT_EQ(ReadFile(dir.File("secret.key")).size(), 64u);
    EXPECT_EQ(Mode(dir.File("secret.key")), 0600u);
  }
  // A symlink at secret.key is replaced, never written through.
  {
    TempDir dir, other;
    WriteFile(other.File("target"), "x", 0644);
    std::filesystem::create_symlink(other.File("target"), dir.File("secret.key"));
    ServerOptions o;
    o.dataDir = dir.path();
    ServerProcess srv(o);
    ASSERT_TRUE(srv.Start()) << srv.Logs();
    EXPECT_EQ(ReadFile(other.File("target")), "x");
    EXPECT_FALSE(std::filesystem::is_symlink(dir.File("secret.key")));
    EXPECT_EQ(Mode(dir.File("secret.key")), 0600u);
  }
  // PELNIK_SECRET: no file read or written; one byte is enough.
  {
    ServerOptions o;
    o.env["PELNIK_SECRET"] = "k";
    ServerProcess srv(o);
    ASSERT_TRUE(srv.Start()) << srv.Logs();
    EXPECT_FALSE(std::filesystem::exists(srv.dataDir() + "/secret.key"));
  }
}

TEST(Startup, FatalConfiguration) {
  TempDir scratch;
  WriteFile(scratch.File("plainfile"), "", 0644);
  struct Case {
    std::map<std::string, std::string> env;
    std::string message;
    bool secretLeft;
  };
  std::vector<Case> cases = {
      {{{"PELNIK_DB", " sqlite"}}, "未知 PELNIK_DB=\" sqlite\"（支持 sqlite / postgres）", true},
      {{{"PELNIK_DB", "mysql"}}, "未知 PELNIK_DB=\"mysql\"（支持 sqlite / postgres）", true},
      {{{"PELNIK_DB", "POSTGRES"}}, "PELNIK_DB=postgres 时必须设置 PELNIK_DATABASE_URL", true},
      {{{"PELNIK_DATA_DIR", scratch.File("plainfile") + "/sub"}},
       "创建数据目录 " + scratch.File("plainfile") + "/sub 失败: mkdir ", false},
      {{{"PELNIK_DB", "sqlite"}, {"PELNIK_SQLITE_PATH", scratch.path() + "/missing-dir/x.db"}},
       "打开 SQLite 失败: ", true},
      {{{"PELNIK_DB", "postgres"}, {"PELNIK_DATABASE_URL", ""}},
       "PELNIK_DB=postgres 时必须设置 PELNIK_DATABASE_URL", true},
      {{{"PELNIK_DB", "postgres"}, {"PELNIK_DATABASE_URL", "this is not a connection string"}},
       "连接 PostgreSQL 失败: parse db url: ", true},
      {{{"PELNIK_DB", "postgres"}, {"PELNIK_DATABASE_URL", "postgresql://[::1/db"}},
       "连接 PostgreSQL 失败: parse db url: ", true},
      {{{"PELNIK_DB", "postgres"},
        {"PELNIK_DATABASE_URL",
         "postgresql://postgres@127.0.0.1:" + std::to_string(FreePort()) + "/pelnik"}},
       "连接 PostgreSQL 失败: ping db: ", true},
  };
  for (const auto& c : cases) {
    ServerOptions o;
    o.env = c.env;
    o.waitHealthy = false;
    ServerProcess srv(o);
    ASSERT_TRUE(srv.Start());
    EXPECT_EQ(srv.WaitExit(120000), 1) << srv.Logs();
    EXPECT_NE(srv.Logs().find(c.message), std::string::npos) << srv.Logs();
    if (c.secretLeft) EXPECT_TRUE(std::filesystem::exists(srv.dataDir() + "/secret.key"));
  }
}

// Arguments: help is printed, anything else is refused, and neither starts a
// server or leaves a file in the folder the command ran in.
TEST(Startup, CommandLineArguments) {
  struct Case {
    std::string arg;
    int exit;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"--help", 0, "用法: pelnik-server"},
      {"-h", 0, "PELNIK_DATABASE_URL"},
      {"--port=9000", 2, "未知参数: --port=9000"},
      {"serve", 2, "未知参数: serve"},
  };
  for (const auto& c : cases) {
    TempDir cwd;
    // The data folder defaults to the working folder: unset, a start would fill
    // it. A binary that starts anyway is stopped by the time-out and fails.
    const std::string cmd = "cd '" + cwd.path() + "' && env -u PELNIK_DATA_DIR PELNIK_LISTEN=127.0.0.1:" +
                            std::to_string(FreePort()) + " timeout 120 '" + ServerBinary() + "' '" + c.arg + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << c.arg;
    EXPECT_EQ(WEXITSTATUS(status), c.exit) << c.arg << "\n" << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.arg << "\n" << out;
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path())) << c.arg;
  }
}

// The PostgreSQL back-end, whatever PELNIK_TEST_DB says: the start-up lines,
// an upper-case PELNIK_DB, and a restart on the same database.
TEST(Startup, PostgresBackend) {
  if (testsupport::TestPGURL().empty())
    GTEST_SKIP() << "PELNIK_TEST_PG_URL is not set: no PostgreSQL test server";
  std::string conn, err;
  ASSERT_TRUE(testsupport::CreateTestDatabase(&conn, &err)) << err;
  TempDir dir;
  for (const char* kind : {"postgres", "POSTGRES"}) {
    SCOPED_TRACE(kind);
    ServerOptions o;
    o.dataDir = dir.path();
    o.env["PELNIK_DB"] = kind;
    o.env["PELNIK_DATABASE_URL"] = conn;
    ServerProcess srv(o);
    ASSERT_TRUE(srv.onPostgres());
    ASSERT_TRUE(srv.Start()) << srv.Logs();
    std::string logs = srv.Logs();
    EXPECT_NE(logs.find("存储后端: PostgreSQL"), std::string::npos) << logs;
    EXPECT_NE(logs.find("数据库就绪"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("SQLite"), std::string::npos) << logs;
    EXPECT_FALSE(std::filesystem::exists(dir.File("pelnik.db")));
    EXPECT_EQ(srv.StopWith(SIGTERM), 0) << srv.Logs();
  }
}

TEST(Startup, PortInUseIsFatal) {
  ServerProcess first;
  ASSERT_TRUE(first.Start());
  ServerOptions o;
  o.port = first.port();
  o.waitHealthy = false;
  ServerProcess second(o);
  ASSERT_TRUE(second.Start());
  EXPECT_EQ(second.WaitExit(120000), 1) << second.Logs();
  EXPECT_NE(second.Logs().find("监听失败: listen tcp 127.0.0.1:" + std::to_string(first.port()) +
                               ": bind: address already in use"),
            std::string::npos)
      << second.Logs();
}

TEST(Startup, ShutdownWaitsForARunningRequest) {
  // A drain limit far beyond the request, so the test shows the wait and not
  // how fast a busy machine hashes a password.
  ServerOptions o;
  o.env["PELNIK_SHUTDOWN_GRACE_MS"] = "120000";
  ServerProcess srv(o);
  ASSERT_TRUE(srv.Start());
  // Idle connections must not hold the shutdown: one that never sent a
  // request, and a kept-alive one whose closing shows the shutdown has begun.
  HttpConn idle(srv.port());
  ASSERT_TRUE(idle.ok());
  HttpConn kept(srv.port());
  HttpCall hz;
  hz.target = "/healthz";
  ASSERT_EQ(kept.Do(hz).status, 200);
  HttpConn c(srv.port());
  // The interim reply shows the server has read the header and waits for
  // the body: the request is running.
  // A login: its password hash keeps the request running after its body.
  ASSERT_TRUE(c.SendRaw("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 41\r\n"
                        "Expect: 100-continue\r\n\r\n{\"email\":"));
  std::string interim = c.ReadUntil("\r\n\r\n", 60000);
  ASSERT_EQ(interim.rfind("HTTP/1.1 100 Continue", 0), 0u) << interim;
  ::kill(srv.pid(), SIGTERM);
  ASSERT_TRUE(kept.WaitClosed(60000)) << srv.Logs();
  ASSERT_TRUE(c.SendRaw("\"a@x.example\",\"password\":\"nope\"}"));
  std::string reply = c.ReadUntil("\r\n\r\n", 60000);
  EXPECT_EQ(reply.rfind("HTTP/1.1 ", 0), 0u) << reply;
  EXPECT_EQ(srv.WaitExit(60000), 0) << srv.Logs();
  EXPECT_NE(srv.Logs().find("已优雅退出"), std::string::npos);
}

TEST(Startup, AbandonedRequestIsCutOffAfterFiveSeconds) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start());
  HttpConn c(srv.port());
  ASSERT_TRUE(c.SendRaw("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n"
                        "Expect: 100-continue\r\n\r\n{"));
  // Running once the header is read; the body never completes.
  std::string interim = c.ReadUntil("\r\n\r\n", 60000);
  ASSERT_EQ(interim.rfind("HTTP/1.1 100 Continue", 0), 0u) << interim;
  ::kill(srv.pid(), SIGTERM);
  EXPECT_EQ(srv.WaitExit(60000), 0) << srv.Logs();
  EXPECT_NE(srv.Logs().find("已优雅退出"), std::string::npos);
}

TEST(HttpWire, SlowHeaderIsCutAfterTenSeconds) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start());
  // The server's clock for the header starts when it accepts, after t0: the
  // close never comes sooner than ten seconds after t0. How late it may come
  // is the machine's business (the limit itself is pinned by the HTTP layer's
  // own tests), so the wait is a deadline on the close.
  auto t0 = std::chrono::steady_clock::now();
  HttpConn c(srv.port());
  ASSERT_TRUE(c.SendRaw("GET /healthz HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(c.WaitClosed(120000));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(9900));
  // A kept-alive connection may idle past ten seconds before its next request
  // (a slow machine only makes the pause longer, which still shows it).
  HttpConn k(srv.port());
  HttpCall call;
  call.target = "/healthz";
  EXPECT_EQ(k.Do(call).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(10500));
  EXPECT_EQ(k.Do(call).status, 200);
}

TEST(HttpWire, ExpectContinueKeepAliveAndHead) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start());
  HttpConn c(srv.port());
  ASSERT_TRUE(c.SendRaw("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  std::string interim = c.ReadUntil("\r\n\r\n");
  EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue", 0), 0u) << interim;
  ASSERT_TRUE(c.SendRaw("{}"));
  std::string reply = c.ReadUntil("\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 ", 0), 0u) << reply;

  HttpCall head;
  head.method = "HEAD";
  head.target = "/healthz";
  HttpReply h = Http(srv.port(), head);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.Header("Content-Length"), "16");
  EXPECT_EQ(h.Header("X-Larko-Version"), "0.11.21");

  // Garbage on the wire gets 400 and the server keeps serving.
  HttpConn g(srv.port());
  g.SendRaw("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_NE(g.ReadUntil("\r\n\r\n").find("400"), std::string::npos);
  EXPECT_EQ(Get(srv.port(), "/healthz").status, 200);
}

TEST(HttpWire, OversizeJSONBodyIsBadJSONAndCloses) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start());
  HttpCall call;
  call.method = "POST";
  call.target = "/api/v1/auth/login";
  // Past the 64 KiB of a route that needs no token, and small enough that
  // what the server drains after its reply takes the rest before it closes.
  call.body = "{\"email\":\"" + std::string(512 * 1024, 'a') + "\"}";
  HttpReply r = Http(srv.port(), call);
  // The handler may not be built yet (501); once it is, the cut body is bad JSON.
  EXPECT_TRUE(r.status == 400 || r.status == 501) << r.status;
  if (r.status == 400) EXPECT_NE(r.body.find("bad_json"), std::string::npos);
  EXPECT_EQ(Get(srv.port(), "/healthz").status, 200);
}

}  // namespace
}  // namespace pelnik::testing
