// The file-system service: scope checks, calls on temporary folders,
// atomic writes and the debounced watch.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/app.hpp"
#include "lib/base64.hpp"
#include "lib/fs_scope.hpp"
#include "lib/fs_service.hpp"
#include "lib/setup.hpp"

using namespace larko;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/larko-fs-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void put(const std::string& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }
std::string get(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct FsFixture : ::testing::Test {
  TempDir home, vault, outside;
  App app;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, json>> events;

  void SetUp() override {
    app.set_dirs(home.path + "/.local/share/com.larko.note", home.path);
    setup_app(app, {}, {});
    app.set_event_sink([this](const std::string& e, const std::string& p) {
      std::lock_guard<std::mutex> lock(mu);
      events.emplace_back(e, json::parse(p));
      cv.notify_all();
    });
  }
  Outcome call(const std::string& cmd, const json& args) {
    auto p = std::make_shared<std::promise<Outcome>>();
    auto fut = p->get_future();
    app.handle(make_request(std::string("fs"), cmd, args, Reply([p](Outcome o) { p->set_value(std::move(o)); })));
    return fut.get();
  }
  json ok(const std::string& cmd, const json& args) {
    Outcome o = call(cmd, args);
    EXPECT_TRUE(o.ok) << cmd << " " << args.dump() << " -> " << o.json;
    return o.ok ? json::parse(o.json) : json();
  }
  std::string err(const std::string& cmd, const json& args) {
    Outcome o = call(cmd, args);
    EXPECT_FALSE(o.ok) << cmd << " " << args.dump();
    return json::parse(o.json).get<std::string>();
  }
  void allow(const std::string& p) {
    auto o = std::make_shared<std::promise<Outcome>>();
    auto fut = o->get_future();
    app.handle(make_request(std::nullopt, "allow_vault_path", {{"path", p}}, Reply([o](Outcome x) { o->set_value(x); })));
    ASSERT_TRUE(fut.get().ok);
  }
};

}  // namespace

TEST(FsScopeTest, Table) {
  FsScope s;
  ASSERT_TRUE(s.allow_directory("/srv/vault").ok());
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {"/srv/vault", true},
      {"/srv/vault/", true},
      {"/srv/vault/a/b.md", true},
      {"/srv//vault/./a.md", true},
      {"/srv/vault2/a.md", false},
      {"/srv/vaul", false},
      {"/srv", false},
      {"srv/vault/a.md", false},
      {"", false},
      {"/srv/vault/../etc/passwd", false},
      {"/srv/vault/a/../b.md", false},
      {std::string("/srv/vault/a\0b", 14), false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.allows(c.path), c.allowed) << c.path;
  EXPECT_EQ(s.check("/srv/vault2/x").error(), "forbidden path: /srv/vault2/x");
  EXPECT_FALSE(s.allow_directory("relative").ok());
  EXPECT_FALSE(s.allow_directory("/a/../b").ok());
}

TEST_F(FsFixture, SymlinksResolveInsideTheScope) {
  // A link inside the vault to a folder outside every root is refused; a
  // vault reached through a link works under both names.
  allow(vault.path);
  put(outside.path + "/secret.txt", "s");
  fs::create_directory_symlink(outside.path, vault.path + "/escape");
  EXPECT_EQ(err("read_text_file", {{"path", vault.path + "/escape/secret.txt"}}).rfind("forbidden path: ", 0), 0u);
  EXPECT_EQ(err("write_text_file", {{"path", vault.path + "/escape/new.txt"}, {"contents", "x"}}).rfind("forbidden path", 0), 0u);
  EXPECT_FALSE(fs::exists(outside.path + "/new.txt"));

  std::string link = outside.path + "-link";
  fs::create_directory_symlink(vault.path, link);
  allow(link);
  put(vault.path + "/n.md", "note");
  EXPECT_EQ(ok("read_text_file", {{"path", link + "/n.md"}}), "note");
  EXPECT_EQ(ok("read_text_file", {{"path", vault.path + "/n.md"}}), "note");
  fs::remove(link);
}

TEST_F(FsFixture, CallsOnAFolder) {
  // Outside the scope before allow_vault_path (the vault is not under $HOME here).
  EXPECT_EQ(err("exists", {{"path", vault.path + "/a.md"}}), "forbidden path: " + vault.path + "/a.md");
  allow(vault.path);
  const std::string v = vault.path;
  EXPECT_EQ(ok("exists", {{"path", v + "/a.md"}}), false);
  EXPECT_EQ(ok("mkdir", {{"path", v + "/x/y/z"}, {"recursive", true}}), nullptr);
  EXPECT_EQ(err("mkdir", {{"path", v + "/x"}}), "mkdir failed: File exists (os error 17)");
  EXPECT_EQ(ok("write_text_file", {{"path", v + "/x/y/z/n.md"}, {"contents", "# 标题\n"}}), nullptr);
  EXPECT_EQ(get(v + "/x/y/z/n.md"), "# 标题\n");
  EXPECT_EQ(ok("read_text_file", {{"path", v + "/x/y/z/n.md"}}), "# 标题\n");
  std::string bin("\x00\x01\xff\xfe", 4);
  EXPECT_EQ(ok("write_file", {{"path", v + "/b.bin"}, {"data", base64_encode(bin)}}), nullptr);
  EXPECT_EQ(get(v + "/b.bin"), bin);
  EXPECT_EQ(ok("write_file", {{"path", v + "/b.bin"}, {"data", base64_encode("++")}, {"append", true}}), nullptr);
  EXPECT_EQ(get(v + "/b.bin"), bin + "++");
  EXPECT_EQ(ok("read_file", {{"path", v + "/b.bin"}}), base64_encode(bin + "++"));
  EXPECT_EQ(err("write_file", {{"path", v + "/c.bin"}, {"data", "@@@"}}),
            "invalid args `data` for command `write_file`: invalid Base64 text");
  EXPECT_EQ(err("write_text_file", {{"path", v + "/c.md"}, {"contents", 5}}),
            "invalid args `contents` for command `write_text_file`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(err("read_text_file", {{"path", v + "/missing.md"}}),
            "read_text_file failed: No such file or directory (os error 2)");
  EXPECT_EQ(err("read_text_file", {{"path", 7}}),
            "invalid args `path` for command `read_text_file`: invalid type: integer `7`, expected a string");

  json st = ok("stat", {{"path", v + "/b.bin"}});
  EXPECT_EQ(st["isFile"], true);
  EXPECT_EQ(st["isDirectory"], false);
  EXPECT_EQ(st["size"], 6);
  EXPECT_TRUE(st["mtime"].is_number_integer());

  // Listing: a name that is not UTF-8 comes out with U+FFFD; a linked folder
  // is reported as a link, not followed.
  put(v + "/bad\xff.md", "x");
  fs::create_directory_symlink(v + "/x", v + "/linked");
  json list = ok("read_dir", {{"path", v}});
  std::map<std::string, json> byName;
  for (const auto& e : list) byName[e["name"].get<std::string>()] = e;
  ASSERT_TRUE(byName.count("bad\xEF\xBF\xBD.md"));
  EXPECT_EQ(byName["x"]["isDirectory"], true);
  EXPECT_EQ(byName["linked"]["isSymlink"], true);
  EXPECT_EQ(byName["linked"]["isDirectory"], false);

  EXPECT_EQ(err("remove", {{"path", v + "/x"}}), "remove failed: Directory not empty (os error 39)");
  EXPECT_EQ(ok("remove", {{"path", v + "/x"}, {"recursive", true}}), nullptr);
  EXPECT_FALSE(fs::exists(v + "/x"));
}

