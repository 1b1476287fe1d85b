// The administrator account (EnsureAdmin), the admin routes and the
// administration page.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/admin.h"
#include "api/session.h"
#include "auth/auth.h"
#include "auth/base64.h"
#include "support/accounts_helpers.h"
#include "support/accounts_inprocess.h"
#include "support/http_client.h"
#include "support/pg_testdb.h"
#include "support/server_process.h"

namespace pelnik::testing {
namespace {

using nlohmann::json;

// A login as a client makes it: told 503 (the hashing queue is full, as when
// several full-cost hashes meet on a busy machine), it asks again after the
// server's Retry-After of 2 s, within a generous deadline.
TestSession PatientLogin(int port, const std::string& email, const std::string& password) {
  // The steady clock keeps the limit right if the system time is changed. When it runs out, the
  // last 503 is returned, so the caller's own check reports it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  TestSession s = Login(port, email, password);
  while (s.status == 503 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    s = Login(port, email, password);
  }
  return s;
}

// The in-process administrator tests hash a dozen passwords; none of them is
// about the hash's cost (auth_test covers the default), so at 256 KiB.
const bool kCheapHashes = auth::SetPasswordHashMemoryKiB(256);

// These replies are compared as whole bodies, so the field order and the final newline are part of
// what the tests fix.
constexpr const char* kForbidden = "{\"code\":\"forbidden\",\"message\":\"仅管理员可操作\"}\n";
constexpr const char* kBadID = "{\"code\":\"bad_request\",\"message\":\"无效的用户 id\"}\n";
constexpr const char* kCannotDeleteAdmin =
    "{\"code\":\"cannot_delete_admin\",\"message\":\"不能删除管理员账号\"}\n";
constexpr const char* kDeleted = "{\"status\":\"deleted\"}\n";

// A file that cannot be opened reads as an empty string, so a missing file shows up in the
// callers' size or content checks.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// lstat looks at the link itself and not at its target, which the symlink test depends on. The
// mask drops the file type bits, and -1 matches no real mode.
int Mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// An empty string passes, so the length has to be checked separately, as the caller does.
bool IsURLSafe(const std::string& s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_'))
      return false;
  return true;
}

// The separator printed above and below the first-start notice, built here so that the expected
// log lines can be compared exactly.
std::string Rule() {
  std::string r;
  for (int i = 0; i < 46; ++i) r += "\u2500";
  return r;
}

// The log lines written while fn runs, without their time prefixes.
template <typename F>
std::vector<std::string> LoggedBy(F fn) {
  ::testing::internal::CaptureStderr();
  // gtest redirects the stderr descriptor itself, so LogLine's direct write calls are caught too.
  // Only one capture can be active at a time: fn must not start another.
  fn();
  std::string out = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  std::istringstream in(out);
  // The time prefix is 20 characters: 10 for the date, a space, 8 for the time and a space.
  // Shorter lines are kept whole.
  for (std::string line; std::getline(in, line);)
    lines.push_back(line.size() > 20 ? line.substr(20) : line);  // "YYYY/MM/DD HH:MM:SS "
  return lines;
}

// Calls EnsureAdmin four times on one store and one folder. Each step checks what changed against
// the state left by the step before, so their order matters.
TEST(EnsureAdmin, GeneratedPasswordThenConfiguredOne) {
  InProcessAPI api;
  const std::string dir = api.dir.path();
  const std::string file = dir + "/admin-initial-password.txt";
  Err err;
  auto lines = LoggedBy([&] { err = api::EnsureAdmin(api.ctx, *api.st, "", "", dir); });
  ASSERT_FALSE(err) << err.message();

  std::string pw = ReadFile(file);
  EXPECT_EQ(pw.size(), 12u);
  EXPECT_TRUE(IsURLSafe(pw)) << pw;
  EXPECT_EQ(Mode(file), 0600);
  // The whole list is compared, so an extra line, a missing one or another order fails. The
  // account-ready line comes after the closing separator.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       Rule(),
                       "首次启动：已创建管理员账号 admin@larko.example",
                       "初始密码已写入 " + file + "（仅所有者可读）",
                       "请立即登录使用，或设置环境变量 PELNIK_ADMIN_PASSWORD 固定密码",
                       Rule(),
                       "管理员账号就绪: admin@larko.example",
                   }));
  for (const auto& l : lines) EXPECT_EQ(l.find(pw), std::string::npos) << "password logged";
  store::User admin;
  ASSERT_FALSE(api.st->GetUserByEmail(api.ctx, "admin@larko.example", &admin));
  // Ties the file to the account: the text written for the owner must be the password that the
  // stored hash accepts.
  EXPECT_TRUE(auth::VerifyPassword(pw, admin.PasswordHash));

  // Same settings again: nothing written, nothing logged.
  lines = LoggedBy([&] { err = api::EnsureAdmin(api.ctx, *api.st, "admin@larko.example", "", dir); });
  EXPECT_FALSE(err);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(ReadFile(file), pw);
  store::User again;
  ASSERT_FALSE(api.st->GetUserByEmail(api.ctx, "admin@larko.example", &again));
  // Comparing the hash text, rather than verifying the password again, shows that the row was not
  // rewritten with a new hash of the same password.
  EXPECT_EQ(again.PasswordHash, admin.PasswordHash);

  // A configured password (one character is enough) replaces the hash once.
  lines = LoggedBy([&] { err = api::EnsureAdmin(api.ctx, *api.st, "", "x", dir); });
  EXPECT_FALSE(err);
  EXPECT_EQ(lines, (std::vector<std::string>{"管理员 admin@larko.example 的密码已按 PELNIK_ADMIN_PASSWORD 更新"}));
  ASSERT_FALSE(api.st->GetUserByEmail(api.ctx, "admin@larko.example", &again));
  EXPECT_TRUE(auth::VerifyPassword("x", again.PasswordHash));
  // The same id means that the existing account was updated and not replaced by a new one, which
  // would have lost the data tied to it.
  EXPECT_EQ(again.ID, admin.ID);

  // Kept to show that a second start with the same configured password leaves the stored hash as
  // it is.
  std::string hashX = again.PasswordHash;
  lines = LoggedBy([&] { err = api::EnsureAdmin(api.ctx, *api.st, "", "x", dir); });
  EXPECT_FALSE(err);
  EXPECT_TRUE(lines.empty());
  ASSERT_FALSE(api.st->GetUserByEmail(api.ctx, "admin@larko.example", &again));
  EXPECT_EQ(again.PasswordHash, hashX);
  EXPECT_EQ(ReadFile(file), pw);  // the old file is left alone
}

