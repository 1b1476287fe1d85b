// The local server: a copy of pelnik-server that the desktop program runs as
// its child on port 8080, with the interface's generated administrator
// account, its data under the user's data folder, and its first log lines
// copied to the program's standard error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "lib/local_server_state.hpp"

namespace larko {

inline constexpr uint16_t kLocalServerPort = 8080;

struct LocalServerStatus {
  bool running = false;
  std::string url;
  std::optional<std::string> lan_url;
  /** {"running":…,"url":…,"lanUrl":…} in this order, compact. */
  std::string json() const;
};

/**
 * This computer's best LAN address: the first usable one of the list the
 * server's discovery replies carry (up, non-loopback interfaces, best first).
 */
std::optional<std::string> lan_ipv4();

/** Whether `ip` (dotted IPv4) can be offered to other devices as this computer's address. */
bool lan_ipv4_usable(const std::string& ip);

/** The status record for `running`, with the loopback and LAN addresses of `port`. */
LocalServerStatus server_status(bool running, uint16_t port = kLocalServerPort);

/** The path of this program's own executable, or an error text. */
std::variant<std::string, std::string> own_executable();

/**
 * Where pelnik-server is: beside `exe` (the desktop program), else any entry
 * starting with "pelnik-server" in the project tree's "binaries" folder two
 * levels above. index 0: the path; index 1: the Chinese not-found text.
 */
std::variant<std::string, std::string> find_server_exe(const std::string& exe);
std::variant<std::string, std::string> find_server_exe();

/** The user's data folder for the server: $XDG_DATA_HOME (or ~/.local/share)/com.larko.note/server. */
std::optional<std::string> server_data_dir();

/** Time as the readiness wait sees it; tests replace it so that 20 s pass at once. */
struct Clock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // default: real sleep
};

struct LocalServerConfig {
  uint16_t port = kLocalServerPort;
  /** Empty: find_server_exe(). */
  std::string server_exe;
  /** Empty: server_data_dir(). */
  std::string data_dir;
  Clock clock;
  /** Where forwarded log lines go (default: standard error). */
  int log_fd = 2;
  std::chrono::milliseconds ready_limit{20'000};
  /** The key file of the proof that a listener is this program's server; empty: beside the data folder. */
  std::string proof_key_file;
};

/**
 * The readiness limit set by LARKO_LOCAL_SERVER_READY_SECONDS: a whole number
 * of seconds, 1 to 3600. Empty or anything else: none (the default applies).
 */
std::optional<std::chrono::milliseconds> ready_limit_setting(const char* value);

/**
 * Where the proof key lives: `cfg.proof_key_file`, else "local-server.key"
 * in the folder that holds the server's data folder (the program's private
 * data folder). Empty when no data folder can be named.
 */
std::string proof_key_path(const LocalServerConfig& cfg);

/** The 64-hex-digit key in `file`; made (0600, in a 0700 folder) when missing and `create`. */
std::optional<std::string> load_proof_key(const std::string& file, bool create);

/**
 * Whether what listens on 127.0.0.1:`port` is a server started with `key`:
 * it must answer a fresh random challenge with the HMAC under that key,
 * within `limit`. Nothing else is sent to the listener.
 */
bool listener_proves_itself(uint16_t port, const std::string& key,
                            std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

/** Whether this program's own server answers on the port (a connection and the proof). */
bool own_server_running(const LocalServerConfig& cfg);

/** The answer when something else holds the local server's port. */
std::string port_taken_text(uint16_t port);

/** "exit code: N" for a normal end, "signal: N" when a signal ended the process. */
std::string exit_status_text(int wait_status);

/** Copies the first 50 lines of `fd` to `out` behind "[pelnik-server] "; closes `fd`. */
void forward_server_stderr(int fd, int out);

/**
 * Starts the server unless this program's server answers on the port
 * already; the status or an error text. Anything else on the port is
 * reported as such and never counts as running. A ready child goes into `ls`'s slot; an earlier child in
 * the slot is left running but is still reaped once it ends.
 */
std::variant<LocalServerStatus, std::string> start_local_server(LocalServer& ls, const std::string& email,
                                                                const std::string& password,
                                                                const LocalServerConfig& cfg = {});

/** Ends the stored child with a hard kill and reaps it; nothing when the slot is empty. */
void stop_local_server_child(LocalServer& ls);

/** stop_local_server_child, then the port's status (running only for this program's own server). */
LocalServerStatus stop_local_server(LocalServer& ls, const LocalServerConfig& cfg = {});

/** The stored child's pid, or 0. */
pid_t stored_child_pid(LocalServer& ls);

}  // namespace larko