// A note renamed in one step: moved, never over a file that is there, and
// never out of the permitted folders.
TEST_F(FsFixture, RenameMovesInOneStepAndNeverReplaces) {
  allow(vault.path);
  const std::string v = vault.path;
  put(v + "/a.md", "note a");
  put(v + "/taken.md", "kept");
  EXPECT_EQ(ok("rename", {{"path", v + "/a.md"}, {"newPath", v + "/b.md"}}), nullptr);
  EXPECT_FALSE(fs::exists(v + "/a.md"));
  EXPECT_EQ(get(v + "/b.md"), "note a");
  EXPECT_EQ(err("rename", {{"path", v + "/b.md"}, {"newPath", v + "/taken.md"}}), "rename failed: File exists (os error 17)");
  EXPECT_EQ(get(v + "/taken.md"), "kept");
  EXPECT_EQ(get(v + "/b.md"), "note a");
  EXPECT_EQ(err("rename", {{"path", v + "/missing.md"}, {"newPath", v + "/c.md"}}), "rename failed: No such file or directory (os error 2)");
  EXPECT_EQ(err("rename", {{"path", v + "/b.md"}, {"newPath", "/etc/larko-b.md"}}), "forbidden path: /etc/larko-b.md");
  EXPECT_EQ(err("rename", {{"path", v + "/b.md"}}), "invalid args `newPath` for command `rename`: command rename missing required key newPath");
  EXPECT_EQ(get(v + "/b.md"), "note a");
}

TEST_F(FsFixture, AtomicWriteKeepsModeAndLeavesNoTemporaryFile) {
  allow(vault.path);
  std::string p = vault.path + "/n.md";
  put(p, "old");
  ::chmod(p.c_str(), 0640);
  EXPECT_EQ(ok("write_text_file", {{"path", p}, {"contents", "new"}}), nullptr);
  EXPECT_EQ(get(p), "new");
  struct stat st {};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  size_t n = 0;
  for (auto& e : fs::directory_iterator(vault.path)) n += e.path().filename() != "n.md";
  EXPECT_EQ(n, 0u);
  // A write into a folder that cannot be written fails and keeps the old file.
  if (geteuid() != 0) {
    ::chmod(vault.path.c_str(), 0500);
    EXPECT_FALSE(call("write_text_file", {{"path", p}, {"contents", "lost?"}}).ok);
    ::chmod(vault.path.c_str(), 0700);
    EXPECT_EQ(get(p), "new");
  }
}

namespace {

// The syncs, renames and name changes this process makes, in order, while a
// trace is on: "fsync <path>", "rename <from> <to>", "renameat2 <from> <to>",
// "unlink <path>", "rmdir <path>", "mkdir <path>". The test binary's own
// functions of these names stand in for the C library's, record, then do the
// real call.
std::mutex g_trace_mu;
std::vector<std::string>* g_trace = nullptr;

void trace(std::string line) {
  std::lock_guard<std::mutex> lock(g_trace_mu);
  if (g_trace) g_trace->push_back(std::move(line));
}

std::string fd_path(int fd) {
  char buf[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
}

struct Trace {
  std::vector<std::string> lines;
  Trace() {
    std::lock_guard<std::mutex> lock(g_trace_mu);
    g_trace = &lines;
  }
  ~Trace() { stop(); }
  void stop() {
    std::lock_guard<std::mutex> lock(g_trace_mu);
    g_trace = nullptr;
  }
};

}  // namespace

extern "C" int fsync(int fd) {
  trace("fsync " + fd_path(fd));
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int rename(const char* from, const char* to) noexcept {
  trace(std::string("rename ") + from + " " + to);
  return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

extern "C" int renameat2(int fromdir, const char* from, int todir, const char* to, unsigned int flags) noexcept {
  trace(std::string("renameat2 ") + from + " " + to);
  return static_cast<int>(::syscall(SYS_renameat2, fromdir, from, todir, to, flags));
}

extern "C" int unlink(const char* p) noexcept {
  trace(std::string("unlink ") + p);
  return static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, p, 0));
}

extern "C" int rmdir(const char* p) noexcept {
  trace(std::string("rmdir ") + p);
  return static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, p, AT_REMOVEDIR));
}

extern "C" int mkdir(const char* p, mode_t mode) noexcept {
  trace(std::string("mkdir ") + p);
  return static_cast<int>(::syscall(SYS_mkdirat, AT_FDCWD, p, mode));
}