TEST(EnsureAdmin, ConfiguredPasswordWritesNoFile) {
  InProcessAPI api;
  Err err;
  auto lines = LoggedBy(
      [&] { err = api::EnsureAdmin(api.ctx, *api.st, "ops@example.com", "p", api.dir.path()); });
  EXPECT_FALSE(err);
  // Only the ready line is expected: the separator and the file notice belong to a generated
  // password.
  EXPECT_EQ(lines, (std::vector<std::string>{"管理员账号就绪: ops@example.com"}));
  EXPECT_FALSE(std::filesystem::exists(api.dir.File("admin-initial-password.txt")));
  std::vector<store::User> users;
  ASSERT_FALSE(api.st->ListUsers(api.ctx, &users));
  // Stops the test here if the list is empty, because the next line reads users[0].
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].Email, "ops@example.com");
}

TEST(EnsureAdmin, PasswordFileNeverFollowsLinksAndFailureCreatesNoAccount) {
  // No folder for the file: an error, and no account whose password nobody knows.
  {
    InProcessAPI api;
    // Several levels are missing, so the call would have to create the folders itself to succeed;
    // the test expects an error that names the full path of the file.
    std::string missing = api.dir.path() + "/no/such/folder";
    Err err = api::EnsureAdmin(api.ctx, *api.st, "", "", missing);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(missing + "/admin-initial-password.txt"), std::string::npos)
        << err.message();
    EXPECT_EQ(api.CountRows("users"), 0);
  }
  // A link planted at the file's place is replaced, its target untouched.
  {
    InProcessAPI api;
    TempDir other;
    std::string target = other.File("victim.txt");
    { std::ofstream(target) << "keep me"; }
    ::chmod(target.c_str(), 0644);
    std::string file = api.dir.File("admin-initial-password.txt");
    // The link stands exactly where the password file will go. Opening that path for writing in
    // the ordinary way would overwrite victim.txt.
    ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
    Err err = api::EnsureAdmin(api.ctx, *api.st, "", "", api.dir.path());
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(ReadFile(target), "keep me");
    // The mode is checked as well as the content, since a chmod on the path would follow the link
    // and turn 0644 into 0600.
    EXPECT_EQ(Mode(target), 0644);
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    // Mode does not follow links, so this is the mode of the new regular file itself.
    EXPECT_EQ(Mode(file), 0600);
    EXPECT_EQ(ReadFile(file).size(), 12u);
  }
}

