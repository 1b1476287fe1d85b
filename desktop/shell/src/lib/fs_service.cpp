#include "lib/fs_service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "lib/args.hpp"
#include "lib/base64.hpp"
#include "lib/fs_watch.hpp"
#include "lib/grants.hpp"

namespace larko {

using json = nlohmann::json;

namespace {

// The stamp the tree listing will show for a file just written ("size\tmtime"),
// so the page need not read back what it wrote. A link is stamped by the
// listing as itself, not as what it points at: no stamp then, and none when
// the file no longer has the size written (changed meanwhile: the page reads
// it back instead).
std::string written_stamp(const std::string& path, size_t size) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size) return {};
  int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return std::to_string(static_cast<uint64_t>(st.st_size)) + "\t" + std::to_string(ms);
}

std::string os_error(const char* op, int err) {
  return std::string(op) + " failed: " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

// Replaces bytes that are not UTF-8 with U+FFFD, so listings never fail on
// foreign file names.
void append_lossy_utf8(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; k++) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len == 2 && c < 0xC2) ok = false;
    if (ok && len == 3) {
      unsigned char c1 = s[i + 1];
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) ok = false;
    }
    if (ok && len == 4) {
      unsigned char c1 = s[i + 1];
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90) || c > 0xF4) ok = false;
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      i++;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_lossy_utf8(out, s);
  return out;
}

Result<std::string> read_rest(int fd, uint64_t size_hint, const char* op) {
  std::string data;
  if (size_hint > 0) data.reserve(static_cast<size_t>(size_hint));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{os_error(op, errno)};
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Opens a file to read; a folder is refused as the read would be.
Result<int> open_to_read(const std::string& path, const char* op, uint64_t& size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{os_error(op, errno)};
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Err{os_error(op, EISDIR)};
  }
  size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return fd;
}

Result<std::string> read_all(const std::string& path, const char* op) {
  uint64_t size = 0;
  auto fd = open_to_read(path, op, size);
  if (!fd) return Err{fd.error()};
  auto data = read_rest(*fd, size, op);
  ::close(*fd);
  return data;
}

bool write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Makes a rename (or a new name) in `dir` durable: on Linux the name lives
// in the folder, and a crash can forget a rename whose folder was never
// synced even though the file itself was. 0, or the errno of the failure.
int sync_folder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int e = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

// The folder holding `path` ("/" for a name at the root).
std::string parent_of(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

// Answers once the appended bytes, and the file's name when the append made
// it, would survive a crash.
Result<bool> append_to(const std::string& path, std::string_view data, const char* op) {
  bool created = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    created = fd >= 0;
    // Made by someone else in between: append to theirs.
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return Err{os_error(op, errno)};
  bool ok = write_fully(fd, data) && ::fsync(fd) == 0;
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) return Err{os_error(op, e)};
  if (created)
    if (int se = sync_folder(parent_of(path)); se != 0) return Err{os_error(op, se)};
  return true;
}

Result<std::string> scoped(App& app, const Request& req, const char* key = "path") {
  auto p = arg_string(req, key);
  if (!p) return Err{p.error()};
  auto scope = app.get<FsScope>();
  if (!scope) return Err{"forbidden path: " + *p};
  return scope->check(*p);
}

json stat_json(const std::string& path, const struct stat& lst) {
  struct stat st = lst;
  bool link = S_ISLNK(lst.st_mode);
  if (link) {
    struct stat target {};
    if (::stat(path.c_str(), &target) == 0) st = target;
  }
  json mtime = nullptr;
  int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  mtime = ms;
  return json{{"isFile", S_ISREG(st.st_mode) != 0},
              {"isDirectory", S_ISDIR(st.st_mode) != 0},
              {"isSymlink", link},
              {"size", static_cast<uint64_t>(st.st_size)},
              {"mtime", mtime}};
}

Outcome fail(const std::string& s) { return Outcome::failure(s); }

// Calls `fn` with the name and type (DT_DIR, DT_REG, DT_LNK, else other) of
// each entry of the folder, "." and ".." left out.
Result<bool> each_entry(const std::string& path, const char* op,
                        const std::function<void(std::string_view, unsigned char)>& fn) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return Err{os_error(op, errno)};
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char t = e->d_type;
    if (t == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    fn(name, t);
  }
  ::closedir(d);
  return true;
}

}  // namespace

