// Benchmarks of the desktop program's core, each against a baseline measured
// in the same run:
//  - reading a 100,000-item list argument (set_recent_notes) vs parsing its
//    JSON text alone;
//  - listing a folder of 10,000 files through fs.read_dir vs a bare readdir;
//    the native figures a tree listing is held against: the bare readdir,
//    and a walk that does a tree listing's own work (every folder read,
//    every entry stat'ed, its path, size and time kept);
//  - a 10 MB file through fs.read_file / fs.write_file (Base64, atomic write)
//    vs plain read / write + fsync, and the write also vs the same durable
//    replace done natively (new file, fsync, rename, folder fsync).
// Prints one line per figure; the last line holds the native figures as
// key=value pairs for the end-to-end run.
//   larko-shell-bench [--smoke] <scratch-folder>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge_plugins.hpp"
#include "lib/base64.hpp"
#include "lib/fs_service.hpp"
#include "lib/json_reader.hpp"
#include "lib/setup.hpp"

using namespace larko;
using json = nlohmann::json;
using clk = std::chrono::steady_clock;

namespace {

double best_ms(int runs, const std::function<void()>& fn) {
  double best = 1e300;
  for (int i = 0; i < runs; i++) {
    auto t0 = clk::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(clk::now() - t0).count());
  }
  return best;
}

Outcome call(App& app, const std::string& plugin, const std::string& cmd, const json& args) {
  auto p = std::make_shared<std::promise<Outcome>>();
  auto f = p->get_future();
  app.handle(make_request(plugin, cmd, args, Reply([p](Outcome o) { p->set_value(std::move(o)); })));
  return f.get();
}

