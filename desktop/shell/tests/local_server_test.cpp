#include "localserver/local_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>
#include <atomic>
#include <mutex>
#include <poll.h>

#include "discover/net.h"
#include "netns_support.h"

namespace fs = std::filesystem;

namespace {

const bool kNetns = [] {
  larko_test::in_private_netns() = larko_test::enter_private_netns();
  return true;
}();

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/larko-ls-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A clock that moves only when the code under test sleeps (plus a nudge per
// reading), so the 20 s limit passes in a moment.
struct FakeClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> t =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  // When set, no time passes until it holds (or a generous real deadline
  // passes): the child gets to do what the test is about, however busy the
  // machine, before the fake limit runs out.
  std::function<bool()> hold_until;
  larko::Clock clock() {
    larko::Clock c;
    auto tp = t;
    auto gate = hold_until;
    auto real_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    c.now = [tp] { return *tp; };
    c.sleep = [tp, gate, real_deadline](std::chrono::milliseconds d) {
      if (gate && !gate() && std::chrono::steady_clock::now() < real_deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
      }
      *tp += d;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    return c;
  }
};

struct LocalServerStart : ::testing::Test {
  TempDir dir;
  uint16_t port = larko_test::free_port();
  int log_pipe[2] = {-1, -1};
  void SetUp() override {
    ASSERT_EQ(pipe2(log_pipe, O_CLOEXEC), 0);
    fcntl(log_pipe[0], F_SETFL, O_NONBLOCK);
    setenv("FAKE_INFO", (dir.path / "info").c_str(), 1);
    unsetenv("FAKE_LINES");
  }
  void TearDown() override {
    close(log_pipe[0]);
    close(log_pipe[1]);
    unsetenv("FAKE_MODE");
  }
  larko::LocalServerConfig cfg(const std::string& exe = FAKE_SERVER_BIN) {
    larko::LocalServerConfig c;
    c.port = port;
    c.server_exe = exe;
    c.data_dir = (dir.path / "data" / "server").string();
    c.log_fd = log_pipe[1];
    return c;
  }
  // For starts on the real clock where the readiness limit is not under
  // test: a deadline on the child listening (or exiting), generous for a
  // sanitized child on a busy machine.
  larko::LocalServerConfig cfg_patient() {
    auto c = cfg();
    c.ready_limit = std::chrono::seconds(180);
    return c;
  }
  // What the forwarding thread has copied, once it holds at least `want`'s
  // length (the thread may lag on a busy machine), or after a generous limit.
  std::string log(const std::string& want) {
    std::string out;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (true) {
      ssize_t n;
      while ((n = read(log_pipe[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
      if (out.size() >= want.size() || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Anything more than expected would be a fault too: give it a moment to
    // show (a window that can only miss a fault, never invent one).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ssize_t n;
    while ((n = read(log_pipe[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  pid_t fake_pid() {
    auto s = slurp(dir.path / "info");
    return s.rfind("pid=", 0) == 0 ? std::atoi(s.c_str() + 4) : 0;
  }
};

bool process_gone(pid_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(LocalServerStart, StartsWaitsForTheListenerAndStopsWithAHardKill) {
  setenv("FAKE_MODE", "delay:400", 1);
  setenv("FAKE_LINES", "2", 1);
  setenv("PELNIK_LISTEN", ":1", 1);       // replaced for the child
  setenv("PELNIK_SECRET", "keep-me", 1);  // passed through
  larko::LocalServer ls;
  auto t0 = std::chrono::steady_clock::now();
  auto r = larko::start_local_server(ls, "me-abc@larko.local", "pw 123", cfg_patient());
  unsetenv("PELNIK_LISTEN");
  unsetenv("PELNIK_SECRET");
  ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(350));
  const auto& st = std::get<0>(r);
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.url, "http://127.0.0.1:" + std::to_string(port));
  auto info = slurp(dir.path / "info");
  for (const std::string& want : std::vector<std::string>{"PELNIK_DB=sqlite\n", "PELNIK_DATA_DIR=" + cfg().data_dir + "\n",
                           "PELNIK_LISTEN=:" + std::to_string(port) + "\n", "PELNIK_ADMIN_EMAIL=me-abc@larko.local\n",
                           "PELNIK_ADMIN_PASSWORD=pw 123\n", "PELNIK_OPEN_REGISTRATION=false\n",
                           "PELNIK_SECRET=keep-me\n"})
    EXPECT_NE(info.find(want), std::string::npos) << want << " in " << info;
  EXPECT_TRUE(fs::is_directory(cfg().data_dir));
  const std::string two = "[pelnik-server] line 1\n[pelnik-server] line 2\n";
  EXPECT_EQ(log(two), two);

  pid_t pid = fake_pid();
  EXPECT_EQ(larko::stored_child_pid(ls), pid);
  auto after = larko::stop_local_server(ls, cfg());
  EXPECT_FALSE(after.running);
  EXPECT_TRUE(process_gone(pid)) << "the child is killed and reaped";
  EXPECT_EQ(larko::stored_child_pid(ls), 0);
  larko::stop_local_server_child(ls);  // a second stop finds nothing
}

// A listener of another program on the port: it accepts, reads whatever
// comes and answers every request with a made-up proof.
struct ForeignListener {
  int sock = -1;
  std::thread th;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::string received;
  explicit ForeignListener(uint16_t port) {
    sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(sock, 16) != 0) ADD_FAILURE() << "bind";
    th = std::thread([this] {
      while (!stop) {
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept(sock, nullptr, nullptr);
        if (c < 0) continue;
        pollfd q{c, POLLIN, 0};
        char buf[4096];
        ssize_t n = 0;
        // Until the request or the close comes: a prober sends at once.
        if (poll(&q, 1, 60000) > 0 && (n = read(c, buf, sizeof buf)) > 0) {
          std::lock_guard lk(mu);
          received.append(buf, static_cast<size_t>(n));
          std::string body = "{\"proof\":\"" + std::string(64, 'a') + "\"}";
          std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
          (void)!write(c, resp.data(), resp.size());
        }
        close(c);
      }
    });
  }
  std::string got() {
    std::lock_guard lk(mu);
    return received;
  }
  ~ForeignListener() {
    stop = true;
    th.join();
    close(sock);
  }
};

TEST_F(LocalServerStart, AForeignListenerIsReportedAndNeverCountsAsRunning) {
  ForeignListener foreign(port);
  larko::LocalServer ls;
  const std::string password = "pw-secret-0123456789abcd";
  // Before any start (no key yet) and after one (a key that the stranger does not hold).
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto r = larko::start_local_server(ls, "me-abc@larko.local", password, cfg("/nonexistent/pelnik-server"));
    ASSERT_EQ(r.index(), 1u) << "a stranger on the port is no running server";
    EXPECT_EQ(std::get<1>(r), "端口 " + std::to_string(port) + " 被别的程序占用");
    EXPECT_EQ(larko::stored_child_pid(ls), 0);
    EXPECT_FALSE(fs::exists(cfg().data_dir)) << "nothing is prepared";
    EXPECT_FALSE(larko::own_server_running(cfg()));
    EXPECT_FALSE(larko::stop_local_server(ls, cfg()).running);
    if (round == 0) ASSERT_TRUE(larko::load_proof_key(larko::proof_key_path(cfg()), true));
  }
  // The stranger heard challenges at most, never the credential or the key.
  std::string heard = foreign.got();
  auto key = larko::load_proof_key(larko::proof_key_path(cfg()), false);
  ASSERT_TRUE(key);
  for (const std::string& secret : {password, std::string("me-abc@larko.local"), *key})
    EXPECT_EQ(heard.find(secret), std::string::npos) << secret;
}

TEST_F(LocalServerStart, OwnServerLeftRunningIsFoundByItsProof) {
  larko::LocalServer first;
  auto r = larko::start_local_server(first, "a@b", "c", cfg_patient());
  ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
  pid_t pid = fake_pid();
  // The key sits in the program's private folder, readable by its owner alone.
  auto key_file = fs::path(larko::proof_key_path(cfg()));
  EXPECT_EQ(key_file, fs::path(cfg().data_dir).parent_path() / "local-server.key");
  EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(key_file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_NE(slurp(dir.path / "info").find("PELNIK_LOCAL_PROOF_KEY=" + *larko::load_proof_key(key_file, false)),
            std::string::npos);

  // A later instance (a fresh slot) finds it running and starts nothing.
  larko::LocalServer later;
  r = larko::start_local_server(later, "a@b", "c", cfg());
  ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
  EXPECT_TRUE(std::get<0>(r).running);
  EXPECT_EQ(larko::stored_child_pid(later), 0);
  EXPECT_TRUE(larko::own_server_running(cfg()));
  // Another key (another installation's folder) does not make it ours.
  auto other = cfg();
  other.proof_key_file = (dir.path / "other" / "local-server.key").string();
  ASSERT_TRUE(larko::load_proof_key(other.proof_key_file, true));
  EXPECT_FALSE(larko::own_server_running(other));
  r = larko::start_local_server(later, "a@b", "c", other);
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), larko::port_taken_text(port));
  EXPECT_FALSE(larko::stop_local_server(first, cfg()).running);
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(LocalServerStart, AChildThatCannotProveItselfIsNeverReady) {
  larko::LocalServer ls;
  FakeClock fc;
  // The limit runs out only after the child has answered a proof: the wrong
  // proof is what is refused, not a child that never got to answer.
  fc.hold_until = [this] { return slurp(dir.path / "info").find("\nanswered\n") != std::string::npos; };
  setenv("FAKE_PROOF", "wrong", 1);
  auto c = cfg();
  c.clock = fc.clock();
  auto r = larko::start_local_server(ls, "a@b", "c", c);
  unsetenv("FAKE_PROOF");
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), "服务端 20 秒内没有就绪（端口 " + std::to_string(port) + " 可能被别的程序占用）");
  EXPECT_EQ(larko::stored_child_pid(ls), 0);
  EXPECT_TRUE(process_gone(fake_pid()));
}

TEST_F(LocalServerStart, FailuresBeforeReadinessSaySo) {
  larko::LocalServer ls;
  FakeClock fc;
  // Exits at once: the exit status, with what it wrote forwarded. The real
  // clock here: a slow start (a sanitized child on a busy machine) must not
  // run out a fake 20 s before the child has even exited.
  setenv("FAKE_MODE", "exit:3", 1);
  setenv("FAKE_LINES", "1", 1);
  auto r = larko::start_local_server(ls, "a@b", "c", cfg_patient());
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), "服务端退出，退出码 exit code: 3");
  EXPECT_EQ(log("[pelnik-server] line 1\n"), "[pelnik-server] line 1\n");
  auto c = cfg();
  c.clock = fc.clock();

  // Never listens: ended at the 20 s limit (of the fake clock) and reaped.
  setenv("FAKE_MODE", "never", 1);
  unsetenv("FAKE_LINES");
  auto t0 = std::chrono::steady_clock::now();
  r = larko::start_local_server(ls, "a@b", "c", c);
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), "服务端 20 秒内没有就绪（端口 " + std::to_string(port) + " 可能被别的程序占用）");
  // Real seconds short of the limit itself: waiting out 20 real seconds is
  // the fault; a busy machine gets the rest as margin.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(19));
  EXPECT_TRUE(process_gone(fake_pid()));
  EXPECT_EQ(larko::stored_child_pid(ls), 0);

  // Not executable, and missing.
  auto noexec = dir.path / "pelnik-server";
  std::ofstream(noexec) << "#!/bin/sh\n";
  r = larko::start_local_server(ls, "a@b", "c", cfg(noexec.string()));
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), "启动服务端失败：" + larko::os_error_text(EACCES));
  r = larko::start_local_server(ls, "a@b", "c", cfg((dir.path / "missing").string()));
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), "启动服务端失败：" + larko::os_error_text(ENOENT));

