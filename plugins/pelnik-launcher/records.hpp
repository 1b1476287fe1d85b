// The launcher's argument records and their readers. Every reader takes a
// parsed JSON value and gives the record or the JSON reader's message
// (without the "invalid args" prefix, which the command adds):
//  - object form: keys visited in ascending byte order, known only when
//    equal byte for byte, unknown keys skipped unread; a wrong value wins
//    over a missing field; missing fields reported in declared order;
//  - array form: fields by position; "invalid length n, expected struct X
//    with N elements" when it ends early, "... fewer elements in array" when
//    it is longer;
//  - anything else: "invalid type: {found}, expected struct X".
// Integers are signed 64-bit ("i64"); texts are copied.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"

namespace larko::launcher {

using json = nlohmann::json;

struct NoteSnapshot {
  int64_t vaultId = 0;
  std::string path, title, preview;
  int64_t mtime = 0;
  bool recent = false;
};
struct RecentNote {
  int64_t vaultId = 0;
  std::string path, title;
  int64_t mtime = 0;
};
struct TodoItem {
  int64_t vaultId = 0;  // 0 when absent
  std::string path, title;
  int64_t line = 0;
  std::string raw, text;
};
struct NoteList {
  int64_t vaultId = 0;
  std::string root;
  std::vector<RecentNote> items;
};
struct TodoSnapshot {
  int64_t vaultId = 0;
  std::string root;
  std::vector<TodoItem> items;
};
struct ShortcutSpec {
  std::string kind, label;
  int64_t vaultId = 0;
  std::string path;
};
struct RebindOp {
  int64_t fromVaultId = 0;
  std::string from;
  int64_t toVaultId = 0;
  std::string to;
};
struct BoundNote {
  int64_t vaultId = 0;
  std::string path;
};

Result<NoteSnapshot> read_note_snapshot(const json& v);
Result<NoteList> read_note_list(const json& v);
Result<TodoSnapshot> read_todo_snapshot(const json& v);
// Lists: the value must be an array ("a sequence"); the first faulty element
// ends the reading.
Result<std::vector<RecentNote>> deserialize_recent_note(const json& v);
Result<std::vector<TodoItem>> deserialize_todo_item(const json& v);
Result<std::vector<ShortcutSpec>> read_shortcut_specs(const json& v);
Result<std::vector<RebindOp>> read_rebind_ops(const json& v);

// Writers of the declared results (compact JSON, members in declared order).
std::string write_todo_items(const std::vector<TodoItem>& items);
std::string write_bound_notes(const std::vector<BoundNote>& notes);
// A JSON string: quotation mark and backslash escaped; \b \t \n \f \r; other
// characters below U+0020 as \u00xx; everything else as its bytes.
std::string json_text(const std::string& s);

}  // namespace larko::launcher