Result<bool> atomic_write(const std::string& path, std::string_view data, const char* op) {
  // Writing through a link replaces the file it points at, not the link.
  std::string target = resolve_existing(path);
  if (target.empty()) target = "/";
  size_t slash = target.rfind('/');
  std::string dir = slash == 0 ? "/" : target.substr(0, slash);
  std::string base = target.substr(slash + 1);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
  std::string tmp = (dir == "/" ? "" : dir) + "/." + base + ".larko-tmp-" + suffix;
  mode_t mode = 0644;
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) return Err{os_error(op, EISDIR)};
    mode = old.st_mode & 07777;
  }
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Err{os_error(op, errno)};
  bool ok = write_fully(fd, data) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return Err{os_error(op, e)};
  }
  // The new contents are in place; once the caller hears "written" they
  // must also survive a crash, which the folder's sync makes sure of.
  if (int se = sync_folder(dir); se != 0) return Err{os_error(op, se)};
  return true;
}

bool fs_knows(const std::string& cmd) {
  static const char* names[] = {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "write_file",
                                "write_text_file", "remove", "rename", "stat", "watch"};
  for (const char* n : names)
    if (cmd == n) return true;
  return false;
}

Outcome fs_run(App& app, const Request& req) {
  const std::string& cmd = req.cmd;
  const char* op = cmd.c_str();

  if (cmd == "watch") {
    auto paths_v = arg_value(req, "paths");
    if (!paths_v) return fail(paths_v.error());
    const json& pv = **paths_v;
    if (!pv.is_array()) return fail(arg_error("paths", cmd, jr::invalid_type(pv, "a sequence")));
    std::vector<std::string> paths;
    for (const auto& e : pv) {
      auto s = jr::read_string(e);
      if (!s) return fail(arg_error("paths", cmd, s.error()));
      paths.push_back(*s);
    }
    auto rec = arg_opt_bool(req, "recursive", false);
    if (!rec) return fail(rec.error());
    uint64_t delay = 0;
    if (const json& obj = *req.payload.value; obj.is_object() && obj.contains("delayMs") && !obj["delayMs"].is_null()) {
      auto d = arg_u64(req, "delayMs");
      if (!d) return fail(d.error());
      delay = *d;
    }
    auto scope = app.get<FsScope>();
    std::vector<std::string> checked;
    for (const auto& p : paths) {
      auto c = scope ? scope->check(p) : Result<std::string>(Err{"forbidden path: " + p});
      if (!c) return fail(c.error());
      checked.push_back(*c);
    }
    auto w = FolderWatch::start(app, checked, *rec, delay);
    if (!w) return fail(w.error());
    return Outcome::success(json{{"rid", (*w)}});
  }

  auto path = scoped(app, req);
  if (!path) return fail(path.error());
  const std::string& p = *path;

  if (cmd == "exists") {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return Outcome::success(true);
    if (errno == ENOENT || errno == ENOTDIR) return Outcome::success(false);
    return fail(os_error(op, errno));
  }
  if (cmd == "stat") {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return fail(os_error(op, errno));
    return Outcome::success(stat_json(p, st));
  }
  if (cmd == "mkdir") {
    auto rec = arg_opt_bool(req, "recursive", false);
    if (!rec) return fail(rec.error());
    if (*rec) {
      // The folders this call makes, outermost last: each new name must be
      // synced into the folder holding it.
      std::vector<std::string> made;
      struct stat st {};
      for (std::string a = p; a != "/" && ::lstat(a.c_str(), &st) != 0 && errno == ENOENT; a = parent_of(a))
        made.push_back(a);
      std::error_code ec;
      std::filesystem::create_directories(p, ec);
      if (ec) return fail(os_error(op, ec.value()));
      for (auto it = made.rbegin(); it != made.rend(); ++it)
        if (int e = sync_folder(parent_of(*it)); e != 0) return fail(os_error(op, e));
      return Outcome::success_null();
    }
    if (::mkdir(p.c_str(), 0755) != 0) return fail(os_error(op, errno));
    if (int e = sync_folder(parent_of(p)); e != 0) return fail(os_error(op, e));
    return Outcome::success_null();
  }
  if (cmd == "remove") {
    auto rec = arg_opt_bool(req, "recursive", false);
    if (!rec) return fail(rec.error());
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return fail(os_error(op, errno));
    if (S_ISDIR(st.st_mode)) {
      if (*rec) {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
        if (ec) return fail(os_error(op, ec.value()));
      } else if (::rmdir(p.c_str()) != 0) {
        return fail(os_error(op, errno));
      }
    } else if (::unlink(p.c_str()) != 0) {
      return fail(os_error(op, errno));
    }
    // Gone for good once answered: without the folder's sync a crash can
    // bring the name back.
    if (int e = sync_folder(parent_of(p)); e != 0) return fail(os_error(op, e));
    return Outcome::success_null();
  }
  if (cmd == "rename") {
    // One step on disk: an exit at any moment leaves the file under exactly
    // one of its two names. An existing target is never replaced.
    auto to = scoped(app, req, "newPath");
    if (!to) return fail(to.error());
    // Both folders synced before the answer, the new name's first, so a crash
    // never finds the file under neither name.
    auto durable = [&]() -> Outcome {
      std::string into = parent_of(*to), from = parent_of(p);
      if (int e = sync_folder(into); e != 0) return fail(os_error(op, e));
      if (from != into)
        if (int e = sync_folder(from); e != 0) return fail(os_error(op, e));
      return Outcome::success_null();
    };
    if (::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, to->c_str(), RENAME_NOREPLACE) == 0) return durable();
    int e = errno;
    if (e != EINVAL && e != ENOSYS) return fail(os_error(op, e));
    // File systems without no-replace renames: a hard link claims the new
    // name (failing when it is taken), then the old name goes.
    if (::link(p.c_str(), to->c_str()) != 0) return fail(os_error(op, errno));
    if (::unlink(p.c_str()) != 0) {
      e = errno;
      ::unlink(to->c_str());
      return fail(os_error(op, e));
    }
    return durable();
  }
  if (cmd == "read_dir") {
    json out = json::array();
    auto r = each_entry(p, op, [&](std::string_view name, unsigned char t) {
      out.push_back(json{{"name", lossy_utf8(name)},
                         {"isDirectory", t == DT_DIR},
                         {"isFile", t == DT_REG},
                         {"isSymlink", t == DT_LNK}});
    });
    if (!r) return fail(r.error());
    return Outcome::success(out);
  }
  if (cmd == "read_file") {
    auto data = read_all(p, op);
    if (!data) return fail(data.error());
    std::string b64 = base64_encode(*data);
    data.value().clear();
    data.value().shrink_to_fit();
    // The text of a JSON string without escapes: Base64 needs none.
    Outcome o;
    o.ok = true;
    o.json.reserve(b64.size() + 2);
    o.json += '"';
    o.json += b64;
    o.json += '"';
    return o;
  }
  if (cmd == "read_text_file") {
    auto data = read_all(p, op);
    if (!data) return fail(data.error());
    return Outcome::success(json(lossy_utf8(*data)));
  }
  if (cmd == "write_file" || cmd == "write_text_file") {
    const bool text = cmd == "write_text_file";
    auto v = arg_value(req, text ? "contents" : "data");
    if (!v) return fail(v.error());
    if (!(**v).is_string())
      return fail(arg_error(text ? "contents" : "data", cmd, jr::invalid_type(**v, "a string")));
    const std::string& s = (**v).get_ref<const std::string&>();
    auto append = arg_opt_bool(req, "append", false);
    if (!append) return fail(append.error());
    std::optional<std::string> decoded;
    if (!text) {
      decoded = base64_decode(s);
      if (!decoded) return fail(arg_error("data", cmd, "invalid Base64 text"));
    }
    std::string_view bytes = text ? std::string_view(s) : std::string_view(*decoded);
    auto r = *append ? append_to(p, bytes, op) : atomic_write(p, bytes, op);
    if (!r) return fail(r.error());
    return Outcome::success_null();
  }
  return fail("Command " + cmd + " not found");
}