TEST(EnsureAdmin, StoreFailureIsReturned) {
  InProcessAPI api;
  // With the store closed, the database work inside EnsureAdmin cannot succeed, and the call must
  // hand that error back.
  api.st->Close();
  EXPECT_TRUE(api::EnsureAdmin(api.ctx, *api.st, "", "pw", api.dir.path()));
  EXPECT_FALSE(std::filesystem::exists(api.dir.File("admin-initial-password.txt")));
}

ServerOptions Options(const std::string& dataDir, const std::string& adminPassword) {
  ServerOptions o;
  o.dataDir = dataDir;
  o.env["PELNIK_ADMIN_PASSWORD"] = adminPassword;
  return o;
}

// Three server runs share one data folder: a first start, a start with a configured password and a
// repeat of it. Each run is stopped and must exit with 0 before the next one opens the same data.
TEST(AdminProcess, FirstStartWritesFileLaterStartAppliesConfiguredPassword) {
  TempDir data;
  std::string file = data.File("admin-initial-password.txt");
  std::string pw;
  {
    ServerProcess s(Options(data.path(), "\x01unset"));
    ASSERT_TRUE(s.Start()) << s.Logs();
    pw = ReadFile(file);
    EXPECT_EQ(pw.size(), 12u);
    EXPECT_EQ(Mode(file), 0600);
    // One copy of the log serves the checks below, so they all look at the same text.
    std::string logs = s.Logs();
    EXPECT_NE(logs.find("首次启动：已创建管理员账号 admin@larko.example"), std::string::npos) << logs;
    EXPECT_NE(logs.find("初始密码已写入 " + file), std::string::npos) << logs;
    EXPECT_EQ(logs.find(pw), std::string::npos) << "password logged";
    EXPECT_TRUE(Login(s.port(), kTestAdminEmail, pw).ok());
    EXPECT_EQ(s.StopWith(SIGTERM), 0);
  }
  {
    ServerProcess s(Options(data.path(), "new-admin-pass"));
    ASSERT_TRUE(s.Start()) << s.Logs();
    std::string logs = s.Logs();
    EXPECT_NE(logs.find("管理员 admin@larko.example 的密码已按 PELNIK_ADMIN_PASSWORD 更新"),
              std::string::npos)
        << logs;
    EXPECT_EQ(logs.find("首次启动"), std::string::npos);
    TestSession admin = Login(s.port(), kTestAdminEmail, "new-admin-pass");
    ASSERT_TRUE(admin.ok()) << admin.body;
    // The generated password must stop working once the configured one is applied, not merely be
    // joined by it.
    EXPECT_EQ(Login(s.port(), kTestAdminEmail, pw).status, 401);
    // Checks that the login made with the new password also opens an administrator route.
    HttpReply list = Get(s.port(), "/api/v1/admin/users", admin.accessToken);
    EXPECT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(s.StopWith(SIGTERM), 0);
  }
  {
    ServerProcess s(Options(data.path(), "new-admin-pass"));
    ASSERT_TRUE(s.Start()) << s.Logs();
    // This word occurs in the created, updated and ready messages alike, so its absence shows that
    // an unchanged start logs none of them.
    EXPECT_EQ(s.Logs().find("管理员"), std::string::npos) << s.Logs();
    EXPECT_EQ(s.StopWith(SIGTERM), 0);
  }
  // The file keeps the first password even though the account no longer accepts it.
  EXPECT_EQ(ReadFile(file), pw);
}

