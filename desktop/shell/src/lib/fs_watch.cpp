#include "lib/fs_watch.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace larko {

namespace {

std::string watch_error(int err) {
  return std::string("watch failed: ") + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

// A folder gone, or no longer a folder, before its watch was placed: its
// removal is an event of its own. Anything else (the system's watch limit,
// a path too long, no access) leaves a folder whose changes nobody sees.
bool raced_away(int err) { return err == ENOENT || err == ENOTDIR; }

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB;

class Watcher : public Resource, public std::enable_shared_from_this<Watcher> {
 public:
  Watcher(App& app, bool recursive, uint64_t delay_ms) : app_(app), recursive_(recursive), delay_ms_(delay_ms) {}
  ~Watcher() override {
    close();
    if (ino_ >= 0) ::close(ino_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

  Result<bool> init(const std::vector<std::string>& paths) {
    ino_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ino_ < 0 || stop_fd_ < 0) return Err{watch_error(errno)};
    for (const auto& p : paths) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) return Err{watch_error(errno)};
      if (S_ISDIR(st.st_mode)) {
        add_tree(p, recursive_, nullptr);
      } else {
        int wd = inotify_add_watch(ino_, p.c_str(), kMask);
        if (wd >= 0) wds_[wd] = {p, true};
        else if (!raced_away(errno)) broken_ = errno;
      }
    }
    // A watch that cannot see every folder would let the page trust a
    // picture with holes in it: it refuses, and the page walks instead.
    if (broken_ != 0) return Err{watch_error(broken_)};
    return true;
  }

  void run(uint32_t rid) {
    rid_ = rid;
    thread_ = std::thread([self = shared_from_this()] { self->loop(); });
  }

  void close() override {
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    if (stop_fd_ >= 0) (void)!::write(stop_fd_, &one, sizeof one);
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
      else thread_.join();
    }
  }

 private:
  struct Wd {
    std::string path;
    bool is_file = false;
  };

  // Watches `dir` (and, when recursive, its sub-folders, links not followed);
  // `found` collects what is already inside, for folders that appeared late.
  void add_tree(const std::string& dir, bool recursive, std::set<std::string>* found) {
    int wd = inotify_add_watch(ino_, dir.c_str(), kMask | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) {
      if (!raced_away(errno) && broken_ == 0) broken_ = errno;
      return;
    }
    wds_[wd] = {dir, false};
    if (!recursive && !found) return;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> subdirs;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string child = dir == "/" ? "/" + name : dir + "/" + name;
      if (found) found->insert(child);
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir && recursive) subdirs.push_back(child);
    }
    ::closedir(d);
    for (const auto& s : subdirs) add_tree(s, recursive, found);
  }

  void loop() {
    using clock = std::chrono::steady_clock;
    std::set<std::string> pending;
    clock::time_point last{};
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
      int timeout = -1;
      if (!pending.empty()) {
        auto due = last + std::chrono::milliseconds(delay_ms_);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - clock::now()).count();
        timeout = left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
      }
      struct pollfd fds[2] = {{ino_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno != EINTR) return fail(errno, pending);
      if (fds[1].revents) return;
      if (n > 0 && (fds[0].revents & POLLIN)) {
        for (;;) {
          ssize_t len = ::read(ino_, buf, sizeof buf);
          if (len < 0 && errno != EAGAIN && errno != EINTR) return fail(errno, pending);
          if (len <= 0) break;
          for (char* p = buf; p < buf + len;) {
            auto* ev = reinterpret_cast<struct inotify_event*>(p);
            p += sizeof(struct inotify_event) + ev->len;
            take(*ev, pending);
          }
        }
        // A folder that appeared and could not be watched: from here on
        // this watch would miss what happens in it.
        if (broken_ != 0) return fail(broken_, pending);
        last = clock::now();
        continue;
      }
      if (!pending.empty() && clock::now() >= last + std::chrono::milliseconds(delay_ms_)) {
        if (closed_) return;
        report(pending, 0);
      }
    }
  }

  // The watch can no longer tell every change: the page hears it with what
  // was gathered so far, and the thread ends (the page walks from now on).
  void fail(int err, std::set<std::string>& pending) {
    if (!closed_) report(pending, err);
  }

  // Sends what was gathered (names as JSON data), with the error that ends
  // the watch when `err` is set.
  void report(std::set<std::string>& pending, int err) {
    nlohmann::json ev{{"paths", nlohmann::json::array()}};
    for (const auto& s : pending) ev["paths"].push_back(s);
    pending.clear();
    if (err != 0) ev["error"] = watch_error(err);
    app_.emit("fs-watch:" + std::to_string(rid_), ev.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  void take(const struct inotify_event& ev, std::set<std::string>& pending) {
    if (ev.mask & IN_Q_OVERFLOW) {
      for (const auto& [wd, w] : wds_) pending.insert(w.path);
      return;
    }
    auto it = wds_.find(ev.wd);
    if (it == wds_.end()) return;
    if (ev.mask & IN_IGNORED) {
      wds_.erase(it);
      return;
    }
    const Wd w = it->second;
    std::string path = w.path;
    if (ev.len > 0 && !w.is_file) path = (w.path == "/" ? "/" : w.path + "/") + ev.name;
    pending.insert(path);
    if (recursive_ && (ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
      // Files may land in a new folder before its watch exists: report them.
      add_tree(path, true, &pending);
    }
  }

  App& app_;
  bool recursive_;
  uint64_t delay_ms_;
  int ino_ = -1;
  int stop_fd_ = -1;
  uint32_t rid_ = 0;
  int broken_ = 0;  // the first errno that left a folder unwatched
  std::atomic<bool> closed_{false};
  std::thread thread_;
  std::unordered_map<int, Wd> wds_;  // touched by the watch thread only after run()
};

}  // namespace

Result<uint32_t> FolderWatch::start(App& app, const std::vector<std::string>& paths, bool recursive,
                                    uint64_t delay_ms) {
  auto w = std::make_shared<Watcher>(app, recursive, delay_ms);
  auto r = w->init(paths);
  if (!r) return Err{r.error()};
  uint32_t rid = app.add_resource(w);
  w->run(rid);
  return rid;
}

}  // namespace larko
