// A debounced folder watch on inotify. Changes below the watched paths are
// gathered, and after `delay_ms` without a further change the page receives
// the event "fs-watch:{rid}" with {"paths": [...]} (names as JSON data).
// Recursive watches follow folders created later. A watch that cannot place
// a watch on every folder refuses to start; one that loses that later (a new
// folder it cannot watch, a failing inotify) sends a last event with
// {"paths": [...], "error": "watch failed: ..."} and stops reporting.
// resources.close {rid} stops the watch and its thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "lib/app.hpp"

namespace larko {

class FolderWatch {
 public:
  // Starts the watch and registers it as a resource; gives its rid.
  static Result<uint32_t> start(App& app, const std::vector<std::string>& paths, bool recursive, uint64_t delay_ms);
};

}  // namespace larko