  // A file where the data folder belongs.
  auto blocked = cfg();
  std::ofstream(dir.path / "file") << "x";
  blocked.data_dir = (dir.path / "file" / "server").string();
  r = larko::start_local_server(ls, "a@b", "c", blocked);
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), "创建数据目录失败：" + larko::os_error_text(ENOTDIR));

  // NUL cannot travel in the environment: refused before anything starts.
  r = larko::start_local_server(ls, "a@b", std::string("pw\0x", 4), cfg());
  ASSERT_EQ(r.index(), 1u);
  EXPECT_NE(std::get<1>(r).find("NUL"), std::string::npos);
}

TEST(ReadyLimitSetting, WholeSecondsInRangeElseTheDefault) {
  using std::chrono::seconds;
  const struct {
    const char* value;
    std::optional<std::chrono::milliseconds> want;
  } cases[] = {
      {nullptr, std::nullopt}, {"", std::nullopt},      {"0", std::nullopt},      {"1", seconds(1)},
      {"180", seconds(180)},   {"3600", seconds(3600)}, {"3601", std::nullopt},   {"-5", std::nullopt},
      {"20s", std::nullopt},   {" 20", std::nullopt},   {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(larko::ready_limit_setting(c.value), c.want) << (c.value ? c.value : "(unset)");
}

TEST(ServerExe, FoundBesideTheProgramOrInTheProjectTree) {
  TempDir d;
  auto prog = d.path / "P" / "X" / "Y";
  fs::create_directories(prog);
  auto exe = (prog / "larko-note-desktop").string();
  auto missing = "这份安装包里没有附带同步服务端（找不到 " + (prog / "pelnik-server").string() +
                 "）。请到项目 Releases 页下载 pelnik-server 放到程序目录，或改用远程服务器。";
  auto r = larko::find_server_exe(exe);
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), missing);
  fs::create_directories(d.path / "P" / "binaries");
  std::ofstream(d.path / "P" / "binaries" / "Pelnik-server") << "";  // case matters
  EXPECT_EQ(larko::find_server_exe(exe).index(), 1u);
  std::ofstream(d.path / "P" / "binaries" / "pelnik-server-x86_64-unknown-linux-gnu") << "";
  r = larko::find_server_exe(exe);
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(std::get<0>(r), (d.path / "P" / "binaries" / "pelnik-server-x86_64-unknown-linux-gnu").string());
  fs::create_directory(prog / "pelnik-server");  // a folder beside the program counts too
  EXPECT_EQ(std::get<0>(larko::find_server_exe(exe)), (prog / "pelnik-server").string());
  EXPECT_EQ(std::get<1>(larko::find_server_exe("larko-note-desktop")), "找不到程序所在目录");
  // Too close to the root for a project tree.
  EXPECT_EQ(larko::find_server_exe("/nonexistent-dir/larko-note-desktop").index(), 1u);
}