// A write is answered only once it would survive a crash: the temporary file
// is synced before the rename puts it in place, and the folder after it (on
// Linux the name lives in the folder: without that sync a crash can bring
// back the old file, or no file at all for a new name). Every way the page
// writes a whole file.
TEST_F(FsFixture, WritesAreDurableBeforeTheyAnswer) {
  allow(vault.path);
  const std::string v = fs::canonical(vault.path).string();
  fs::create_directories(v + "/sub");
  put(v + "/old.md", "old");
  struct Case {
    std::string what, target;
    std::function<bool()> write;
  } cases[] = {
      {"write_file", v + "/a.bin", [&] { return call("write_file", {{"path", v + "/a.bin"}, {"data", base64_encode("abc")}}).ok; }},
      {"write_text_file over a file", v + "/old.md", [&] { return call("write_text_file", {{"path", v + "/old.md"}, {"contents", "new"}}).ok; }},
      {"raw write", v + "/sub/raw.md", [&] { return fs_binary(app, "main", BinaryOp::Write, v + "/sub/raw.md", "raw").ok; }},
      {"batch", v + "/sub/batch.md", [&] { return fs_write_batch(app, "main", {{v + "/sub/batch.md", "b"}}, true)[0].empty(); }},
  };
  for (const auto& c : cases) {
    Trace t;
    ASSERT_TRUE(c.write()) << c.what;
    t.stop();
    const std::string dir = c.target.substr(0, c.target.rfind('/'));
    auto at = [&](const std::string& line) {
      return static_cast<size_t>(std::find(t.lines.begin(), t.lines.end(), line) - t.lines.begin());
    };
    size_t renamed = t.lines.size();
    std::string tmp;
    for (size_t i = 0; i < t.lines.size(); i++) {
      const std::string& l = t.lines[i];
      if (l.rfind("rename ", 0) == 0 && l.size() > c.target.size() && l.compare(l.size() - c.target.size() - 1, std::string::npos, " " + c.target) == 0) {
        renamed = i;
        tmp = l.substr(7, l.size() - 7 - c.target.size() - 1);
      }
    }
    std::string all;
    for (const auto& l : t.lines) all += l + "\n";
    ASSERT_LT(renamed, t.lines.size()) << c.what << ": no rename onto the target\n" << all;
    EXPECT_EQ(tmp.substr(0, dir.size() + 1), dir + "/") << c.what << ": the temporary file sits beside the target";
    EXPECT_LT(at("fsync " + tmp), renamed) << c.what << ": contents synced before the rename\n" << all;
    auto dir_sync = std::find(t.lines.begin() + static_cast<std::ptrdiff_t>(renamed), t.lines.end(), "fsync " + dir);
    EXPECT_NE(dir_sync, t.lines.end()) << c.what << ": the folder synced after the rename\n" << all;
    EXPECT_EQ(get(c.target).empty(), false) << c.what;
  }
}

// Every other change of a file or name is durable before it answers too: an
// append syncs the file (and, when it made the file, its folder); a new
// folder, a removal and a rename sync each folder whose names changed, after
// the change, the rename's new folder before its old one.
TEST_F(FsFixture, NameChangesAndAppendsAreDurableBeforeTheyAnswer) {
  allow(vault.path);
  const std::string v = fs::canonical(vault.path).string();
  fs::create_directories(v + "/sub");
  fs::create_directories(v + "/full/inner");
  fs::create_directories(v + "/empty");
  put(v + "/log.txt", "1");
  put(v + "/gone.md", "x");
  put(v + "/here.md", "x");
  put(v + "/away.md", "x");
  put(v + "/full/inner/f.md", "x");
  struct Case {
    std::string what;
    std::function<bool()> run;
    std::string change;              // the traced step itself
    std::vector<std::string> after;  // the syncs that must follow it, in this order
  } cases[] = {
      {"append to a file", [&] { return call("write_text_file", {{"path", v + "/log.txt"}, {"contents", "2"}, {"append", true}}).ok; },
       "fsync " + v + "/log.txt", {}},
      {"append making a file", [&] { return call("write_file", {{"path", v + "/sub/new.log"}, {"data", base64_encode("a")}, {"append", true}}).ok; },
       "fsync " + v + "/sub/new.log", {"fsync " + v + "/sub"}},
      {"raw append making a file", [&] { return fs_binary(app, "main", BinaryOp::Append, v + "/sub/raw.log", "r").ok; },
       "fsync " + v + "/sub/raw.log", {"fsync " + v + "/sub"}},
      {"mkdir", [&] { return call("mkdir", {{"path", v + "/made"}}).ok; }, "mkdir " + v + "/made", {"fsync " + v}},
      {"mkdir, recursive", [&] { return call("mkdir", {{"path", v + "/a/b"}, {"recursive", true}}).ok; },
       "mkdir " + v + "/a/b", {"fsync " + v, "fsync " + v + "/a"}},
      {"remove a file", [&] { return call("remove", {{"path", v + "/gone.md"}}).ok; }, "unlink " + v + "/gone.md", {"fsync " + v}},
      {"remove an empty folder", [&] { return call("remove", {{"path", v + "/empty"}}).ok; }, "rmdir " + v + "/empty", {"fsync " + v}},
      {"remove a folder, recursive", [&] { return call("remove", {{"path", v + "/full"}, {"recursive", true}}).ok; }, "", {"fsync " + v}},
      {"rename in one folder", [&] { return call("rename", {{"path", v + "/here.md"}, {"newPath", v + "/there.md"}}).ok; },
       "renameat2 " + v + "/here.md " + v + "/there.md", {"fsync " + v}},
      {"rename across folders", [&] { return call("rename", {{"path", v + "/away.md"}, {"newPath", v + "/sub/away.md"}}).ok; },
       "renameat2 " + v + "/away.md " + v + "/sub/away.md", {"fsync " + v + "/sub", "fsync " + v}},
  };
  for (const auto& c : cases) {
    Trace t;
    ASSERT_TRUE(c.run()) << c.what;
    t.stop();
    std::string all;
    for (const auto& l : t.lines) all += l + "\n";
    auto from = t.lines.begin();
    if (!c.change.empty()) {
      from = std::find(t.lines.begin(), t.lines.end(), c.change);
      if (from == t.lines.end()) {
        ADD_FAILURE() << c.what << ": no " << c.change << "\n" << all;
        continue;
      }
      ++from;
    }
    for (const auto& s : c.after) {
      from = std::find(from, t.lines.end(), s);
      if (from == t.lines.end()) {
        ADD_FAILURE() << c.what << ": " << s << " missing, or out of order\n" << all;
        break;
      }
      ++from;
    }
  }
  EXPECT_EQ(get(v + "/log.txt"), "12");
  EXPECT_EQ(get(v + "/sub/away.md"), "x");
  EXPECT_FALSE(fs::exists(v + "/full"));
  EXPECT_TRUE(fs::is_directory(v + "/a/b"));
}