// A password replaced at a start ends the sessions made with the old one;
// a start with the same password ends none.
TEST(AdminProcess, ReplacedPasswordEndsEarlierSessions) {
  // Four runs on one data folder. The variable before carries the newest refresh token of the
  // first password from run to run, and after does the same for the second.
  TempDir data;
  std::string before;
  {
    ServerProcess s(Options(data.path(), "first-password"));
    ASSERT_TRUE(s.Start()) << s.Logs();
    TestSession login = Login(s.port(), kTestAdminEmail, "first-password");
    ASSERT_TRUE(login.ok()) << login.body;
    before = login.refreshToken;
    EXPECT_EQ(s.StopWith(SIGTERM), 0);
  }
  {
    // Unchanged: the session lives on.
    ServerProcess s(Options(data.path(), "first-password"));
    ASSERT_TRUE(s.Start()) << s.Logs();
    TestSession renewed = Refresh(s.port(), before);
    ASSERT_TRUE(renewed.ok()) << renewed.body;
    // Refreshing gives a new token. Keeping that one means the next run tries a token that was
    // live until the password changed, so its refusal can be put down to the change.
    before = renewed.refreshToken;
    EXPECT_EQ(s.StopWith(SIGTERM), 0);
  }
  std::string after;
  {
    ServerProcess s(Options(data.path(), "second-password"));
    ASSERT_TRUE(s.Start()) << s.Logs();
    TestSession stale = Refresh(s.port(), before);
    EXPECT_EQ(stale.status, 401) << stale.body;
    // The code is checked as well as the status, because a 401 alone could have another cause.
    EXPECT_NE(stale.body.find("\"refresh_invalid\""), std::string::npos) << stale.body;
    TestSession login = Login(s.port(), kTestAdminEmail, "second-password");
    ASSERT_TRUE(login.ok()) << login.body;
    after = login.refreshToken;
    EXPECT_EQ(s.StopWith(SIGTERM), 0);
  }
  {
    ServerProcess s(Options(data.path(), "second-password"));
    ASSERT_TRUE(s.Start()) << s.Logs();
    EXPECT_TRUE(Refresh(s.port(), after).ok());
    // The old session must stay ended on a later start too, while the one made with the current
    // password goes on.
    EXPECT_EQ(Refresh(s.port(), before).status, 401);
    EXPECT_EQ(s.StopWith(SIGTERM), 0);
  }
}