TEST(Forwarder, CopiesTheFirstFiftyLinesWithThePrefix) {
  struct Case {
    std::string input;
    std::string want;
  };
  std::string sixty;
  for (int i = 1; i <= 60; ++i) sixty += "l" + std::to_string(i) + "\n";
  std::string fifty;
  for (int i = 1; i <= 50; ++i) fifty += "[pelnik-server] l" + std::to_string(i) + "\n";
  const Case cases[] = {
      {sixty, fifty},
      {"a\r\n\nlast", "[pelnik-server] a\n[pelnik-server] \n[pelnik-server] last\n"},
      {"ok\n\xff\xfe bad\nnever\n", "[pelnik-server] ok\n"},
      {"中文日志\n", "[pelnik-server] 中文日志\n"},
      {std::string(100000, 'x') + "\nnext\n", "[pelnik-server] " + std::string(16384, 'x') + "\n[pelnik-server] next\n"},
      {std::string(16383, 'x') + "中\n", "[pelnik-server] " + std::string(16383, 'x') + "\n"},
  };
  for (const auto& c : cases) {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    std::thread w([&] {
      size_t off = 0;
      while (off < c.input.size()) {
        ssize_t n = write(in[1], c.input.data() + off, c.input.size() - off);
        if (n <= 0) break;  // the forwarder stopped reading
        off += static_cast<size_t>(n);
      }
      close(in[1]);
    });
    std::string got;
    std::thread r([&] {
      char buf[65536];
      ssize_t n;
      while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    signal(SIGPIPE, SIG_IGN);
    larko::forward_server_stderr(in[0], out[1]);
    close(out[1]);
    w.join();
    r.join();
    close(out[0]);
    EXPECT_EQ(got, c.want) << c.input.substr(0, 40);
  }
}

#ifdef PELNIK_SERVER_BIN
TEST_F(LocalServerStart, RunsTheRealServer) {
  setenv("PELNIK_DISCOVERY", "false", 1);
  larko::LocalServer ls;
  // The readiness limit is not under test here; a sanitized server on a busy
  // machine may take longer than the product's 20 s to listen.
  auto c = cfg(PELNIK_SERVER_BIN);
  c.ready_limit = std::chrono::seconds(180);
  auto r = larko::start_local_server(ls, "me-test01@larko.local", "0123456789abcdefghijklmn", c);
  unsetenv("PELNIK_DISCOVERY");
  ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
  pid_t pid = larko::stored_child_pid(ls);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(larko::own_server_running(cfg())) << "the real server answers the proof";
  EXPECT_TRUE(fs::exists(fs::path(cfg().data_dir) / "pelnik.db"));
  EXPECT_NE(log("[pelnik-server] ").find("[pelnik-server] "), std::string::npos);
  EXPECT_FALSE(larko::stop_local_server(ls, cfg()).running);
  EXPECT_TRUE(process_gone(pid));
}
#endif

}  // namespace

TEST(LanAddress, OnlyAddressesOtherDevicesCanReach) {
  struct Case {
    const char* ip;
    bool usable;
  };
  for (const Case& c : std::vector<Case>{{"192.168.1.20", true},
                                         {"10.0.0.5", true},
                                         {"172.20.3.4", true},
                                         {"192.0.2.2", false},
                                         {"198.51.100.7", false},
                                         {"203.0.113.9", false},
                                         {"192.0.20.1", true},
                                         {"127.0.0.1", false},
                                         {"0.0.0.0", false},
                                         {"", false}})
    EXPECT_EQ(larko::lan_ipv4_usable(c.ip), c.usable) << c.ip;
  auto st = larko::server_status(true, 8080);
  if (st.lan_url) EXPECT_EQ(st.lan_url->find("192.0.2."), std::string::npos) << *st.lan_url;
}