TEST_F(FsFixture, WatchIsDebouncedAndCarriesNamesAsData) {
  allow(vault.path);
  // A quiet period long enough that a busy machine's pauses between the
  // writes below do not end it early.
  json r = ok("watch", {{"paths", {vault.path}}, {"recursive", true}, {"delayMs", 5000}});
  ASSERT_TRUE(r["rid"].is_number_unsigned());
  std::string ev = "fs-watch:" + std::to_string(r["rid"].get<uint32_t>());
  // "/" cannot stand in a name; quotes, a script tag and U+2028 can.
  std::string odd = "q\"<script>\\\xE2\x80\xA8.md";
  for (int i = 0; i < 5; i++) {
    put(vault.path + "/" + odd, std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fs::create_directories(vault.path + "/sub/deeper");
  put(vault.path + "/sub/deeper/late.md", "x");
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !events.empty(); }));
  }
  // A window past the quiet period, for a second event that must NOT come
  // (a slow machine can only hide one, never invent it).
  std::this_thread::sleep_for(std::chrono::milliseconds(6000));
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(events.size(), 1u) << "one event per quiet period";
    EXPECT_EQ(events[0].first, ev);
    auto paths = events[0].second["paths"];
    std::set<std::string> got(paths.begin(), paths.end());
    EXPECT_TRUE(got.count(vault.path + "/" + odd));
    EXPECT_TRUE(got.count(vault.path + "/sub/deeper/late.md"));
    events.clear();
  }
  // A later change in the new sub-folder is seen; after close nothing is.
  put(vault.path + "/sub/deeper/late.md", "y");
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !events.empty(); }));
    events.clear();
  }
  auto close = std::make_shared<std::promise<Outcome>>();
  auto fut = close->get_future();
  app.handle(make_request(std::string("resources"), "close", {{"rid", r["rid"]}},
                          Reply([close](Outcome o) { close->set_value(o); })));
  EXPECT_TRUE(fut.get().ok);
  EXPECT_EQ(app.resource_count(), 0u);
  put(vault.path + "/after.md", "z");
  std::this_thread::sleep_for(std::chrono::milliseconds(6000));  // nothing must come
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(events.empty());
}

TEST_F(FsFixture, WatchArgumentsAndScope) {
  EXPECT_EQ(err("watch", {{"paths", {outside.path}}, {"recursive", true}}), "forbidden path: " + outside.path);
  EXPECT_EQ(err("watch", {{"paths", "x"}}),
            "invalid args `paths` for command `watch`: invalid type: string \"x\", expected a sequence");
  EXPECT_EQ(err("watch", {{"paths", {home.path}}, {"delayMs", -5}}),
            "invalid args `delayMs` for command `watch`: invalid value: integer `-5`, expected u64");
}

TEST_F(FsFixture, DataFolderIsPrivate) {
  ASSERT_TRUE(ensure_private_dir(app.data_dir()).ok());
  struct stat st {};
  ASSERT_EQ(::stat(app.data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Home and the data folder are in the scope from the start.
  EXPECT_EQ(ok("exists", {{"path", app.data_dir() + "/x"}}), false);
  EXPECT_EQ(ok("exists", {{"path", home.path + "/x"}}), false);
}

// Folders nested below `dir` until their full path is longer than the
// system takes in one call (so no watch can be placed on the deepest one).
void nest_past_path_max(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_DIRECTORY | O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::string name(200, 'd');
  for (size_t len = dir.size(); len <= PATH_MAX + 200; len += name.size() + 1) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << std::strerror(errno);
    int next = ::openat(fd, name.c_str(), O_DIRECTORY | O_RDONLY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
}

// Removal that walks by handles (names too long for one path).
void remove_deep(const std::string& dir) { (void)!std::system(("rm -rf '" + dir + "'").c_str()); }

TEST_F(FsFixture, AWatchThatCannotSeeEveryFolderSaysSo) {
  allow(vault.path);
  // At the start: refused, so the page walks the folder instead of trusting it.
  fs::create_directories(vault.path + "/deep");
  nest_past_path_max(vault.path + "/deep");
  EXPECT_EQ(err("watch", {{"paths", {vault.path}}, {"recursive", true}, {"delayMs", 50}}),
            "watch failed: File name too long (os error 36)");
  remove_deep(vault.path + "/deep");

  // Later: a folder it cannot watch ends the watch with an error event,
  // which carries what was gathered so far.
  json r = ok("watch", {{"paths", {vault.path}}, {"recursive", true}, {"delayMs", 50}});
  std::string ev = "fs-watch:" + std::to_string(r["rid"].get<uint32_t>());
  put(vault.path + "/before.md", "x");
  fs::create_directories(vault.path + "/later");
  nest_past_path_max(vault.path + "/later");
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] {
    return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.second.contains("error"); });
  }));
  auto failed = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.second.contains("error"); });
  EXPECT_EQ(failed->first, ev);
  EXPECT_EQ(failed->second["error"], "watch failed: File name too long (os error 36)");
  std::set<std::string> seen;
  for (const auto& e : events)
    for (const auto& p : e.second["paths"]) seen.insert(p.get<std::string>());
  EXPECT_TRUE(seen.count(vault.path + "/before.md"));
  lock.unlock();
  remove_deep(vault.path + "/later");
}

TEST_F(FsFixture, LargeFileRoundTrip) {
  allow(vault.path);
  std::string big(50 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 2654435761u >> 13);
  std::string b64 = base64_encode(big);
  EXPECT_EQ(ok("write_file", {{"path", vault.path + "/big.bin"}, {"data", b64}}), nullptr);
  EXPECT_EQ(fs::file_size(vault.path + "/big.bin"), big.size());
  Outcome o = call("read_file", {{"path", vault.path + "/big.bin"}});
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.json.size(), b64.size() + 2);
  EXPECT_EQ(o.json.compare(1, b64.size(), b64), 0);
}