namespace {

// What a tree walk hands each regular file: the folder's relative path ("" or
// ending with "/"), the file's name as listed, its size and mtime in ms.
using TreeSink = std::function<void(const std::string& rel, std::string_view name, uint64_t size, int64_t ms)>;

// Depth first; `rel` is "" or ends with "/".
bool walk_tree(int dirfd_, const std::string& rel, const std::function<bool(std::string_view)>& skip_dir,
               const TreeSink& sink, int& err) {
  DIR* d = ::fdopendir(dirfd_);
  if (!d) {
    err = errno;
    ::close(dirfd_);
    return false;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char t = e->d_type;
    struct stat st {};
    bool have_stat = false;
    if (t == DT_UNKNOWN || t == DT_REG) {
      if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      have_stat = true;
      t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (t == DT_DIR) {
      if (skip_dir && skip_dir(name)) continue;
      int sub = ::openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;  // removed or unreadable meanwhile: as a walk by read_dir would not list it
      if (!walk_tree(sub, rel + lossy_utf8(name) + "/", skip_dir, sink, err)) {
        ::closedir(d);
        return false;
      }
    } else if (t == DT_REG && have_stat) {
      sink(rel, name, static_cast<uint64_t>(st.st_size),
           static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
    }
  }
  ::closedir(d);
  return true;
}

// The columns of tree_columns, filled as the walk finds files and laid out
// once at the end (one allocation of the answer's exact size).
struct TreeColumns {
  std::vector<double> sizes, mtimes;
  std::vector<uint32_t> ends;
  std::string paths;
  uint32_t units = 0;

  void add(uint64_t size, int64_t ms, const std::string& rel, std::string_view name) {
    sizes.push_back(static_cast<double>(size));
    mtimes.push_back(static_cast<double>(ms));
    size_t from = paths.size();
    paths += rel;
    append_lossy_utf8(paths, name);
    // UTF-16 units: one per character, two for those beyond the BMP.
    for (size_t i = from; i < paths.size(); i++) {
      unsigned char b = static_cast<unsigned char>(paths[i]);
      units += ((b & 0xC0) != 0x80) + (b >= 0xF0);
    }
    ends.push_back(units);
  }
  std::string finish() const {
    const uint32_t head[2] = {static_cast<uint32_t>(sizes.size()), static_cast<uint32_t>(paths.size())};
    std::string out;
    out.resize(sizeof head + sizes.size() * 20 + paths.size());
    char* at = out.data();
    auto put = [&](const void* p, size_t n) {
      if (n) std::memcpy(at, p, n);
      at += n;
    };
    put(head, sizeof head);
    put(sizes.data(), sizes.size() * sizeof(double));
    put(mtimes.data(), mtimes.size() * sizeof(double));
    put(ends.data(), ends.size() * sizeof(uint32_t));
    put(paths.data(), paths.size());
    return out;
  }
};

}  // namespace

std::string tree_records(std::string_view columns) {
  uint32_t head[2];
  if (columns.size() < sizeof head) return {};
  std::memcpy(head, columns.data(), sizeof head);
  const size_t n = head[0];
  if (columns.size() != sizeof head + n * 20 + head[1]) return {};
  const char* sizes = columns.data() + sizeof head;
  const char* mtimes = sizes + n * 8;
  const char* ends = mtimes + n * 8;
  std::string_view paths = columns.substr(sizeof head + n * 20);
  std::string out;
  size_t at = 0;
  uint32_t units = 0;
  for (size_t i = 0; i < n; i++) {
    double size, ms;
    uint32_t end;
    std::memcpy(&size, sizes + i * 8, 8);
    std::memcpy(&ms, mtimes + i * 8, 8);
    std::memcpy(&end, ends + i * 4, 4);
    // The path's bytes: characters up to its end in UTF-16 units.
    size_t from = at;
    while (at < paths.size() && units < end) {
      unsigned char b = static_cast<unsigned char>(paths[at++]);
      units += b >= 0xF0 ? 2 : 1;
      while (at < paths.size() && (static_cast<unsigned char>(paths[at]) & 0xC0) == 0x80) at++;
    }
    out += std::to_string(static_cast<uint64_t>(size));
    out += '\t';
    out += std::to_string(static_cast<int64_t>(ms));
    out += '\t';
    out.append(paths.substr(from, at - from));
    out += '\0';
  }
  return out;
}

OpenedRead fs_open_for_read(App& app, const std::string& window_label, const std::string& path) {
  OpenedRead out;
  if (!granted(window_label, "fs", "read_file")) {
    out.error = "fs.read_file not allowed";
    return out;
  }
  auto scope = app.get<FsScope>();
  auto checked = scope ? scope->check(path) : Result<std::string>(Err{"forbidden path: " + path});
  if (!checked) {
    out.error = checked.error();
    return out;
  }
  auto fd = open_to_read(*checked, "read_file", out.size);
  if (!fd) out.error = fd.error();
  else out.fd = *fd;
  return out;
}

BinaryOutcome fs_read_opened(int fd, uint64_t size_hint) {
  auto data = read_rest(fd, size_hint, "read_file");
  if (!data) return {false, data.error()};
  return {true, std::move(*data)};
}

BinaryOutcome fs_list(App& app, const std::string& window_label, const std::string& path) {
  const char* cmd = "read_dir";
  if (!granted(window_label, "fs", cmd)) return {false, "fs.read_dir not allowed"};
  auto scope = app.get<FsScope>();
  auto checked = scope ? scope->check(path) : Result<std::string>(Err{"forbidden path: " + path});
  if (!checked) return {false, checked.error()};
  BinaryOutcome out{true, {}};
  auto r = each_entry(*checked, cmd, [&](std::string_view name, unsigned char t) {
    out.body += t == DT_DIR ? 'd' : t == DT_REG ? 'f' : t == DT_LNK ? 'l' : '-';
    append_lossy_utf8(out.body, name);
    out.body += '\0';
  });
  if (!r) return {false, r.error()};
  return out;
}

BinaryOutcome fs_binary(App& app, const std::string& window_label, BinaryOp op, const std::string& path,
                        std::string_view body, const std::function<bool(std::string_view)>& skip_dir) {
  const char* cmd = op == BinaryOp::Read ? "read_file"
                    : op == BinaryOp::Tree || op == BinaryOp::TreeColumns ? "read_dir"
                                                                           : "write_file";
  if (!granted(window_label, "fs", cmd)) return {false, std::string("fs.") + cmd + " not allowed"};
  auto scope = app.get<FsScope>();
  auto checked = scope ? scope->check(path) : Result<std::string>(Err{"forbidden path: " + path});
  if (!checked) return {false, checked.error()};
  const std::string& p = *checked;
  switch (op) {
    case BinaryOp::Read: {
      auto data = read_all(p, cmd);
      if (!data) return {false, data.error()};
      return {true, std::move(*data)};
    }
    case BinaryOp::Write:
    case BinaryOp::Append: {
      auto r = op == BinaryOp::Append ? append_to(p, body, cmd) : atomic_write(p, body, cmd);
      if (!r) return {false, r.error()};
      // A write answers the stamp the tree listing will show for the file
      // ("size\tmtime"), so the page need not read back what it wrote. A
      // link is stamped by the listing as itself, not as what it points at:
      // no stamp then (and none when the file has changed meanwhile: the
      // page reads it back instead).
      return {true, op == BinaryOp::Write ? written_stamp(p, body.size()) : std::string()};
    }
    case BinaryOp::Tree:
    case BinaryOp::TreeColumns: {
      int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return {false, os_error(cmd, errno)};
      int err = 0;
      if (op == BinaryOp::TreeColumns) {
        TreeColumns cols;
        bool ok = walk_tree(fd, "", skip_dir, [&](const std::string& rel, std::string_view name, uint64_t size, int64_t ms) {
          cols.add(size, ms, rel, name);
        }, err);
        if (!ok) return {false, os_error(cmd, err)};
        return {true, cols.finish()};
      }
      std::string out;
      bool ok = walk_tree(fd, "", skip_dir, [&](const std::string& rel, std::string_view name, uint64_t size, int64_t ms) {
        out += std::to_string(size);
        out += '\t';
        out += std::to_string(ms);
        out += '\t';
        out += rel;
        append_lossy_utf8(out, name);
        out += '\0';
      }, err);
      if (!ok) return {false, os_error(cmd, err)};
      return {true, std::move(out)};
    }
  }
  return {false, "unknown operation"};
}

namespace {

constexpr size_t kSyncLanes = 16;

// One file of a batched write between its temporary file and its rename.
struct Staged {
  size_t index;
  // `target` is where the bytes go (a link followed), `path` the name asked
  // for, which the tree lists and so the stamp describes.
  std::string tmp, target, path;
  int fd = -1;
};

// Writes the bytes to a new temporary file beside `target` and starts their
// write-back; the caller syncs and renames. Mirrors atomic_write.
Result<Staged> stage(size_t index, const std::string& path, std::string_view data, const char* op) {
  Staged s;
  s.index = index;
  s.target = resolve_existing(path);
  if (s.target.empty()) s.target = "/";
  size_t slash = s.target.rfind('/');
  std::string dir = slash == 0 ? "/" : s.target.substr(0, slash);
  std::string base = s.target.substr(slash + 1);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
  s.tmp = (dir == "/" ? "" : dir) + "/." + base + ".larko-tmp-" + suffix;
  mode_t mode = 0644;
  struct stat old {};
  if (::stat(s.target.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) return Err{os_error(op, EISDIR)};
    mode = old.st_mode & 07777;
  }
  s.fd = ::open(s.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (s.fd < 0) return Err{os_error(op, errno)};
  if (!write_fully(s.fd, data) || ::fchmod(s.fd, mode) != 0) {
    int e = errno;
    ::close(s.fd);
    ::unlink(s.tmp.c_str());
    return Err{os_error(op, e)};
  }
  return s;
}

void put_u32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>((v >> 16) & 0xff),
               static_cast<char>((v >> 24) & 0xff)};
  out.append(b, 4);
}

bool take_u32(std::string_view& in, uint32_t& v) {
  if (in.size() < 4) return false;
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(in[i])); };
  v = b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
  in.remove_prefix(4);
  return true;
}

}  // namespace

