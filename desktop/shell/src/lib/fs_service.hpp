// The file-system service (plugin "fs"): scoped exists, mkdir, read_dir,
// read_file (Base64), read_text_file, write_file (Base64), write_text_file,
// remove, stat and a recursive, debounced folder watch. Paths are absolute;
// every call is checked against FsScope (application state). Writes replace
// the file atomically (temporary file in the same folder, then rename).
// Operating-system failures read "{op} failed: {message} (os error N)".
// Calls run on the worker pool and answer from there.
#pragma once
#include <functional>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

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

// File contents as raw bytes, for the page's binary path (no Base64, no
// JSON): the counterparts of fs read_file and write_file, and a whole tree
// listed in one answer. Each is refused exactly as its command would be: the
// window's grants first, then the scope check of every file command.
struct BinaryOutcome {
  bool ok = false;
  std::string body;  // the bytes or the listing; the error text on failure
};
enum class BinaryOp { Read, Write, Append, Tree, TreeColumns };
// `op` names what the page asked for; `body` is what it sent (writes only).
// Tree: every regular file below `path` (symlinks neither followed nor
// listed; folders named in `skip_dir` never entered), one record per file:
// size, TAB, mtime in ms, TAB, the '/'-joined path from `path`, NUL.
// `skip_dir` gets a folder's name.
// TreeColumns: the same files in columns, for a page that takes the answer
// as bytes and builds its entries without scanning text or parsing numbers.
// In the machine's own byte order (the page runs on the same machine): u32
// count N, u32 byte length P of the paths; N f64 sizes; N f64 mtimes in ms;
// N u32 ends, each the UTF-16 length of the paths up to and including that
// entry's; then the P bytes of the paths' UTF-8, one after another.
BinaryOutcome fs_binary(App& app, const std::string& window_label, BinaryOp op, const std::string& path,
                        std::string_view body, const std::function<bool(std::string_view)>& skip_dir = {});

// The records of Tree from the columns of TreeColumns ("" when malformed).
std::string tree_records(std::string_view columns);

// A folder's entries as read_dir lists them, in a compact form: per entry a
// type letter ('d' folder, 'f' regular file, 'l' symlink, '-' other), the
// name (bytes that are not UTF-8 replaced, as read_dir does), NUL. Refused
// exactly as read_dir is.
BinaryOutcome fs_list(App& app, const std::string& window_label, const std::string& path);

// Opens a file for reading with fs_binary's checks (grant, scope, not a
// folder), for a caller that moves the bytes itself: the descriptor (the
// caller closes it) and the size it had when opened, or on failure the error
// text fs_binary would answer (fd -1).
struct OpenedRead {
  int fd = -1;
  uint64_t size = 0;
  std::string error;
};
OpenedRead fs_open_for_read(App& app, const std::string& window_label, const std::string& path);
// The rest of an opened file's bytes, as fs_binary's Read answers them.
BinaryOutcome fs_read_opened(int fd, uint64_t size_hint);

// Many files in one request, for the page's batched reads and writes. Each
// path is refused or served exactly as fs_binary would serve it alone.
//
// Writes: every file is replaced atomically (a temporary file beside it,
// then a rename). The batch makes all the temporary files durable (synced
// side by side, so the journal commits them together) before the first
// rename, and the renamed folders durable before it answers: a crash leaves
// each file either old or new, and an answered write survives it.
// With `make_parents`, a missing parent folder is made when the folder
// itself is in the scope (and the window may mkdir). The answer is one error
// text per file, in order; "" means written. `stamps`, when given, gets each
// written file's stamp as a single write answers it ("" for none).
struct BatchWrite {
  std::string path;
  std::string_view data;
};
std::vector<std::string> fs_write_batch(App& app, const std::string& window_label, const std::vector<BatchWrite>& files,
                                        bool make_parents, std::vector<std::string>* stamps = nullptr);
// Reads: one outcome per path, in order.
std::vector<BinaryOutcome> fs_read_batch(App& app, const std::string& window_label, const std::vector<std::string>& paths);

// The wire format of the batches (little-endian 32-bit lengths):
//   writes request: per file  u32 path length, path, u32 data length, data
//   writes answer:  per file  the error text, or "" (written), or TAB and
//                             the written file's stamp "size\tmtime"; then NUL
//   reads request:  per file  the path, then NUL
//   reads answer:   per file  u8 1 (bytes follow) or 0 (error text follows),
//                             u32 length, the bytes or the text
// Parsing fails (nullopt) on a truncated or oversized request; the views
// point into `body`.
inline constexpr size_t kMaxBatchFiles = 256;
std::optional<std::vector<BatchWrite>> parse_write_batch(std::string_view body);
std::optional<std::vector<std::string>> parse_read_batch(std::string_view body);
std::string encode_write_answers(const std::vector<std::string>& errors, const std::vector<std::string>& stamps = {});
std::string encode_read_answers(std::vector<BinaryOutcome>&& outcomes);

// The plugin "resources": close {rid}.
Plugin make_resources_plugin();

}  // namespace larko
