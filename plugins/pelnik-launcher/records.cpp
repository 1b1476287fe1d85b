/*
 * Turns JSON values into typed records and writes some of them back as compact JSON. Each record
 * reader keeps a table that pairs a key with a setter for one member, and read_record walks that
 * table for both the object and the array form. read_list applies such a reader to every element,
 * and list fields use it to nest records. The first error ends the reading and travels up as text,
 * and the partly filled record is dropped. Table order matters: it is the position in the array
 * form and the order in which missing fields are reported.
 */
#include "pelnik-launcher/records.hpp"

#include <functional>

#include "lib/json_reader.hpp"

namespace larko::launcher {

namespace {

// One table entry. The key is not copied, so it must outlive the table, as the string literals
// used below do.
template <typename R>
struct Field {
  const char* key;
  std::function<std::optional<std::string>(const json&, R&)> set;  // message on failure
};

// The builders capture a pointer to member, so one setter works for whichever record it is handed.
// A failed read leaves the member untouched.
template <typename R>
Field<R> int_field(const char* key, int64_t R::*m) {
  return {key, [m](const json& v, R& r) -> std::optional<std::string> {
            auto x = jr::read_i64(v);
            if (!x) return x.error();
            r.*m = *x;
            return std::nullopt;
          }};
}
template <typename R>
Field<R> str_field(const char* key, std::string R::*m) {
  return {key, [m](const json& v, R& r) -> std::optional<std::string> {
            // Checked first because get would throw on another type, and errors here are returned
            // as text. Numbers are not converted to strings.
            if (!v.is_string()) return jr::invalid_type(v, "a string");
            r.*m = v.get<std::string>();
            return std::nullopt;
          }};
}
// Only true and false are accepted; 0 and 1 are refused.
template <typename R>
Field<R> bool_field(const char* key, bool R::*m) {
  return {key, [m](const json& v, R& r) -> std::optional<std::string> {
            if (!v.is_boolean()) return jr::invalid_type(v, "a boolean");
            r.*m = v.get<bool>();
            return std::nullopt;
          }};
}
// The reader's message is passed on unchanged, so a fault inside a list element does not say which
// list or element it came from.
template <typename R, typename T>
Field<R> list_field(const char* key, std::vector<T> R::*m, Result<std::vector<T>> (*reader)(const json&)) {
  return {key, [m, reader](const json& v, R& r) -> std::optional<std::string> {
            auto x = reader(v);
            if (!x) return x.error();
            r.*m = std::move(*x);
            return std::nullopt;
          }};
}

// Reads one record. `defaulted` names the one field that may be absent (its
// member keeps its default); an empty array then counts as holding it.
template <typename R>
Result<R> read_record(const json& v, const std::string& name, const std::vector<Field<R>>& fields,
                      const char* defaulted = nullptr) {
  // The member initialisers supply the value that an absent defaulted field keeps.
  R r;
  const std::string n = std::to_string(fields.size());
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {  // ascending byte order
      for (size_t f = 0; f < fields.size(); f++) {
        if (it.key() != fields[f].key) continue;
        // Returning at once makes errors follow key order, not table order. If both "path" and
        // "mtime" of a RecentNote are wrong, "mtime" is reported, since it sorts first.
        if (auto e = fields[f].set(it.value(), r)) return Err{*e};
        seen[f] = true;
      }
    }
    for (size_t f = 0; f < fields.size(); f++)
      if (!seen[f] && !(defaulted && std::string(fields[f].key) == defaulted)) return Err{jr::missing_field(fields[f].key)};
    return r;
  }
  if (v.is_array()) {
    const size_t len = v.size();
    for (size_t k = 0; k < fields.size(); k++) {
      // Tested before v[k] is touched, because indexing a const JSON array past its end is
      // undefined. For a RecentNote given as [1,"a"], k reaches 2 and the message reports length 2
      // against 4 elements.
      if (len == k) {
        // An empty array holds the defaulted first field by default.
        size_t reported = (k == 0 && defaulted && std::string(fields[0].key) == defaulted) ? 1 : k;
        return Err{jr::invalid_length(reported, "struct " + name + " with " + n + " elements")};
      }
      if (auto e = fields[k].set(v[k], r)) return Err{*e};
    }
    // Reached only after all declared fields were read, so a wrong value among them is reported
    // ahead of the surplus length.
    if (len > fields.size()) return Err{jr::invalid_length(len, "fewer elements in array")};
    return r;
  }
  return Err{jr::invalid_type(v, "struct " + name)};
}

// An empty array is valid and gives an empty vector.
template <typename R>
Result<std::vector<R>> read_list(const json& v, Result<R> (*one)(const json&)) {
  if (!v.is_array()) return Err{jr::invalid_type(v, "a sequence")};
  std::vector<R> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto r = one(e);
    if (!r) return Err{r.error()};
    out.push_back(std::move(*r));
  }
  return out;
}