// The administrator's stored password hash, read from the server's SQLite file.
std::string StoredAdminHash(const std::string& dataDir) {
  // Returns an empty string when the file, the query or the row is missing, which then fails the
  // caller's prefix check. The file is opened read-only, so looking at it can neither create nor
  // change the database.
  sqlite3* db = nullptr;
  std::string hash;
  if (sqlite3_open_v2((dataDir + "/pelnik.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT password_hash FROM users WHERE email = ?1", -1, &st,
                           nullptr) == SQLITE_OK) {
      // SQLITE_STATIC makes SQLite use the text in place without a copy, so it must stay valid
      // until the statement is finalized.
      sqlite3_bind_text(st, 1, kTestAdminEmail, -1, SQLITE_STATIC);
      if (sqlite3_step(st) == SQLITE_ROW)
        hash = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    // Finalizing a null statement does nothing, so this is right after a failed prepare as well.
    // The hash was copied into the string before this call frees the column text.
    sqlite3_finalize(st);
  }
  // SQLite may hand out a handle even when opening fails, so the close is outside the check.
  sqlite3_close(db);
  return hash;
}

// New hashes take the memory setting; a bad value is said and the default
// kept; a hash made under one setting still verifies under another.
TEST(AdminProcess, PasswordHashMemorySetting) {
  // Its servers run on SQLite in either pass (the hash is read from the file):
  // the PostgreSQL pass would only repeat it.
  if (testsupport::TestDBIsPostgres()) GTEST_SKIP() << "runs on SQLite in the first pass";
  // One value of the memory setting, the parameters expected in the stored hash and the text
  // expected in the log. An empty log means that the setting must not be mentioned at all.
  struct Case {
    std::string value;
    std::string params;
    std::string log;
  };
  const std::string weaker = "新密码哈希弱于默认值 65536，仅供测试使用";
  const std::string invalid = "PELNIK_PASSWORD_HASH_MEMORY_KIB 无效（64 到 1048576），已使用默认值 65536: ";
  // 256 and 64 are accepted with a warning, 64 being the lowest allowed value, and 65536 is the
  // default and stays silent. 63 and 1048577 lie just outside the range, and 12k starts with
  // digits but is not a number; these three fall back to the default.
  const std::vector<Case> cases = {
      {"256", "m=256,t=3,p=1", weaker},
      {"64", "m=64,t=3,p=1", weaker},
      {"65536", "m=65536,t=3,p=1", ""},
      {"63", "m=65536,t=3,p=1", invalid + "\"63\""},
      {"1048577", "m=65536,t=3,p=1", invalid + "\"1048577\""},
      {"12k", "m=65536,t=3,p=1", invalid + "\"12k\""},
  };
  // The server hashes at low priority, so on a busy machine each full-cost
  // hash waits for the CPU: the cases run side by side rather than in turn.
  // Ports picked at the same moment in one process can coincide: each start
  // gets its own, distinct from the others' (two per case).
  std::set<int> taken;
  std::vector<int> ports;
  // Six cases need twelve ports. insert reports false for a port already taken, and the loop then
  // asks for another.
  while (ports.size() < 2 * cases.size()) {
    int p = FreePort();
    if (taken.insert(p).second) ports.push_back(p);
  }
  // Runs one case in its own thread with its own data folder and ports. A failing ASSERT returns
  // from this lambda only, so the other cases carry on.
  auto run = [&](const Case& c, int port, int againPort) {
    TempDir data;
    ServerOptions o = Options(data.path(), "right-password-1");
    o.db = "sqlite";
    o.port = port;
    o.env["PELNIK_PASSWORD_HASH_MEMORY_KIB"] = c.value;
    {
      ServerProcess s(o);
      ASSERT_TRUE(s.Start()) << s.Logs();
      const std::string logs = s.Logs();
      if (c.log.empty()) {
        EXPECT_EQ(logs.find("PELNIK_PASSWORD_HASH_MEMORY_KIB"), std::string::npos) << logs;
      } else {
        EXPECT_NE(logs.find(c.log), std::string::npos) << c.value << "\n" << logs;
      }
      const TestSession right = PatientLogin(s.port(), kTestAdminEmail, "right-password-1");
      EXPECT_TRUE(right.ok()) << c.value << ": " << right.status << " " << right.body;
      // The patient login is needed for the refusal too: a 503 from a full queue would otherwise
      // be compared with the expected 401.
      EXPECT_EQ(PatientLogin(s.port(), kTestAdminEmail, "wrong-password-1").status, 401) << c.value;
      // The first server has to be gone before its database is read and before the second one
      // starts on the same folder.
      EXPECT_EQ(s.StopWith(SIGTERM), 0);
    }
    // rfind with position 0 tests for a prefix. The closing $ ends the parameter list, so p=1
    // cannot match the start of a longer number.
    EXPECT_EQ(StoredAdminHash(data.path()).rfind("$argon2id$v=19$" + c.params + "$", 0), 0u)
        << c.value << ": " << StoredAdminHash(data.path());
    // Restarted under another setting: the stored hash keeps verifying.
    o.env["PELNIK_PASSWORD_HASH_MEMORY_KIB"] = c.value == "1024" ? "2048" : "1024";
    o.port = againPort;
    // Same folder and same configured password; only the memory setting and the port differ, so
    // the login below has to verify the hash made by the first server.
    ServerProcess again(o);
    ASSERT_TRUE(again.Start()) << again.Logs();
    const TestSession after = PatientLogin(again.port(), kTestAdminEmail, "right-password-1");
    EXPECT_TRUE(after.ok()) << c.value << ": " << after.status << " " << after.body;
  };
  std::vector<std::thread> running;
  // std::cref avoids copying the case, and cases outlives the threads because they are joined
  // below. Case i gets ports 2i and 2i + 1, so the last one, 5, gets entries 10 and 11.
  for (size_t i = 0; i < cases.size(); ++i) running.emplace_back(run, std::cref(cases[i]), ports[2 * i], ports[2 * i + 1]);
  for (auto& t : running) t.join();
}

TEST(ParseID, Table) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  // Leading zeros are allowed, and the largest accepted id is the int64_t maximum.
  const std::vector<std::pair<std::string, int64_t>> good = {
      {"1", 1}, {"007", 7}, {"42", 42}, {"9223372036854775807", max}};
  for (const auto& [text, want] : good) {
    int64_t id = 0;
    EXPECT_FALSE(api::ParseID(text, &id)) << text;
    EXPECT_EQ(id, want) << text;
  }
  // Covers zero in several spellings, signs, spaces, other notations, values past the int64_t
  // maximum (the first by exactly one) and bytes that are not ASCII digits.
  for (std::string bad : {"", "0", "000", "+5", "-1", "1a", " 1", "1 ", "0x10", "1.0",
                          "9223372036854775808", "99999999999999999999", "\xd9\xa1"}) {
    // A value that no input here would give, so the last check shows that a failed parse leaves
    // the output alone.
    int64_t id = 99;
    Err e = api::ParseID(bad, &id);
    EXPECT_TRUE(e.Is(api::ErrBadID)) << bad;
    EXPECT_EQ(e.message(), "bad id");
    EXPECT_EQ(id, 99) << bad;
  }
}

// Users with data in every table, made without hashing.
struct AdminRoutes : ::testing::Test {
  // gtest builds a new fixture for each test, so deletions and a changed administrator address do
  // not carry over to the next one.
  InProcessAPI api;
  int64_t admin = 0, u1 = 0, u2 = 0;
  std::string adminTok, u1Tok, u2Tok;