TEST_F(FsFixture, RawBytesPathKeepsTheScopeAndGrantsOfTheCommands) {
  allow(vault.path);
  put(outside.path + "/secret.txt", "s");
  fs::create_directory_symlink(outside.path, vault.path + "/escape");
  // The refusals of the fs commands, for every raw operation.
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {outside.path + "/secret.txt", "forbidden path: " + outside.path + "/secret.txt"},
      {vault.path + "/escape/secret.txt", "forbidden path: " + vault.path + "/escape/secret.txt"},
      {vault.path + "/../" + fs::path(outside.path).filename().string() + "/secret.txt",
       "forbidden path: " + vault.path + "/../" + fs::path(outside.path).filename().string() + "/secret.txt"},
      {"relative/a.md", "forbidden path: relative/a.md"},
      {"", "forbidden path: "},
      {vault.path + std::string("/a\0b", 4), "forbidden path: " + vault.path + std::string("/a\0b", 4)},
  };
  for (const auto& c : cases) {
    for (BinaryOp op : {BinaryOp::Read, BinaryOp::Write, BinaryOp::Append, BinaryOp::Tree, BinaryOp::TreeColumns}) {
      BinaryOutcome r = fs_binary(app, "main", op, c.path, "x");
      EXPECT_FALSE(r.ok) << c.path << " op " << static_cast<int>(op);
      EXPECT_EQ(r.body, c.error) << static_cast<int>(op);
      // The command itself says the same, and so does the open for a
      // read whose bytes the caller moves.
      if (op == BinaryOp::Tree) {
        // The compact listing is refused as read_dir is.
        EXPECT_EQ(err("read_dir", {{"path", c.path}}), c.error);
        BinaryOutcome listed = fs_list(app, "main", c.path);
        EXPECT_FALSE(listed.ok) << c.path;
        EXPECT_EQ(listed.body, c.error);
      }
      if (op == BinaryOp::Read) {
        EXPECT_EQ(err("read_file", {{"path", c.path}}), c.error);
        OpenedRead opened = fs_open_for_read(app, "main", c.path);
        EXPECT_EQ(opened.fd, -1) << c.path;
        EXPECT_EQ(opened.error, c.error);
      }
    }
  }
  EXPECT_EQ(get(outside.path + "/secret.txt"), "s");
  EXPECT_FALSE(fs::exists(outside.path + "/x"));
  // Another window has no grants.
  EXPECT_EQ(fs_binary(app, "other", BinaryOp::Read, vault.path + "/a.md", {}).body, "fs.read_file not allowed");
  EXPECT_EQ(fs_binary(app, "other", BinaryOp::Write, vault.path + "/a.md", "x").body, "fs.write_file not allowed");
  EXPECT_EQ(fs_list(app, "other", vault.path).body, "fs.read_dir not allowed");
  EXPECT_FALSE(fs::exists(vault.path + "/a.md"));
  put(vault.path + "/c.md", "c");
  EXPECT_EQ(fs_open_for_read(app, "other", vault.path + "/c.md").error, "fs.read_file not allowed");
  EXPECT_EQ(fs_open_for_read(app, "other", vault.path + "/c.md").fd, -1);

  // Inside the scope: bytes as they are (NUL and high bytes too), atomic replace, append, errors as the commands word them.
  std::string bytes("\0\x01\xff\xfe text \x80", 11);
  ASSERT_TRUE(fs_binary(app, "main", BinaryOp::Write, vault.path + "/b.bin", bytes).ok);
  EXPECT_EQ(get(vault.path + "/b.bin"), bytes);
  ASSERT_TRUE(fs_binary(app, "main", BinaryOp::Append, vault.path + "/b.bin", "++").ok);
  BinaryOutcome back = fs_binary(app, "main", BinaryOp::Read, vault.path + "/b.bin", {});
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.body, bytes + "++");
  EXPECT_EQ(fs_binary(app, "main", BinaryOp::Read, vault.path + "/none.md", {}).body,
            "read_file failed: No such file or directory (os error 2)");
  // Opened for the caller: the descriptor and size, the bytes as a read gives them; a folder or a missing file as the read words it.
  OpenedRead opened = fs_open_for_read(app, "main", vault.path + "/b.bin");
  ASSERT_GE(opened.fd, 0) << opened.error;
  EXPECT_EQ(opened.size, bytes.size() + 2);
  EXPECT_EQ(fs_read_opened(opened.fd, opened.size).body, bytes + "++");
  ::close(opened.fd);
  EXPECT_EQ(fs_open_for_read(app, "main", vault.path + "/none.md").error,
            "read_file failed: No such file or directory (os error 2)");
  fs::create_directories(vault.path + "/sub");
  EXPECT_EQ(fs_open_for_read(app, "main", vault.path + "/sub").error,
            fs_binary(app, "main", BinaryOp::Read, vault.path + "/sub", {}).body);
  EXPECT_EQ(fs_open_for_read(app, "main", vault.path + "/sub").fd, -1);
  EXPECT_EQ(fs_binary(app, "main", BinaryOp::Write, vault.path + "/no/dir.md", "x").body,
            "write_file failed: No such file or directory (os error 2)");
}