Result<RecentNote> read_recent_note(const json& v) {
  // Built once, on the first call, and shared by all later ones.
  static const std::vector<Field<RecentNote>> f = {
      int_field("vaultId", &RecentNote::vaultId), str_field("path", &RecentNote::path),
      str_field("title", &RecentNote::title), int_field("mtime", &RecentNote::mtime)};
  return read_record(v, "RecentNote", f);
}

Result<TodoItem> read_todo_item(const json& v) {
  static const std::vector<Field<TodoItem>> f = {
      int_field("vaultId", &TodoItem::vaultId), str_field("path", &TodoItem::path),
      str_field("title", &TodoItem::title),     int_field("line", &TodoItem::line),
      str_field("raw", &TodoItem::raw),         str_field("text", &TodoItem::text)};
  // Leaving out vaultId works only in the object form; an array still needs all six elements,
  // because positions cannot be skipped.
  return read_record(v, "TodoItem", f, "vaultId");
}

Result<ShortcutSpec> read_shortcut_spec(const json& v) {
  static const std::vector<Field<ShortcutSpec>> f = {
      str_field("kind", &ShortcutSpec::kind), str_field("label", &ShortcutSpec::label),
      int_field("vaultId", &ShortcutSpec::vaultId), str_field("path", &ShortcutSpec::path)};
  return read_record(v, "ShortcutSpec", f);
}

Result<RebindOp> read_rebind_op(const json& v) {
  static const std::vector<Field<RebindOp>> f = {
      int_field("fromVaultId", &RebindOp::fromVaultId), str_field("from", &RebindOp::from),
      int_field("toVaultId", &RebindOp::toVaultId), str_field("to", &RebindOp::to)};
  return read_record(v, "RebindOp", f);
}

}  // namespace

Result<NoteSnapshot> read_note_snapshot(const json& v) {
  static const std::vector<Field<NoteSnapshot>> f = {
      int_field("vaultId", &NoteSnapshot::vaultId), str_field("path", &NoteSnapshot::path),
      str_field("title", &NoteSnapshot::title),     str_field("preview", &NoteSnapshot::preview),
      int_field("mtime", &NoteSnapshot::mtime),     bool_field("recent", &NoteSnapshot::recent)};
  return read_record(v, "NoteSnapshot", f);
}

// The items go through the same list reader that serves a bare list of recent notes, so both
// accept the same elements.
Result<NoteList> read_note_list(const json& v) {
  static const std::vector<Field<NoteList>> f = {int_field("vaultId", &NoteList::vaultId),
                                                 str_field("root", &NoteList::root),
                                                 list_field("items", &NoteList::items, &deserialize_recent_note)};
  return read_record(v, "NoteList", f);
}

// Here vaultId is required, although each item inside may leave out its own, which then stays 0
// and is not filled in from the snapshot.
Result<TodoSnapshot> read_todo_snapshot(const json& v) {
  static const std::vector<Field<TodoSnapshot>> f = {
      int_field("vaultId", &TodoSnapshot::vaultId), str_field("root", &TodoSnapshot::root),
      list_field("items", &TodoSnapshot::items, &deserialize_todo_item)};
  return read_record(v, "TodoSnapshot", f);
}

Result<std::vector<RecentNote>> deserialize_recent_note(const json& v) { return read_list(v, &read_recent_note); }
Result<std::vector<TodoItem>> deserialize_todo_item(const json& v) { return read_list(v, &read_todo_item); }
Result<std::vector<ShortcutSpec>> read_shortcut_specs(const json& v) { return read_list(v, &read_shortcut_spec); }
Result<std::vector<RebindOp>> read_rebind_ops(const json& v) { return read_list(v, &read_rebind_op); }

std::string json_text(const std::string& s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fall into the
  // control-character branch below.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          static const char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The output uses the same keys that read_todo_item expects, so it can be read back. vaultId is
// written even when it is 0, and an empty list gives "[]".
std::string write_todo_items(const std::vector<TodoItem>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    const TodoItem& t = items[i];
    if (i) out += ',';
    out += "{\"vaultId\":" + std::to_string(t.vaultId) + ",\"path\":" + json_text(t.path) +
           ",\"title\":" + json_text(t.title) + ",\"line\":" + std::to_string(t.line) + ",\"raw\":" + json_text(t.raw) +
           ",\"text\":" + json_text(t.text) + "}";
  }
  return out + "]";
}

std::string write_bound_notes(const std::vector<BoundNote>& notes) {
  std::string out = "[";
  for (size_t i = 0; i < notes.size(); i++) {
    // A comma goes before every element but the first, so none trails at the end.
    if (i) out += ',';
    out += "{\"vaultId\":" + std::to_string(notes[i].vaultId) + ",\"path\":" + json_text(notes[i].path) + "}";
  }
  return out + "]";
}

}  // namespace larko::launcher