void line(const char* what, double ms, const char* base, double base_ms) {
  std::printf("%-46s %9.2f ms   baseline %-22s %9.2f ms   ratio %6.2f\n", what, ms, base, base_ms, ms / base_ms);
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  std::string scratch = argc > (smoke ? 2 : 1) ? argv[smoke ? 2 : 1] : "/tmp/larko-shell-bench";
  const int items = smoke ? 10'000 : 100'000;
  const int files = smoke ? 1'000 : 10'000;
  const size_t big = smoke ? (1u << 20) : (10u << 20);
  const int runs = smoke ? 2 : 5;

  App app;
  app.set_dirs(scratch + "/data", scratch);
  BridgePlugins bp;
  bp.saf = make_saf_plugin();
  bp.launcher = make_launcher_plugin();
  setup_app(app, {}, std::move(bp));

  // 1. A long list argument, read on the window's thread.
  std::string text = "{\"items\":[";
  for (int i = 0; i < items; i++)
    text += std::string(i ? "," : "") + R"({"vaultId":-1,"path":"笔记/note-)" + std::to_string(i) +
            R"(.md","title":"note )" + std::to_string(i) + R"(","mtime":1765700000000})";
  text += "]}";
  double parse_ms = best_ms(runs, [&] { (void)jr::parse(text); });
  double read_ms = best_ms(runs, [&] {
    auto v = jr::parse(text);
    Outcome o = call(app, "pelnik-launcher", "set_recent_notes", *v);
    if (o.ok || o.json.find("安卓") == std::string::npos) std::abort();
  });
  char label[96];
  std::snprintf(label, sizeof label, "read a %d-item list (parse + records)", items);
  line(label, read_ms, "JSON parse alone", parse_ms);

  // 2. A folder of many files.
  std::filesystem::remove_all(scratch + "/vault");
  std::filesystem::create_directories(scratch + "/vault");
  for (int i = 0; i < files; i++) std::ofstream(scratch + "/vault/note-" + std::to_string(i) + ".md") << "x";
  double raw_list = best_ms(runs, [&] {
    DIR* d = opendir((scratch + "/vault").c_str());
    std::vector<std::string> names;
    while (auto* e = readdir(d)) names.emplace_back(e->d_name);
    closedir(d);
  });
  // A tree listing's work done natively: depth first, each entry stat'ed,
  // each regular file's relative path, size and time kept.
  struct Entry {
    std::string path;
    uint64_t size;
    int64_t mtime_ms;
  };
  std::function<void(int, const std::string&, std::vector<Entry>&)> walk = [&](int fd, const std::string& rel,
                                                                               std::vector<Entry>& out) {
    DIR* d = fdopendir(fd);
    if (!d) return;
    while (auto* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      struct stat st {};
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) walk(sub, rel + e->d_name + "/", out);
      } else if (S_ISREG(st.st_mode)) {
        out.push_back({rel + e->d_name, static_cast<uint64_t>(st.st_size),
                       static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000});
      }
    }
    closedir(d);
  };
  size_t walked = 0;
  double raw_walk = best_ms(runs, [&] {
    std::vector<Entry> out;
    walk(::open((scratch + "/vault").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), "", out);
    walked = out.size();
  });
  if (walked != static_cast<size_t>(files)) std::abort();
  double fs_list = best_ms(runs, [&] {
    Outcome o = call(app, "fs", "read_dir", {{"path", scratch + "/vault"}});
    if (!o.ok) std::abort();
  });
  std::snprintf(label, sizeof label, "fs.read_dir of %d files (JSON answer)", files);
  line(label, fs_list, "readdir", raw_list);
  double fs_tree = best_ms(runs, [&] {
    BinaryOutcome o = fs_binary(app, AppConfig::kWindowLabel, BinaryOp::Tree, scratch + "/vault", {});
    if (!o.ok) std::abort();
  });
  std::snprintf(label, sizeof label, "tree answer of %d files (core, text)", files);
  line(label, fs_tree, "walk + stat", raw_walk);
  double fs_cols = best_ms(runs, [&] {
    BinaryOutcome o = fs_binary(app, AppConfig::kWindowLabel, BinaryOp::TreeColumns, scratch + "/vault", {});
    if (!o.ok) std::abort();
  });
  std::snprintf(label, sizeof label, "tree answer of %d files (core, columns)", files);
  line(label, fs_cols, "walk + stat", raw_walk);

  // 3. A big file.
  std::string data(big, '\0');
  for (size_t i = 0; i < big; i++) data[i] = static_cast<char>((i * 2654435761u) >> 11);
  std::string b64 = base64_encode(data);
  std::string path = scratch + "/vault/big.bin";
  double raw_write = best_ms(runs, [&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
    ::fsync(fd);
    ::close(fd);
  });
  // The same durable replace the bridge's writes make, natively: a new file
  // beside the target, synced, renamed over it, the folder synced.
  double raw_replace = best_ms(runs, [&] {
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
    ::fsync(fd);
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) std::abort();
    int dir = ::open((scratch + "/vault").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
  });
  double raw_read = best_ms(runs, [&] {
    std::ifstream in(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), {});
  });
  double fs_write = best_ms(runs, [&] {
    if (!call(app, "fs", "write_file", {{"path", path}, {"data", b64}}).ok) std::abort();
  });
  double fs_read = best_ms(runs, [&] {
    if (!call(app, "fs", "read_file", {{"path", path}}).ok) std::abort();
  });
  std::snprintf(label, sizeof label, "fs.write_file %zu MB (Base64, atomic)", big >> 20);
  line(label, fs_write, "write + fsync", raw_write);
  line(label, fs_write, "tmp, fsync, rename, dir", raw_replace);
  std::snprintf(label, sizeof label, "fs.read_file %zu MB (Base64 answer)", big >> 20);
  line(label, fs_read, "read", raw_read);
  std::printf("NATIVE list_ms=%.3f walk_ms=%.3f read_ms=%.3f write_ms=%.3f replace_ms=%.3f files=%d bytes=%zu\n",
              raw_list, raw_walk, raw_read, raw_write, raw_replace, files, big);
  return 0;
}