// A write answers the stamp the tree listing gives the file ("size\tmtime"),
// so the page can remember it without reading the file back; a link is
// listed as itself, so a write through one answers no stamp, nor does an append.
// A single write and each file of a batch answer the stamp the tree lists.
TEST_F(FsFixture, WriteAnswersTheStampTheTreeListsForTheFile) {
  allow(vault.path);
  const std::string text = "# 标题\nbody\n";
  BinaryOutcome w = fs_binary(app, "main", BinaryOp::Write, vault.path + "/n.md", text);
  ASSERT_TRUE(w.ok) << w.body;
  fs::create_symlink(vault.path + "/n.md", vault.path + "/link.md");
  std::vector<std::string> stamps;
  auto errors = fs_write_batch(app, "main", {{vault.path + "/b.md", "batched"}, {outside.path + "/x.md", "x"}, {vault.path + "/sub/c.md", ""}},
                               true, &stamps);
  ASSERT_EQ(errors[0], "");
  ASSERT_NE(errors[1], "");
  ASSERT_EQ(errors[2], "");
  // Tree entries: size, tab, time, tab, path, NUL.
  BinaryOutcome tree = fs_binary(app, "main", BinaryOp::Tree, vault.path, {});
  ASSERT_TRUE(tree.ok);
  auto listed = [&](const std::string& path) {
    for (size_t at = 0; at < tree.body.size();) {
      size_t end = tree.body.find('\0', at);
      std::string entry = tree.body.substr(at, end - at);
      std::string tail = "\t" + path;
      if (entry.size() > tail.size() && entry.compare(entry.size() - tail.size(), tail.size(), tail) == 0) return entry.substr(0, entry.size() - tail.size());
      at = end + 1;
    }
    return std::string("not listed");
  };
  EXPECT_EQ(w.body, listed("n.md"));
  EXPECT_EQ(w.body.substr(0, w.body.find('\t')), std::to_string(text.size()));
  EXPECT_EQ(stamps, (std::vector<std::string>{listed("b.md"), "", listed("sub/c.md")}));
  EXPECT_EQ(encode_write_answers(errors, stamps), "\t" + stamps[0] + '\0' + errors[1] + '\0' + "\t" + stamps[2] + '\0');
  // Through a link: written, no stamp (the listing stamps the link itself).
  BinaryOutcome through = fs_binary(app, "main", BinaryOp::Write, vault.path + "/link.md", "other");
  ASSERT_TRUE(through.ok) << through.body;
  EXPECT_EQ(through.body, "");
  EXPECT_EQ(get(vault.path + "/n.md"), "other");
  ASSERT_EQ(fs_write_batch(app, "main", {{vault.path + "/link.md", "again"}}, true, &stamps)[0], "");
  EXPECT_EQ(stamps, std::vector<std::string>{""});
  EXPECT_EQ(get(vault.path + "/n.md"), "again");
  BinaryOutcome appended = fs_binary(app, "main", BinaryOp::Append, vault.path + "/n.md", "+");
  ASSERT_TRUE(appended.ok);
  EXPECT_EQ(appended.body, "");
}

// The compact listing says what read_dir says, entry for entry: files,
// folders, links (not followed), other kinds, names that are not UTF-8; and
// fails as read_dir fails.
TEST_F(FsFixture, CompactListingSaysWhatReadDirSays) {
  allow(vault.path);
  fs::create_directories(vault.path + "/sub");
  put(vault.path + "/a.md", "a");
  put(vault.path + "/名字 with space.md", "b");
  put(vault.path + std::string("/odd-\xff\xfe.md"), "c");
  put(outside.path + "/o.md", "o");
  fs::create_symlink(outside.path + "/o.md", vault.path + "/link.md");
  fs::create_directory_symlink(vault.path + "/sub", vault.path + "/linked-dir");
  ASSERT_EQ(::mkfifo((vault.path + "/pipe").c_str(), 0600), 0);
  BinaryOutcome r = fs_list(app, "main", vault.path);
  ASSERT_TRUE(r.ok) << r.body;
  ASSERT_FALSE(r.body.empty());
  ASSERT_EQ(r.body.back(), '\0');
  json compact = json::array();
  for (size_t at = 0; at < r.body.size();) {
    size_t end = r.body.find('\0', at);
    std::string rec = r.body.substr(at, end - at);
    at = end + 1;
    ASSERT_FALSE(rec.empty());
    const char t = rec[0];
    ASSERT_NE(std::string("dfl-").find(t), std::string::npos) << rec;
    compact.push_back(json{{"name", rec.substr(1)}, {"isDirectory", t == 'd'}, {"isFile", t == 'f'}, {"isSymlink", t == 'l'}});
  }
  json listed = ok("read_dir", {{"path", vault.path}});
  auto by_name = [](json a) {
    std::sort(a.begin(), a.end(), [](const json& x, const json& y) { return x["name"] < y["name"]; });
    return a;
  };
  EXPECT_EQ(by_name(compact), by_name(listed));
  EXPECT_EQ(compact.size(), 7u);
  EXPECT_NE(r.body.find(std::string("odd-\xEF\xBF\xBD\xEF\xBF\xBD.md")), std::string::npos);
  EXPECT_NE(r.body.find(std::string("-pipe", 6)), std::string::npos);
  EXPECT_NE(r.body.find(std::string("llinked-dir", 12)), std::string::npos);
  for (const std::string& p : {vault.path + "/none", vault.path + "/a.md"})
    EXPECT_EQ(fs_list(app, "main", p).body, err("read_dir", {{"path", p}})) << p;
  EXPECT_EQ(fs_list(app, "main", vault.path + "/sub").body, "");
}

TEST_F(FsFixture, RawTreeListsRegularFilesInOneAnswer) {
  allow(vault.path);
  fs::create_directories(vault.path + "/a/b");
  fs::create_directories(vault.path + "/.git/objects");
  fs::create_directories(vault.path + "/.trash");
  put(vault.path + "/top.md", "12345");
  put(vault.path + "/a/b/deep.md", "x");
  put(vault.path + "/.git/objects/o", "o");
  put(vault.path + "/.trash/t.md", "t");
  put(outside.path + "/o.md", "o");
  fs::create_directory_symlink(outside.path, vault.path + "/linked");
  fs::create_symlink(outside.path + "/o.md", vault.path + "/l.md");
  auto skip = [](std::string_view n) { return !n.empty() && n[0] == '.' && n != ".trash"; };
  BinaryOutcome r = fs_binary(app, "main", BinaryOp::Tree, vault.path + "/", {}, skip);
  ASSERT_TRUE(r.ok) << r.body;
  std::map<std::string, std::string> got;  // path -> size
  for (size_t at = 0; at < r.body.size();) {
    size_t end = r.body.find('\0', at);
    std::string rec = r.body.substr(at, end - at);
    at = end + 1;
    size_t t1 = rec.find('\t'), t2 = rec.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos) << rec;
    EXPECT_GT(std::stoll(rec.substr(t1 + 1, t2 - t1 - 1)), 0) << rec;
    got[rec.substr(t2 + 1)] = rec.substr(0, t1);
  }
  // Symlinks are neither followed nor listed; skipped folders are not entered.
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"top.md", "5"}, {"a/b/deep.md", "1"}, {".trash/t.md", "1"}}));
}