  // Gives a user rows in every table that Owned counts. vaults must be at least 1 and blobs must
  // not be empty, because the head and the change use the last vault and blobs[0]. A failing
  // ASSERT leaves only this function, not the test.
  void Fill(int64_t uid, int64_t vaults, const std::vector<std::string>& blobs) {
    int64_t vid = 0;
    for (int64_t i = 0; i < vaults; ++i) ASSERT_FALSE(api.st->CreateVault(api.ctx, uid, "v", &vid));
    int64_t gone = 0;
    ASSERT_FALSE(api.st->CreateVault(api.ctx, uid, "deleted", &gone));
    // A deleted vault still has its row, so Owned counts it, while the user list does not.
    ASSERT_FALSE(api.st->DeleteVault(api.ctx, gone, uid));
    for (const auto& b : blobs)
      ASSERT_FALSE(api.st->PutBlob(api.ctx, auth::Sha256Hex(b), uid, b));
    ASSERT_FALSE(api.st->CreateDevice(api.ctx, "dev-" + std::to_string(uid), uid));
    ASSERT_FALSE(api.st->CreateMCPToken(api.ctx, auth::Sha256Hex("mcp" + std::to_string(uid)), uid, "t"));
    api::Response w;
    // Called for the refresh token row it stores; the reply itself is not used.
    ASSERT_TRUE(api::issueSession(api.srv, w, uid));
    std::unique_ptr<store::Tx> tx;
    ASSERT_FALSE(api.st->BeginTx(api.ctx, &tx));
    // The head and the change below describe the same first version of a.md, with the same blob
    // hash, and are written in one transaction.
    store::Head h{vid, "a.md", 1, auth::Sha256Hex(blobs[0]), false};
    ASSERT_FALSE(tx->UpsertHead(api.ctx, h));
    store::Change c;
    c.VaultID = vid;
    c.DeviceID = "dev-" + std::to_string(uid);
    c.ClientID = "c-" + std::to_string(uid);
    c.Path = "a.md";
    c.Op = "upsert";
    c.BlobHash = h.BlobHash;
    c.Version = 1;
    ASSERT_FALSE(tx->AppendChange(api.ctx, &c));
    ASSERT_FALSE(tx->Commit());
  }

  // Rows the user owns in each table.
  std::vector<int64_t> Owned(int64_t uid) {
    std::string u = std::to_string(uid);
    // The order of this list is relied on by the expected values in DeleteUser. Changes and heads
    // are found through the user's vaults.
    return {api.CountRows("users WHERE id = " + u),
            api.CountRows("vaults WHERE user_id = " + u),
            api.CountRows("blobs WHERE user_id = " + u),
            api.CountRows("devices WHERE user_id = " + u),
            api.CountRows("refresh_tokens WHERE user_id = " + u),
            api.CountRows("mcp_tokens WHERE user_id = " + u),
            api.CountRows("changes WHERE vault_id IN (SELECT id FROM vaults WHERE user_id = " + u + ")"),
            api.CountRows("heads WHERE vault_id IN (SELECT id FROM vaults WHERE user_id = " + u + ")")};
  }

  void SetUp() override {
    admin = api.MakeUser("admin@larko.example");
    // Mark-up characters in the address show whether the user list sends them unescaped in its
    // JSON.
    u1 = api.MakeUser("<b>mark</b>@example.com");
    u2 = api.MakeUser("u2@example.com");
    // Two live vaults and blobs of 100 and 23 bytes, which the list must report as 2 vaults and
    // 123 bytes.
    Fill(u1, 2, {std::string(100, 'a'), std::string(23, 'b')});
    Fill(u2, 1, {"x"});
    adminTok = api.Token(admin);
    u1Tok = api.Token(u1);
    u2Tok = api.Token(u2);
  }
};

