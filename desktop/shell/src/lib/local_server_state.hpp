// The desktop shell's local-server state: one slot for the child process of
// pelnik-server that the application started, behind a mutex. Empty at
// start; filled by the start command, emptied by the stop command and at exit.
#pragma once
#include <sys/types.h>

#include <mutex>
#include <optional>

namespace larko {

struct ChildRecord {
  pid_t pid = -1;
  int pidfd = -1;      // process handle (pidfd_open), -1 when none
  int stdin_fd = -1;   // parent's ends of piped standard streams, -1 when not piped
  int stdout_fd = -1;
  int stderr_fd = -1;
};

struct LocalServer {
  std::mutex mu;
  std::optional<ChildRecord> child;
};

}  // namespace larko
