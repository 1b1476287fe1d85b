// The file-system service (plugin "fs"): scoped exists, mkdir, read_dir,
// read_file (Base64), read_text_file, write_file (Base64), write_text_file,
// remove, stat and a recursive, debounced folder watch. Paths are absolute;
// every call is checked against FsScope (application state). Writes replace
// the file atomically (temporary file in the same folder, then rename).
// Operating-system failures read "{op} failed: {message} (os error N)".
// Calls run on the worker pool and answer from there.
#pragma once
#include <string>

#include "lib/app.hpp"
#include "lib/fs_scope.hpp"

namespace larko {

// The plugin; its set-up makes the scope application state: "$HOME/**" and
// the application's data folder.
Plugin make_fs_plugin();

// One call, run synchronously (the plugin runs it on a worker).
Outcome fs_run(App& app, const Request& req);
bool fs_knows(const std::string& cmd);

// Replaces `path` with `data` atomically; error text as above.
Result<bool> atomic_write(const std::string& path, std::string_view data, const char* op);

// The plugin "resources": close {rid}.
Plugin make_resources_plugin();

}  // namespace larko