std::vector<std::string> fs_write_batch(App& app, const std::string& window_label, const std::vector<BatchWrite>& files,
                                        bool make_parents, std::vector<std::string>* stamps) {
  const char* cmd = "write_file";
  std::vector<std::string> errors(files.size());
  if (!granted(window_label, "fs", cmd)) {
    for (auto& e : errors) e = "fs.write_file not allowed";
    return errors;
  }
  const bool may_mkdir = make_parents && granted(window_label, "fs", "mkdir");
  auto scope = app.get<FsScope>();
  // Each file is written to its temporary file and synced in one of a few
  // lanes side by side: the journal then commits the syncs together, where
  // one after another would each wait for a commit of its own. Every
  // temporary file is durable before any rename, so a crash from there on
  // finds each target old or new, never torn.
  std::vector<std::optional<Staged>> slots(files.size());
  std::vector<int> sync_err(files.size(), 0);
  std::mutex mkdir_mu;  // two lanes making the same folder
  auto one = [&](size_t i) {
    const auto& f = files[i];
    auto checked = scope ? scope->check(f.path) : Result<std::string>(Err{"forbidden path: " + f.path});
    if (!checked) {
      errors[i] = checked.error();
      return;
    }
    auto s = stage(i, *checked, f.data, cmd);
    if (!s && may_mkdir && s.error().find("(os error 2)") != std::string::npos) {
      // Only a folder that is itself in the scope is made (a scope of one
      // picked file does not cover its folder).
      std::string dir = parent_of(*checked);
      if (scope->check(dir)) {
        std::error_code ec;
        {
          std::lock_guard<std::mutex> lock(mkdir_mu);
          std::filesystem::create_directories(dir, ec);
        }
        if (!ec) s = stage(i, *checked, f.data, cmd);
      }
    }
    if (!s) {
      errors[i] = s.error();
      return;
    }
    if (::fsync(s->fd) != 0) sync_err[i] = errno;
    s->path = *checked;
    slots[i] = std::move(*s);
  };
  {
    size_t lanes = std::min<size_t>(kSyncLanes, files.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t k; (k = next.fetch_add(1)) < files.size();) one(k);
    };
    std::vector<std::thread> threads;
    for (size_t t = 1; t < lanes; t++) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
  }
  std::vector<Staged> staged;
  for (size_t i = 0; i < files.size(); i++)
    if (slots[i]) staged.push_back(std::move(*slots[i]));
  std::vector<Staged> ready;
  ready.reserve(staged.size());
  for (size_t k = 0; k < staged.size(); k++) {
    auto& s = staged[k];
    int e = sync_err[s.index];
    if (::close(s.fd) != 0 && e == 0) e = errno;
    if (e != 0) {
      ::unlink(s.tmp.c_str());
      errors[s.index] = os_error(cmd, e);
      continue;
    }
    ready.push_back(std::move(s));
  }
  std::vector<std::string> dirs;
  std::vector<std::vector<size_t>> in_dir;
  for (auto& s : ready) {
    if (::rename(s.tmp.c_str(), s.target.c_str()) != 0) {
      errors[s.index] = os_error(cmd, errno);
      ::unlink(s.tmp.c_str());
      continue;
    }
    std::string d = parent_of(s.target);
    size_t k = 0;
    while (k < dirs.size() && dirs[k] != d) k++;
    if (k == dirs.size()) {
      dirs.push_back(d);
      in_dir.emplace_back();
    }
    in_dir[k].push_back(s.index);
  }
  // The renames durable before the answer: once the page hears "written",
  // the new contents survive a crash.
  for (size_t k = 0; k < dirs.size(); k++) {
    if (int e = sync_folder(dirs[k]); e != 0)
      for (size_t i : in_dir[k]) errors[i] = os_error(cmd, e);
  }
  if (stamps) {
    stamps->assign(files.size(), std::string());
    for (const auto& s : ready)
      if (errors[s.index].empty()) (*stamps)[s.index] = written_stamp(s.path, files[s.index].data.size());
  }
  return errors;
}

