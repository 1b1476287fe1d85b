// The application as the command side sees it: typed state, the plugins in
// their order of registration, the table of the ten application commands,
// a small worker pool for the commands that answer later, the page's event
// channel and the registry of handles given to the page (resources).
//
// handle() is the one entry for page calls (called on the UI thread): an
// application command goes to the dispatcher (never subject to the grants);
// a plugin command is checked against the grants, then offered to its
// plugin; a name nobody handles fails with "Command {name} not found".
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/request.hpp"
#include "lib/result.hpp"
#include "lib/state.hpp"

namespace larko {

class App;

struct Plugin {
  std::string name;
  std::function<void(App&)> setup;  // runs once, at registration
  // Handles the request (answering it now or later) and gives true, or gives
  // false without answering when it does not know the command.
  std::function<bool(App&, Request&)> invoke;
};

// A handle the page holds (a folder watch); resources.close ends it.
class Resource {
 public:
  virtual ~Resource() = default;
  virtual void close() = 0;
};

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  void post(std::function<void()> job);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The ten application commands. Each entry's body answers through the
// request's reply; task entries run on the worker pool. An entry whose
// service is not built answers "命令 {name} 尚不可用".
struct AppCommand {
  bool task = false;
  std::function<void(App&, Request&)> body;
};

class App {
 public:
  using EventSink = std::function<void(const std::string& event, const std::string& payload_json)>;

  App();
  ~App();

  StateStore& state() { return state_; }
  template <typename T>
  std::shared_ptr<T> get() const {
    return state_.try_get<T>();
  }

  // Registers a plugin (names distinct) and runs its set-up.
  void register_plugin(Plugin p);
  const std::vector<Plugin>& plugins() const { return plugins_; }

  // The application-command table (fixed names; see commands.cpp).
  static const std::vector<std::string>& command_names();
  // Sets the body of one of the ten commands; false for any other name.
  bool set_command(const std::string& name, AppCommand cmd);

  // The dispatcher of the application's own commands: true when the name is
  // one of the ten (the request has then been answered or taken over).
  bool invoke_handler(Request& req);
  // Every page call enters here.
  void handle(Request req);

  void spawn(std::function<void()> job) { pool_.post(std::move(job)); }

  // Emits an event to the page (any thread). payload_json is JSON text.
  void emit(const std::string& event, const std::string& payload_json) const;
  void set_event_sink(EventSink sink);

  // Resource handles given to the page.
  uint32_t add_resource(std::shared_ptr<Resource> r);
  bool close_resource(uint32_t rid);
  size_t resource_count() const;

  // Folders: the application's data folder (created 0700 on demand) and the
  // user's home folder.
  std::string data_dir() const { return data_dir_; }
  std::string home_dir() const { return home_dir_; }
  void set_dirs(std::string data_dir, std::string home_dir) {
    data_dir_ = std::move(data_dir);
    home_dir_ = std::move(home_dir);
  }

  // Run at exit, once, in order of registration (the local server stop).
  void on_exit(std::function<void()> fn) { exit_hooks_.push_back(std::move(fn)); }
  void run_exit_hooks();

 private:
  StateStore state_;
  std::vector<Plugin> plugins_;
  std::map<std::string, AppCommand> commands_;
  mutable std::mutex sink_mu_;
  EventSink sink_;
  mutable std::mutex res_mu_;
  std::map<uint32_t, std::shared_ptr<Resource>> resources_;
  uint32_t next_rid_ = 1;
  std::string data_dir_, home_dir_;
  std::vector<std::function<void()>> exit_hooks_;
  bool exited_ = false;
  WorkerPool pool_;
};

// The application's identity and its one window, from the built-in
// configuration.
struct AppConfig {
  static constexpr const char* kProductName = "Larko Note";
  static constexpr const char* kVersion = "0.11.40";
  // Also the Comment of the desktop entry (larko-note-desktop.desktop).
  static constexpr const char* kDescription = "Larko Note 桌面端：本地 Markdown · 多端同步";
  static constexpr const char* kIdentifier = "com.larko.note";
  static constexpr const char* kWindowLabel = "main";
  static constexpr const char* kWindowTitle = "Larko Note";
  static constexpr int kWidth = 1200, kHeight = 800, kMinWidth = 800, kMinHeight = 600;
};

// The roaming-data stand-in: $XDG_DATA_HOME (or ~/.local/share) + "/com.larko.note".
std::string default_data_dir();
std::string default_home_dir();
// Creates `dir` and its parents; the last level gets mode 0700 (it holds the
// local server's secret and database).
Result<bool> ensure_private_dir(const std::string& dir);

}  // namespace larko