// The columns a large tree answer goes in hold the same files as the
// records: each path's UTF-16 end lands on its last character (one unit for
// ASCII and two-byte or three-byte UTF-8, two for a character beyond the
// BMP), a name that is not UTF-8 is replaced as in the records.
TEST_F(FsFixture, TreeColumnsHoldTheRecordsFiles) {
  allow(vault.path);
  fs::create_directories(vault.path + "/ü/深");
  fs::create_directories(vault.path + "/.git");
  put(vault.path + "/top.md", "12345");
  put(vault.path + "/ü/深/😀 x.md", "xy");
  put(vault.path + "/ü/é.md", "");
  put(vault.path + std::string("/odd-\xff.md"), "abc");
  put(vault.path + "/.git/o", "o");
  auto skip = [](std::string_view n) { return n == ".git"; };
  BinaryOutcome text = fs_binary(app, "main", BinaryOp::Tree, vault.path, {}, skip);
  BinaryOutcome cols = fs_binary(app, "main", BinaryOp::TreeColumns, vault.path, {}, skip);
  ASSERT_TRUE(text.ok && cols.ok) << text.body << cols.body;
  EXPECT_EQ(tree_records(cols.body), text.body);
  // The layout itself: count, paths' bytes, sizes, times, ends, paths.
  uint32_t head[2];
  ASSERT_GE(cols.body.size(), sizeof head);
  std::memcpy(head, cols.body.data(), sizeof head);
  ASSERT_EQ(head[0], 4u);
  ASSERT_EQ(cols.body.size(), 8 + 20 * head[0] + head[1]);
  std::string paths = cols.body.substr(8 + 20 * head[0]);
  std::map<std::string, std::pair<double, uint32_t>> got;  // path -> size, its UTF-16 length
  uint32_t prev = 0;
  size_t at = 0;
  for (uint32_t i = 0; i < head[0]; i++) {
    double size, ms;
    uint32_t end;
    std::memcpy(&size, cols.body.data() + 8 + 8 * i, 8);
    std::memcpy(&ms, cols.body.data() + 8 + 8 * head[0] + 8 * i, 8);
    std::memcpy(&end, cols.body.data() + 8 + 16 * head[0] + 4 * i, 4);
    EXPECT_GT(ms, 1e12);
    ASSERT_GT(end, prev);
    // Paths are not split by the columns: find this one's bytes by its name.
    for (const std::string& p : {std::string("top.md"), std::string("ü/深/😀 x.md"), std::string("ü/é.md"),
                                 std::string("odd-\xEF\xBF\xBD.md")})
      if (paths.compare(at, p.size(), p) == 0) {
        got[p] = {size, end - prev};
        at += p.size();
        break;
      }
    prev = end;
  }
  EXPECT_EQ(at, paths.size());
  EXPECT_EQ(got, (std::map<std::string, std::pair<double, uint32_t>>{{"top.md", {5, 6}},
                                                                     {"ü/深/😀 x.md", {2, 11}},
                                                                     {"ü/é.md", {0, 6}},
                                                                     {"odd-\xEF\xBF\xBD.md", {3, 8}}}));
  // Refused as the records are; a malformed column answer gives no records.
  EXPECT_EQ(fs_binary(app, "main", BinaryOp::TreeColumns, vault.path + "/none", {}).body,
            fs_binary(app, "main", BinaryOp::Tree, vault.path + "/none", {}).body);
  EXPECT_EQ(tree_records(cols.body.substr(0, cols.body.size() - 1)), "");
  EXPECT_EQ(tree_records(""), "");
}

namespace {

std::string u32le(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

std::string write_frame(const std::string& path, const std::string& data) {
  return u32le(static_cast<uint32_t>(path.size())) + path + u32le(static_cast<uint32_t>(data.size())) + data;
}

// The names in a folder that are temporary files of an atomic write.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().find(".larko-tmp-") != std::string::npos) out.push_back(e.path().string());
  return out;
}

}  // namespace