std::vector<BinaryOutcome> fs_read_batch(App& app, const std::string& window_label, const std::vector<std::string>& paths) {
  std::vector<BinaryOutcome> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    out.push_back(fs_binary(app, window_label, BinaryOp::Read, p, {}));
    if (out.back().ok && out.back().body.size() > UINT32_MAX) out.back() = {false, "read_file failed: the file is too large for a batch"};
  }
  return out;
}

std::optional<std::vector<BatchWrite>> parse_write_batch(std::string_view body) {
  std::vector<BatchWrite> out;
  while (!body.empty()) {
    if (out.size() == kMaxBatchFiles) return std::nullopt;
    uint32_t n = 0;
    if (!take_u32(body, n) || body.size() < n) return std::nullopt;
    BatchWrite w;
    w.path.assign(body.data(), n);
    body.remove_prefix(n);
    if (!take_u32(body, n) || body.size() < n) return std::nullopt;
    w.data = body.substr(0, n);
    body.remove_prefix(n);
    out.push_back(std::move(w));
  }
  return out;
}

std::optional<std::vector<std::string>> parse_read_batch(std::string_view body) {
  std::vector<std::string> out;
  while (!body.empty()) {
    if (out.size() == kMaxBatchFiles) return std::nullopt;
    size_t end = body.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    out.emplace_back(body.substr(0, end));
    body.remove_prefix(end + 1);
  }
  return out;
}