TEST_F(AdminRoutes, UserList) {
  // No token gives 401, and a valid token of an ordinary user gives 403.
  api::Response w = api.Do("GET", "/api/v1/admin/users");
  EXPECT_EQ(w.status, 401);
  w = api.Do("GET", "/api/v1/admin/users", "", u2Tok);
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, kForbidden);

  w = api.Do("GET", "/api/v1/admin/users", "", adminTok);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Get("Content-Type"), "application/json; charset=utf-8");
  // Builds the text by hand instead of through the JSON library, so the field order and the exact
  // escaping are compared too.
  auto row = [](int64_t id, const std::string& email, int64_t bytes, int64_t vaults) {
    return "{\"id\":" + std::to_string(id) + ",\"email\":\"" + email +
           "\",\"bytes_used\":" + std::to_string(bytes) + ",\"vaults\":" + std::to_string(vaults) + "}";
  };
  EXPECT_EQ(w.body, "{\"users\":[" + row(admin, "admin@larko.example", 0, 0) + "," +
                        row(u1, "<b>mark</b>@example.com", 123, 2) + "," +
                        row(u2, "u2@example.com", 1, 1) + "]}\n");

  // Whoever holds the administrator address is the administrator.
  api.srv.adminEmail = "u2@example.com";
  // The tokens are the ones used before, so the right is decided at each request from the
  // configured address and is not fixed when a token is made.
  EXPECT_EQ(api.Do("GET", "/api/v1/admin/users", "", adminTok).body, kForbidden);
  EXPECT_EQ(api.Do("GET", "/api/v1/admin/users", "", u2Tok).status, 200);
  // No such account: nobody is.
  api.srv.adminEmail = "gone@example.com";
  EXPECT_EQ(api.Do("GET", "/api/v1/admin/users", "", adminTok).body, kForbidden);
}

TEST_F(AdminRoutes, DeleteUser) {
  const auto u1Before = Owned(u1), u2Before = Owned(u2);
  // One user, three vaults (two live and one deleted), two blobs, then one device, refresh token,
  // MCP token, change and head. Without this check, the zeros expected after the deletion could
  // hold for an empty account.
  ASSERT_EQ(u1Before, (std::vector<int64_t>{1, 3, 2, 1, 1, 1, 1, 1}));

  // %2B5 and %205 are "+5" and " 5" once the path is decoded, so these reach the id check as a
  // sign and a space.
  for (std::string bad : {"%2B5", "0", "-1", "1a", "000", "%205", "9223372036854775808"}) {
    api::Response w = api.Do("DELETE", "/api/v1/admin/users/" + bad, "", adminTok);
    EXPECT_EQ(w.status, 400) << bad;
    EXPECT_EQ(w.body, kBadID) << bad;
  }
  std::string u1Path = "/api/v1/admin/users/" + std::to_string(u1);
  EXPECT_EQ(api.Do("DELETE", u1Path, "", u2Tok).body, kForbidden);
  EXPECT_EQ(api.Do("DELETE", u1Path).status, 401);
  // The id with zeros in front must be refused as well, so the comparison has to be made on the
  // parsed number and not on the text.
  for (std::string self : {std::to_string(admin), "00" + std::to_string(admin)}) {
    api::Response w = api.Do("DELETE", "/api/v1/admin/users/" + self, "", adminTok);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, kCannotDeleteAdmin);
  }
  EXPECT_EQ(Owned(u1), u1Before);

  // A failing deletion changes nothing.
  ASSERT_TRUE(api.Exec("CREATE TRIGGER keep_users BEFORE DELETE ON users "
                       "BEGIN SELECT RAISE(ABORT, 'users are frozen'); END"));
  api::Response w = api.Do("DELETE", u1Path, "", adminTok);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"code\":\"db_error\",\"message\":\"users are frozen\"}\n");
  // The trigger stops the removal of the user row, and unchanged counts in all eight places show
  // that nothing else was deleted for good on the way.
  EXPECT_EQ(Owned(u1), u1Before);
  // Without this the successful deletion below would be stopped by the trigger too.
  ASSERT_TRUE(api.Exec("DROP TRIGGER keep_users"));

  w = api.Do("DELETE", "/api/v1/admin/users/00" + std::to_string(u1), "", adminTok);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kDeleted);
  // Eight zeros, one for each count that Owned returns.
  EXPECT_EQ(Owned(u1), (std::vector<int64_t>(8, 0)));
  EXPECT_EQ(Owned(u2), u2Before);

  // Nobody with that id (any more): still "deleted".
  EXPECT_EQ(api.Do("DELETE", u1Path, "", adminTok).body, kDeleted);
  EXPECT_EQ(api.Do("DELETE", "/api/v1/admin/users/424242", "", adminTok).body, kDeleted);
}

// Gives the text between the first script tags, which must carry no attributes; 8 is the length of
// "<script>". The result must keep every byte, white space included, because the policy's hash
// covers exactly this text.
std::string AdminScript(const std::string& page) {
  size_t a = page.find("<script>");
  size_t b = page.find("</script>");
  if (a == std::string::npos || b == std::string::npos) return "";
  return page.substr(a + 8, b - a - 8);
}

