/*
 * Routes a page call to an application command or a granted plugin, and lets task commands answer
 * from worker threads. Plugins, commands and exit hooks are kept without a lock, so register them
 * before other threads use the App. The event sink and the resource map each have a mutex,
 * released before a sink or a close() is called. The helpers at the end choose the default folders
 * and prepare the data folder.
 */
#include "lib/app.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "lib/grants.hpp"

namespace larko {

WorkerPool::WorkerPool(unsigned threads) {
  for (unsigned i = 0; i < threads; i++) {
    threads_.emplace_back([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock<std::mutex> lock(mu_);
          // Stopping does not discard work: a woken worker returns only once the queue is empty,
          // so jobs queued before the destructor still run.
          cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
          if (jobs_.empty()) return;
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        // Runs outside the inner block, with mu_ released, so other workers can take jobs and a
        // job may itself post. An exception leaving a job would end the process.
        job();
      }
    });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

// hardware_concurrency() may return 0 when unknown; the floor of 4 still gives a working pool.
App::App() : pool_(std::max(4u, std::thread::hardware_concurrency())) {
  data_dir_ = default_data_dir();
  home_dir_ = default_home_dir();
}

App::~App() {
  // The map is swapped out under the lock and closed after it, so a close() that calls back into
  // the resource methods cannot deadlock. pool_ is the last member declared, hence destroyed
  // first: its jobs finish while the other members still exist.
  std::map<uint32_t, std::shared_ptr<Resource>> res;
  {
    std::lock_guard<std::mutex> lock(res_mu_);
    res.swap(resources_);
  }
  for (auto& [rid, r] : res) r->close();
}

void App::register_plugin(Plugin p) {
  plugins_.push_back(p);
  // Called on the local copy, which stays valid even if set-up registers another plugin and
  // plugins_ reallocates.
  if (p.setup) p.setup(*this);
}

const std::vector<std::string>& App::command_names() {
  static const std::vector<std::string> names = {
      "export_pdf",        "export_pdf_supported", "firewall_status",        "fix_firewall",     "start_local_server",
      "stop_local_server", "local_server_status",  "local_server_available", "discover_servers", "allow_vault_path"};
  return names;
}

bool App::set_command(const std::string& name, AppCommand cmd) {
  for (const auto& n : command_names()) {
    if (n == name) {
      commands_[name] = std::move(cmd);
      return true;
    }
  }
  return false;
}

bool App::invoke_handler(Request& req) {
  bool known = false;
  for (const auto& n : command_names()) known = known || n == req.cmd;  // exact, case-sensitive
  if (!known) return false;
  auto it = commands_.find(req.cmd);
  if (it == commands_.end() || !it->second.body) {
    req.reply(Outcome::failure("命令 " + req.cmd + " 尚不可用"));
    return true;
  }
  if (it->second.task) {
    auto body = it->second.body;
    // std::function needs a copyable callable, so the request moves into a shared_ptr. The
    // caller's req is moved-from afterwards; handle() leaves it alone because true is returned.
    auto moved = std::make_shared<Request>(std::move(req));
    spawn([this, body, moved] { body(*this, *moved); });
  } else {
    it->second.body(*this, req);
  }
  return true;
}

void App::handle(Request req) {
  if (!req.plugin) {
    if (!invoke_handler(req)) req.reply(Outcome::failure("Command " + req.cmd + " not found"));
    return;
  }
  const std::string& plugin = *req.plugin;
  if (!granted(req.window_label, plugin, req.cmd)) {
    req.reply(Outcome::failure(plugin + "." + req.cmd + " not allowed"));
    return;
  }
  for (auto& p : plugins_) {
    if (p.name != plugin) continue;
    // A plugin that gives false must leave req intact, since the failure is answered through it
    // here.
    if (!p.invoke || !p.invoke(*this, req)) req.reply(Outcome::failure("Command " + req.cmd + " not found"));
    return;
  }
  req.reply(Outcome::failure("plugin " + plugin + " not found"));
}

void App::emit(const std::string& event, const std::string& payload_json) const {
  EventSink sink;
  {
    std::lock_guard<std::mutex> lock(sink_mu_);
    // Calling a copy lets the sink replace itself without deadlock; an emit already under way may
    // still reach the old sink.
    sink = sink_;
  }
  if (sink) sink(event, payload_json);
}

void App::set_event_sink(EventSink sink) {
  std::lock_guard<std::mutex> lock(sink_mu_);
  sink_ = std::move(sink);
}

uint32_t App::add_resource(std::shared_ptr<Resource> r) {
  std::lock_guard<std::mutex> lock(res_mu_);
  uint32_t rid = next_rid_++;
  resources_[rid] = std::move(r);
  return rid;
}

bool App::close_resource(uint32_t rid) {
  std::shared_ptr<Resource> r;
  {
    std::lock_guard<std::mutex> lock(res_mu_);
    auto it = resources_.find(rid);
    if (it == resources_.end()) return false;
    // Erasing before close() means that of two calls with the same rid only one closes it; the
    // other gets false.
    r = std::move(it->second);
    resources_.erase(it);
  }
  r->close();
  return true;
}

size_t App::resource_count() const {
  std::lock_guard<std::mutex> lock(res_mu_);
  return resources_.size();
}

void App::run_exit_hooks() {
  if (exited_) return;
  // Set before the loop, so a hook that calls back in does not start the hooks again.
  exited_ = true;
  for (auto& fn : exit_hooks_) fn();
}

std::string default_home_dir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string default_data_dir() {
  const char* x = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored: "/x" gives "/x/com.larko.note", while "x" falls back to
  // the home folder.
  std::string base = (x && *x == '/') ? std::string(x) : default_home_dir() + "/.local/share";
  return base + "/" + AppConfig::kIdentifier;
}

Result<bool> ensure_private_dir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  if (ec) return Err{ec.message() + " (os error " + std::to_string(ec.value()) + ")"};
  // The last level is made by mkdir so that it is never wider than 0700, even briefly; the parents
  // above get default modes.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return Err{std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")"};
  }
  // EEXIST also covers a plain file of that name, so the type is checked here. Of an existing
  // folder's mode, 0755 & 077 leaves 055, which triggers the narrowing.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Err{std::string("Not a directory (os error ") + std::to_string(ENOTDIR) + ")"};
  // An older folder with wider rights is narrowed.
  if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
  return true;
}

}  // namespace larko