std::string encode_write_answers(const std::vector<std::string>& errors, const std::vector<std::string>& stamps) {
  std::string out;
  for (size_t i = 0; i < errors.size(); i++) {
    if (errors[i].empty() && i < stamps.size() && !stamps[i].empty()) {
      out += '\t';
      out += stamps[i];
    } else {
      out += errors[i];
    }
    out += '\0';
  }
  return out;
}

std::string encode_read_answers(std::vector<BinaryOutcome>&& outcomes) {
  size_t total = 0;
  for (const auto& o : outcomes) total += 5 + o.body.size();
  std::string out;
  out.reserve(total);
  for (auto& o : outcomes) {
    out += o.ok ? '\1' : '\0';
    put_u32(out, static_cast<uint32_t>(o.body.size()));
    out += o.body;
    o.body.clear();
    o.body.shrink_to_fit();
  }
  return out;
}

Plugin make_fs_plugin() {
  Plugin p;
  p.name = "fs";
  p.setup = [](App& app) {
    auto scope = std::make_shared<FsScope>();
    scope->allow_directory(app.home_dir());
    scope->allow_directory(app.data_dir());
    app.state().manage<FsScope>(scope);
  };
  p.invoke = [](App& app, Request& req) {
    if (!fs_knows(req.cmd)) return false;
    auto moved = std::make_shared<Request>(std::move(req));
    app.spawn([&app, moved] { moved->reply(fs_run(app, *moved)); });
    return true;
  };
  return p;
}

Plugin make_resources_plugin() {
  Plugin p;
  p.name = "resources";
  p.invoke = [](App& app, Request& req) {
    if (req.cmd != "close") return false;
    auto rid = arg_with(req, "rid", [](const json& v) -> Result<uint32_t> {
      auto u = jr::read_u64(v);
      if (!u) return Err{u.error()};
      if (*u > UINT32_MAX) return Err{jr::invalid_value(v, "u32")};
      return static_cast<uint32_t>(*u);
    });
    if (!rid) {
      req.reply(Outcome::failure(rid.error()));
      return true;
    }
    if (!app.close_resource(*rid)) {
      req.reply(Outcome::failure("resource id " + std::to_string(*rid) + " is invalid"));
      return true;
    }
    req.reply(Outcome::success_null());
    return true;
  };
  return p;
}

}  // namespace larko