TEST(AdminPage, ServedAsStaticHTML) {
  InProcessAPI api;
  api::Response w = api.Do("GET", "/admin");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Get("Content-Type"), "text/html; charset=utf-8");
  const std::string& page = w.body;
  // Ties the served page to AdminPageHTML, which ScriptBehaviour uses directly without a request.
  EXPECT_EQ(page, api::AdminPageHTML());
  for (const char* text : {
           "<html lang=\"zh-CN\">", "<title>Larko Note · 管理</title>", "Larko Note · 账号管理",
           "POST /api/v1/auth/login", "placeholder=\"Bearer access token\"", ">加载账号列表<",
           "<th>ID</th><th>邮箱</th><th>笔记库</th><th>占用</th><th></th>", "#4c8a2e", "#c0392b",
           "max-width:720px", "\"删除 \" + u.email + \" 及其全部笔记数据？不可恢复！\"",
           "\"删除失败\"", "\"HTTP \" + res.status", "\"Bearer \" + token", ".trim()",
           "textContent", "\"/api/v1/admin/users\""}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  // Values never go in as mark-up; nothing is loaded from elsewhere.
  for (const char* banned : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write",
                             "http://", "https://", "<link", " src="}) {
    EXPECT_EQ(page.find(banned), std::string::npos) << banned;
  }

  // The policy pins exactly the page's script.
  std::string script = AdminScript(page);
  ASSERT_FALSE(script.empty());
  // The policy takes the Base64 of the 32 raw digest bytes and not of their hex text, so each pair
  // of hex digits is turned back into one byte.
  std::string hex = auth::Sha256Hex(script), raw;
  for (size_t i = 0; i < hex.size(); i += 2)
    raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  std::string csp = w.Get("Content-Security-Policy");
  // 32 bytes make 43 Base64 characters and one "=" of padding. It is added by hand here, so the
  // encoder has to return the text without it.
  EXPECT_NE(csp.find("script-src 'sha256-" + auth::Base64Encode(raw, auth::B64::Std) + "='"),
            std::string::npos)
      << csp;
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(csp.find("connect-src 'self'"), std::string::npos);
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);

  api::Response head = api.Do("HEAD", "/admin");
  EXPECT_EQ(head.status, 200);
}

TEST(AdminPage, ScriptBehaviour) {
  // Looks at the usual place first and then along the PATH; the test is skipped only when both
  // fail.
  if (::access("/usr/bin/node", X_OK) != 0 && std::system("command -v node >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node is not installed";
  TempDir tmp;
  std::string scriptFile = tmp.File("admin.js");
  { std::ofstream(scriptFile) << AdminScript(api::AdminPageHTML()); }
  std::string harness =
      (std::filesystem::path(PELNIK_TESTS_DIR) / "admin_page" / "harness.js").string();
  ASSERT_TRUE(std::filesystem::exists(harness)) << harness;
  // Standard error joins the same pipe, so a script error appears in the failure message. The
  // single quotes hold as long as neither path contains one.
  std::string cmd = "node '" + harness + "' '" + scriptFile + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << out;
  // An exit status of 0 is not enough: the harness must also have reached the point where it
  // prints its success line.
  EXPECT_NE(out.find("ALL OK"), std::string::npos) << out;
}

// In a real browser the served policy lets the page's own script run (it marks
// the page) and reports no violation.
TEST(AdminPage, ChromiumRunsTheScriptUnderItsPolicy) {
  const char* chromium = "/usr/bin/chromium";
  if (::access(chromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Logs();
  TempDir profile;
  std::string errFile = profile.File("chromium.log");
  // --dump-dom prints the document as it stands after loading, so changes made by the script are
  // in it. Standard error goes to a file of its own, which keeps browser messages out of the
  // document text.
  std::string cmd = std::string(chromium) +
                    " --headless=new --no-sandbox --disable-gpu --no-first-run"
                    " --enable-logging=stderr --v=0 --user-data-dir='" + profile.path() + "/p'"
                    " --dump-dom http://127.0.0.1:" + std::to_string(srv.port()) + "/admin 2>'" +
                    errFile + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string dom;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) dom.append(buf, n);
  ::pclose(p);
  // Read only after pclose has waited for the command to end, so the log is complete.
  std::string log = ReadFile(errFile);
  // Shows that the page was really loaded. Without it, a browser that failed to start would also
  // leave a log with no policy violation in it.
  ASSERT_NE(dom.find("Larko Note · 账号管理"), std::string::npos) << dom << log;
  EXPECT_NE(dom.find("<html lang=\"zh-CN\" data-ready=\"1\">"), std::string::npos) << dom;
  EXPECT_EQ(log.find("Content Security Policy"), std::string::npos) << log;
}

}  // namespace
}  // namespace pelnik::testing