TEST_F(FsFixture, BatchWriteChecksEveryPathAndAnswersPerFile) {
  allow(vault.path);
  put(outside.path + "/secret.txt", "s");
  fs::create_directory_symlink(outside.path, vault.path + "/escape");
  put(vault.path + "/old.md", "old");
  ::chmod((vault.path + "/old.md").c_str(), 0600);
  fs::create_directories(vault.path + "/folder.md");
  put(vault.path + "/plain", "f");
  const std::string outside_rel = vault.path + "/../" + fs::path(outside.path).filename().string() + "/secret.txt";
  struct Case {
    std::string path, data, error;  // error "" = written
  } cases[] = {
      {vault.path + "/a.md", std::string("bytes \0\xff", 8), ""},
      {outside.path + "/secret.txt", "x", "forbidden path: " + outside.path + "/secret.txt"},
      {vault.path + "/old.md", "new", ""},
      {vault.path + "/escape/secret.txt", "x", "forbidden path: " + vault.path + "/escape/secret.txt"},
      {outside_rel, "x", "forbidden path: " + outside_rel},
      {"relative/a.md", "x", "forbidden path: relative/a.md"},
      {"", "x", "forbidden path: "},
      {vault.path + std::string("/a\0b", 4), "x", "forbidden path: " + vault.path + std::string("/a\0b", 4)},
      {vault.path + "/folder.md", "x", "write_file failed: Is a directory (os error 21)"},
      {vault.path + "/plain/under.md", "x", "write_file failed: Not a directory (os error 20)"},
      {vault.path + "/deep/new/folder/n.md", "made", ""},
      {vault.path + "/empty.md", "", ""},
  };
  std::vector<BatchWrite> batch;
  for (const auto& c : cases) batch.push_back({c.path, c.data});
  std::vector<std::string> errors = fs_write_batch(app, "main", batch, true);
  ASSERT_EQ(errors.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(errors[i], cases[i].error) << cases[i].path;
    if (cases[i].error.empty()) {
      EXPECT_EQ(get(cases[i].path), cases[i].data) << cases[i].path;
    }
  }
  EXPECT_EQ(get(outside.path + "/secret.txt"), "s");
  EXPECT_EQ(fs::directory_iterator(outside.path)->path().filename(), "secret.txt");
  struct stat st {};
  ASSERT_EQ(::stat((vault.path + "/old.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // a replaced file keeps its mode
  EXPECT_TRUE(leftovers(vault.path).empty());

  // Without mkdirs a missing folder is an error, as for the single write.
  EXPECT_EQ(fs_write_batch(app, "main", {{vault.path + "/no/dir.md", "x"}}, false)[0],
            "write_file failed: No such file or directory (os error 2)");
  // A scope of one picked file does not cover making its folder.
  ASSERT_TRUE(app.get<FsScope>()->allow_file(outside.path + "/newdir/picked.md").ok());
  EXPECT_EQ(fs_write_batch(app, "main", {{outside.path + "/newdir/picked.md", "x"}}, true)[0],
            "write_file failed: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(outside.path + "/newdir"));
  // Another window has no grants: every file refused, nothing written.
  auto refused = fs_write_batch(app, "other", {{vault.path + "/o1.md", "x"}, {vault.path + "/o2.md", "y"}}, true);
  EXPECT_EQ(refused, (std::vector<std::string>{"fs.write_file not allowed", "fs.write_file not allowed"}));
  EXPECT_FALSE(fs::exists(vault.path + "/o1.md"));
}

TEST_F(FsFixture, BatchReadAnswersEachFileInOrder) {
  allow(vault.path);
  put(vault.path + "/a.md", "alpha");
  put(vault.path + "/b.bin", std::string("\0\x01\xff", 3));
  put(outside.path + "/secret.txt", "s");
  auto out = fs_read_batch(app, "main", {vault.path + "/a.md", outside.path + "/secret.txt", vault.path + "/none.md", vault.path + "/b.bin"});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(out[0].ok);
  EXPECT_EQ(out[0].body, "alpha");
  EXPECT_FALSE(out[1].ok);
  EXPECT_EQ(out[1].body, "forbidden path: " + outside.path + "/secret.txt");
  EXPECT_FALSE(out[2].ok);
  EXPECT_EQ(out[2].body, "read_file failed: No such file or directory (os error 2)");
  EXPECT_EQ(out[3].body, std::string("\0\x01\xff", 3));
  EXPECT_EQ(fs_read_batch(app, "other", {vault.path + "/a.md"})[0].body, "fs.read_file not allowed");
  // The answer's frames: flag, length, bytes.
  std::string wire = encode_read_answers(fs_read_batch(app, "main", {vault.path + "/a.md", vault.path + "/none.md"}));
  std::string err = "read_file failed: No such file or directory (os error 2)";
  EXPECT_EQ(wire, std::string("\1", 1) + u32le(5) + "alpha" + std::string("\0", 1) + u32le(static_cast<uint32_t>(err.size())) + err);
}

TEST(FsBatchFormat, ParsesWholeRequestsAndRefusesBrokenOnes) {
  std::string two = write_frame("/v/a.md", "A") + write_frame("/v/b.bin", std::string("\0\0", 2));
  auto w = parse_write_batch(two);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->size(), 2u);
  EXPECT_EQ((*w)[1].path, "/v/b.bin");
  EXPECT_EQ((*w)[1].data, std::string_view("\0\0", 2));
  ASSERT_TRUE(parse_write_batch(""));
  EXPECT_TRUE(parse_write_batch("")->empty());
  // Any cut through a request is refused as a whole: nothing of it is written.
  for (size_t cut = 1; cut < two.size(); cut++) {
    if (cut == write_frame("/v/a.md", "A").size()) continue;  // a whole first frame is a valid request
    EXPECT_FALSE(parse_write_batch(std::string_view(two).substr(0, cut))) << cut;
  }
  std::string many;
  for (size_t i = 0; i <= kMaxBatchFiles; i++) many += write_frame("/v/" + std::to_string(i), "");
  EXPECT_FALSE(parse_write_batch(many));

  auto r = parse_read_batch(std::string("/v/a.md\0/v/b.md\0", 16));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"/v/a.md", "/v/b.md"}));
  EXPECT_FALSE(parse_read_batch("/v/a.md"));  // no terminating NUL
  EXPECT_EQ(encode_write_answers({"", "bad", ""}), std::string("\0bad\0\0", 6));
}

// A writer killed at any moment of a batch leaves every file whole: the old
// contents or the new, never empty or cut, and no name missing.
TEST_F(FsFixture, BatchWriteKilledMidwayLeavesEachFileOldOrNew) {
  allow(vault.path);
  const int kFiles = 8;
  const size_t kSize = 2 << 20;
  auto content = [&](char c) { return std::string(kSize, c); };
  for (int i = 0; i < kFiles; i++) put(vault.path + "/f" + std::to_string(i) + ".bin", content('a'));
  for (int round = 0; round < 16; round++) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string b = content('b'), c = content('c');
      for (int k = 0;; k++) {
        std::vector<BatchWrite> batch;
        for (int i = 0; i < kFiles; i++) batch.push_back({vault.path + "/f" + std::to_string(i) + ".bin", k % 2 ? b : c});
        fs_write_batch(app, "main", batch, true);
      }
    }
    // Kill it somewhere inside its batches: progressively later each round.
    ::usleep(static_cast<useconds_t>(10000 + round * 13000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int i = 0; i < kFiles; i++) {
      std::string got = get(vault.path + "/f" + std::to_string(i) + ".bin");
      ASSERT_EQ(got.size(), kSize) << "round " << round << " file " << i;
      ASSERT_TRUE(got == content('a') || got == content('b') || got == content('c')) << "round " << round << " file " << i;
    }
    for (const auto& t : leftovers(vault.path)) fs::remove(t);  // a killed batch may leave its temporaries
  }
}
