// pelnik-launcher: payload → answer for every command.
#include <gtest/gtest.h>

#include <chrono>

#include "pelnik-launcher/records.hpp"
#include "lib/grants.hpp"
#include "support.hpp"

using namespace larko;
using namespace larko::testing;

namespace {

// Written out here rather than taken from launcher_unsupported(), so Dispatch can compare the two
// and catch a change of the text.
const std::string kNo = "桌面快捷方式与小部件只在安卓上可用";

// Builds the full text of an argument error. `key` is the command's top-level argument even when
// the fault sits deeper: a bad `to` inside rebind_notes is reported under `ops`, and only `cause`
// tells what was wrong.
std::string ia(const std::string& key, const std::string& cmd, const std::string& cause) {
  return "invalid args `" + key + "` for command `" + cmd + "`: " + cause;
}

// One table row. `args` points to JSON text the row doesn't own, so rows that use c_str() on a
// temporary string must sit directly inside the run_table call, whose temporaries live until it
// returns. `want` owns its text because ia() returns a new string.
struct Case {
  const char* cmd;
  const char* args;
  std::string want;  // full text; kNo for the desktop answer
};

// Names outside the grants are refused by the shell before the plugin; the
// plugin's own dispatcher is asked directly for those.
void run_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Picks the route for each row. Sent through the shell, an ungranted name such as Bound_notes
    // would stop at "not allowed", and the table couldn't show that the dispatcher itself gives it
    // back.
    bool granted_name = larko::granted("main", "pelnik-launcher", c.cmd);
    std::string got = granted_name ? answer("pelnik-launcher", c.cmd, c.args) : answer_direct("pelnik-launcher", c.cmd, c.args);
    EXPECT_EQ(got, c.want) << c.cmd << " " << c.args;
  }
}

}  // namespace

TEST(Launcher, Dispatch) {
  // 17 characters of three UTF-8 bytes each make 51, so a literal compiled in another encoding
  // fails here.
  EXPECT_EQ(kNo.size(), 51u);
  EXPECT_EQ(launcher_unsupported(), kNo);
  // Commands without arguments take an object, an array or null alike. Names must match byte for
  // byte: the trailing space in "bound_notes " survives into the message and leaves two spaces
  // before "not found". For set_todo_live, an array payload and the differently cased `Live` both
  // count as a missing key, while null is present with the wrong type. Neither 1 nor "true" is
  // converted to a boolean.
  run_table({
      {"bound_notes", "{}", kNo},
      {"bound_notes", "[1,2]", kNo},
      {"take_launch_action", "null", kNo},
      {"take_pending_toggles", "{\"x\":1}", kNo},
      {"register_listener", "{\"event\":\"todo\"}", "Command register_listener not found"},
      {"remove_listener", "{}", "Command remove_listener not found"},
      {"Bound_notes", "{}", "Command Bound_notes not found"},
      {"bound_notes ", "{}", "Command bound_notes  not found"},
      {"set_todo_liv", "{}", "Command set_todo_liv not found"},
      {"set_todo_lives", "{}", "Command set_todo_lives not found"},
      {"set_todo_live", "{}", ia("live", "set_todo_live", "command set_todo_live missing required key live")},
      {"set_todo_live", "[true]", ia("live", "set_todo_live", "command set_todo_live missing required key live")},
      {"set_todo_live", "{\"live\":true}", kNo},
      {"set_todo_live", "{\"live\":false}", kNo},
      {"set_todo_live", "{\"live\":1}", ia("live", "set_todo_live", "invalid type: integer `1`, expected a boolean")},
      {"set_todo_live", "{\"live\":\"true\"}", ia("live", "set_todo_live", "invalid type: string \"true\", expected a boolean")},
      {"set_todo_live", "{\"live\":null}", ia("live", "set_todo_live", "invalid type: null, expected a boolean")},
      {"set_todo_live", "{\"Live\":true}", ia("live", "set_todo_live", "command set_todo_live missing required key live")},
  });
  EXPECT_EQ(answer("pelnik-launcher", "Bound_notes", "{}"), "pelnik-launcher.Bound_notes not allowed");
  // No key is looked up for these three, so a bytes payload gets the same answer as a JSON one.
  for (const char* cmd : {"bound_notes", "take_launch_action", "take_pending_toggles"})
    EXPECT_EQ(answer_bytes("pelnik-launcher", cmd), kNo);
  // Here a key has to be read and a bytes payload has none. The message says so instead of calling
  // the key missing, as it does for the JSON payload `[]`.
  EXPECT_EQ(answer_bytes("pelnik-launcher", "set_shortcuts"),
            ia("shortcuts", "set_shortcuts",
               "command set_shortcuts expected a value for key shortcuts but the IPC call used a bytes payload"));
  // Set-up keeps a Launcher that is already stored.
  auto before = app().get<Launcher>();
  // Needed before the comparison below: two empty results would also be equal and hide that no
  // Launcher was stored.
  ASSERT_TRUE(before);
  make_launcher_plugin().setup(app());
  EXPECT_EQ(app().get<Launcher>(), before);
}

// Reads `ops`, a list whose elements may be objects or arrays of four values in the order
// fromVaultId, from, toVaultId, to. Empty paths are accepted, since types are checked and not
// content.
TEST(Launcher, RebindNotes) {
  auto e = [](const std::string& c) { return ia("ops", "rebind_notes", c); };
  // A valid element with two things that must not be refused: a negative vault id and an unknown
  // field, here holding an array.
  const char* good = R"({"fromVaultId":-1,"from":"a.md","toVaultId":7,"to":"a.md","extra":[1,2]})";
  // Object fields are checked in sorted key order: in {"fromVaultId":"x","from":2} the 2 is
  // reported, because `from` sorts before `fromVaultId`. Wrong types come before absent fields, so
  // {"to":5} reports the 5 although three fields are missing. Absent fields are then named in
  // declaration order, so {} names fromVaultId. Arrays are read by position: [1,"a"] runs out
  // after two values and gives length 2. The first bad element ends the list, so [true] after [1]
  // is not reported.
  run_table({
      {"rebind_notes", "{}", e("command rebind_notes missing required key ops")},
      {"rebind_notes", R"({"ops":[]})", kNo},
      {"rebind_notes", (std::string(R"({"ops":[)") + good + "]}").c_str(), kNo},
      {"rebind_notes", R"({"ops":{}})", e("invalid type: map, expected a sequence")},
      {"rebind_notes", R"({"ops":null})", e("invalid type: null, expected a sequence")},
      {"rebind_notes", R"({"ops":[3]})", e("invalid type: integer `3`, expected struct RebindOp")},
      {"rebind_notes", R"({"ops":[{"to":5}]})", e("invalid type: integer `5`, expected a string")},
      {"rebind_notes", R"({"ops":[{"fromVaultId":null,"from":"","toVaultId":1,"to":""}]})", e("invalid type: null, expected i64")},
      {"rebind_notes", R"({"ops":[{"fromVaultId":1.5,"from":"","toVaultId":1,"to":""}]})", e("invalid type: floating point `1.5`, expected i64")},
      {"rebind_notes", R"({"ops":[{"fromVaultId":1,"from":"","toVaultId":1.0,"to":""}]})", e("invalid type: floating point `1.0`, expected i64")},
      {"rebind_notes", R"({"ops":[{"fromVaultId":9223372036854775808,"from":"","toVaultId":1,"to":""}]})", e("invalid value: integer `9223372036854775808`, expected i64")},
      {"rebind_notes", R"({"ops":[{"fromVaultId":-9223372036854775808,"from":"","toVaultId":9223372036854775807,"to":""}]})", kNo},
      {"rebind_notes", R"({"ops":[{"fromVaultId":1,"from":"","toVaultId":1}]})", e("missing field `to`")},
      {"rebind_notes", R"({"ops":[{"fromVaultId":1,"From":"","toVaultId":1,"to":""}]})", e("missing field `from`")},
      {"rebind_notes", R"({"ops":[{"fromVaultId":"x","from":2}]})", e("invalid type: integer `2`, expected a string")},
      {"rebind_notes", R"({"ops":[{"from":"","toVaultId":1,"to":""}]})", e("missing field `fromVaultId`")},
      {"rebind_notes", R"({"ops":[{"fromVaultId":1,"toVaultId":1}]})", e("missing field `from`")},
      {"rebind_notes", R"({"ops":[{}]})", e("missing field `fromVaultId`")},
      {"rebind_notes", R"({"ops":[{"fromVaultId":1,"from":null,"toVaultId":1,"to":""}]})", e("invalid type: null, expected a string")},
      {"rebind_notes", R"({"ops":[[1,"a",2,"b"]]})", kNo},
      {"rebind_notes", R"({"ops":[["a",1,"b",2]]})", e("invalid type: string \"a\", expected i64")},
      {"rebind_notes", R"({"ops":[[]]})", e("invalid length 0, expected struct RebindOp with 4 elements")},
      {"rebind_notes", R"({"ops":[[1,"a"]]})", e("invalid length 2, expected struct RebindOp with 4 elements")},
      {"rebind_notes", R"({"ops":[[1,"a",2,"b",5]]})", e("invalid length 5, expected fewer elements in array")},
      {"rebind_notes", R"({"ops":[[1,"a",2,"b"],[1],[true]]})", e("invalid length 1, expected struct RebindOp with 4 elements")},
  });
}

// Applies the reading rules of rebind_notes to `shortcuts`, whose array form is ordered kind,
// label, vaultId, path. An empty kind passes, so an unknown kind is not an argument error.
TEST(Launcher, SetShortcuts) {
  auto e = [](const std::string& c) { return ia("shortcuts", "set_shortcuts", c); };
  // The vaultId rows mark where JSON numbers stop being an i64. 9223372036854775808 is one above
  // the maximum but still read as an integer, so its error is "invalid value".
  // 18446744073709551616 is 2^64, too large for an unsigned 64-bit integer, so it becomes floating
  // point and the error is "invalid type", with rounded digits. 1e2 and -0 are read as floating
  // point too, though their values are whole.
  run_table({
      {"set_shortcuts", "[]", e("command set_shortcuts missing required key shortcuts")},
      {"set_shortcuts", R"({"shortcuts":[]})", kNo},
      {"set_shortcuts", R"({"shortcuts":[{"kind":"","label":"","vaultId":-5,"path":"","x":[1]}]})", kNo},
      {"set_shortcuts", R"({"shortcuts":{}})", e("invalid type: map, expected a sequence")},
      {"set_shortcuts", R"({"shortcuts":null})", e("invalid type: null, expected a sequence")},
      {"set_shortcuts", R"({"shortcuts":[7]})", e("invalid type: integer `7`, expected struct ShortcutSpec")},
      {"set_shortcuts", R"({"shortcuts":[{"label":1}]})", e("invalid type: integer `1`, expected a string")},
      {"set_shortcuts", R"({"shortcuts":[{"kind":"a","label":"b","vaultId":true,"path":"c"}]})", e("invalid type: boolean `true`, expected i64")},
      {"set_shortcuts", R"({"shortcuts":[{"kind":"a","label":"b","vaultId":true,"path":2}]})", e("invalid type: integer `2`, expected a string")},
      {"set_shortcuts", R"({"shortcuts":[{"kind":"a","label":"b","vaultId":1.5,"path":"c"}]})", e("invalid type: floating point `1.5`, expected i64")},
      {"set_shortcuts", R"({"shortcuts":[{"kind":"a","label":"b","vaultId":9223372036854775808,"path":"c"}]})", e("invalid value: integer `9223372036854775808`, expected i64")},
      {"set_shortcuts", R"({"shortcuts":[{"kind":"a","label":"b","vaultId":1}]})", e("missing field `path`")},
      {"set_shortcuts", R"({"shortcuts":[{"kind":"a","label":"b","path":"c"}]})", e("missing field `vaultId`")},
      {"set_shortcuts", R"({"shortcuts":[{"kind":"a","label":"b"}]})", e("missing field `vaultId`")},
      {"set_shortcuts", R"({"shortcuts":[{"Kind":"a","label":"b","vaultId":1,"path":"c"}]})", e("missing field `kind`")},
      {"set_shortcuts", R"({"shortcuts":[{}]})", e("missing field `kind`")},
      {"set_shortcuts", R"({"shortcuts":[{"kind":null,"label":"b","vaultId":1,"path":"c"}]})", e("invalid type: null, expected a string")},
      {"set_shortcuts", R"({"shortcuts":[["a","b",1,"c"]]})", kNo},
      {"set_shortcuts", R"({"shortcuts":[["a","b","c",1]]})", e("invalid type: string \"c\", expected i64")},
      {"set_shortcuts", R"({"shortcuts":[["a","b"]]})", e("invalid length 2, expected struct ShortcutSpec with 4 elements")},
      {"set_shortcuts", R"({"shortcuts":[["a","b",1,"c",null]]})", e("invalid length 5, expected fewer elements in array")},
      {"set_shortcuts", R"({"shortcuts":[{"kind":"a","label":"b","vaultId":-9223372036854775808,"path":"c"}]})", kNo},
      {"set_shortcuts", R"({"shortcuts":[{"kind":"a","label":"b","vaultId":1e2,"path":"c"}]})", e("invalid type: floating point `100.0`, expected i64")},
      {"set_shortcuts", R"({"shortcuts":[{"kind":"a","label":"b","vaultId":-0,"path":"c"}]})", e("invalid type: floating point `-0.0`, expected i64")},
      {"set_shortcuts", R"({"shortcuts":[{"kind":"a","label":"b","vaultId":18446744073709551616,"path":"c"}]})", e("invalid type: floating point `18446744073709552000.0`, expected i64")},
  });
}

// Covers four commands that share record types: the items of a NoteList are the RecentNote
// elements that set_recent_notes takes as a bare list, and both snapshot commands take a
// NoteSnapshot.
TEST(Launcher, NoteWidgetsAndLists) {
  auto el = [](const std::string& c) { return ia("list", "set_note_list", c); };
  // Takes the command as well, because set_note_snapshot and pin_note_widget share the `snapshot`
  // key.
  auto es = [](const std::string& cmd, const std::string& c) { return ia("snapshot", cmd, c); };
  auto ei = [](const std::string& c) { return ia("items", "set_recent_notes", c); };
  const char* snap = R"({"vaultId":1,"path":"p","title":"t","preview":"","mtime":0,"recent":false,"other":{"x":1}})";
  // A struct argument may be an object or an array, so "list":[] is a NoteList with no values
  // (length 0), whereas "items":[] is a valid empty list. A short note inside a list is reported
  // with its own length, 3 of RecentNote's 4, not that of the list around it. Values are checked
  // before length: the snapshot [1,2] fails on the 2, which should be a string, before its four
  // absent values matter.
  run_table({
      {"set_note_list", R"({"list":{"vaultId":-1,"root":"","items":[]}})", kNo},
      {"set_note_list", R"({"list":[-1,"",[]]})", kNo},
      {"set_note_list", R"({"list":{"vaultId":-1,"root":"","items":[],"id":5}})", kNo},
      {"set_note_list", R"({"list":{"VaultId":-1,"root":"","items":[]}})", el("missing field `vaultId`")},
      {"set_note_list", R"({"list":{}})", el("missing field `vaultId`")},
      {"set_note_list", R"({"list":{"vaultId":1}})", el("missing field `root`")},
      {"set_note_list", R"({"list":{"vaultId":1,"root":""}})", el("missing field `items`")},
      {"set_note_list", R"({"list":{"vaultId":"7","root":1,"items":2}})", el("invalid type: integer `2`, expected a sequence")},
      {"set_note_list", R"({"list":{"vaultId":1.5,"root":"","items":[]}})", el("invalid type: floating point `1.5`, expected i64")},
      {"set_note_list", R"({"list":{"vaultId":9223372036854775808,"root":"","items":[]}})", el("invalid value: integer `9223372036854775808`, expected i64")},
      {"set_note_list", R"({"list":null})", el("invalid type: null, expected struct NoteList")},
      {"set_note_list", R"({"list":"x"})", el("invalid type: string \"x\", expected struct NoteList")},
      {"set_note_list", R"({"list":[]})", el("invalid length 0, expected struct NoteList with 3 elements")},
      {"set_note_list", R"({"list":[1]})", el("invalid length 1, expected struct NoteList with 3 elements")},
      {"set_note_list", R"({"list":[1,"r"]})", el("invalid length 2, expected struct NoteList with 3 elements")},
      {"set_note_list", R"({"list":[1,"r",[],4]})", el("invalid length 4, expected fewer elements in array")},
      {"set_note_list", R"({"list":[1,"r",[[1,"p","t"]]]})", el("invalid length 3, expected struct RecentNote with 4 elements")},
      {"set_recent_notes", R"({"items":[]})", kNo},
      {"set_recent_notes", R"({"items":{}})", ei("invalid type: map, expected a sequence")},
      {"set_recent_notes", R"({"items":[{"vaultId":1,"path":"p","title":"t"}]})", ei("missing field `mtime`")},
      {"set_recent_notes", R"({"items":[{"vaultId":1,"path":"p","title":"t","mtime":2},null]})", ei("invalid type: null, expected struct RecentNote")},
      {"set_recent_notes", R"({"items":[[1,"p","t"]]})", ei("invalid length 3, expected struct RecentNote with 4 elements")},
      {"set_note_snapshot", (std::string(R"({"snapshot":)") + snap + "}").c_str(), kNo},
      {"set_note_snapshot", R"({"snapshot":[1,"p","t","",0,true]})", kNo},
      {"set_note_snapshot", R"({"snapshot":[1,"p","t","",0]})", es("set_note_snapshot", "invalid length 5, expected struct NoteSnapshot with 6 elements")},
      {"set_note_snapshot", R"({"snapshot":[1,"p","t","",0,true,"x"]})", es("set_note_snapshot", "invalid length 7, expected fewer elements in array")},
      {"set_note_snapshot", R"({"snapshot":[1,2]})", es("set_note_snapshot", "invalid type: integer `2`, expected a string")},
      {"set_note_snapshot", R"({"snapshot":{}})", es("set_note_snapshot", "missing field `vaultId`")},
      {"set_note_snapshot", R"({"snapshot":{"mtime":"a","vaultId":"b"}})", es("set_note_snapshot", "invalid type: string \"a\", expected i64")},
      {"set_note_snapshot", R"({"snapshot":{"VaultId":1,"path":"p","title":"t","preview":"","mtime":0,"recent":false}})", es("set_note_snapshot", "missing field `vaultId`")},
      {"set_note_snapshot", R"({"snapshot":{"vaultId":1,"path":"p","title":"t","preview":"","mtime":0,"recent":1}})", es("set_note_snapshot", "invalid type: integer `1`, expected a boolean")},
      {"set_note_snapshot", R"({"snapshot":null})", es("set_note_snapshot", "invalid type: null, expected struct NoteSnapshot")},
      {"set_note_snapshot", R"({"list":{}})", es("set_note_snapshot", "command set_note_snapshot missing required key snapshot")},
      {"pin_note_widget", (std::string(R"({"snapshot":)") + snap + "}").c_str(), kNo},
      {"pin_note_widget", "{}", es("pin_note_widget", "command pin_note_widget missing required key snapshot")},
      {"pin_note_widget", R"({"snapshot":{"vaultId":1,"path":"p","title":"t","preview":"","mtime":0,"recent":"yes"}})", es("pin_note_widget", "invalid type: string \"yes\", expected a boolean")},
  });
}

TEST(Launcher, TodoSnapshot) {
  auto e = [](const std::string& c) { return ia("snapshot", "set_todo_snapshot", c); };
  // An item without vaultId is accepted, but an explicit null is a type error. The optional first
  // slot also shows in arrays: for the item [] reading passes slot 0 without a value and fails at
  // slot 1, so the reported length is 1, the same as for [4]. ["p"] fails earlier, since a value
  // in that slot must still be an i64. `Root` and `vaultid` count as unknown fields, so vaultId,
  // the first declared, is reported missing.
  run_table({
      {"set_todo_snapshot", R"({"snapshot":{"vaultId":-1,"root":"","items":[]}})", kNo},
      {"set_todo_snapshot", R"({"snapshot":{"vaultId":-1,"root":"","items":[],"version":3}})", kNo},
      {"set_todo_snapshot", R"({"snapshot":{"Root":"","vaultid":1,"items":[]}})", e("missing field `vaultId`")},
      {"set_todo_snapshot", R"({"snapshot":{"vaultId":9223372036854775807,"root":"","items":[]}})", kNo},
      {"set_todo_snapshot", R"({"snapshot":{"vaultId":-9223372036854775808,"root":"","items":[]}})", kNo},
      {"set_todo_snapshot", R"({"snapshot":{"vaultId":9223372036854775808,"root":"","items":[]}})", e("invalid value: integer `9223372036854775808`, expected i64")},
      {"set_todo_snapshot", R"({"snapshot":{"vaultId":5.0,"root":"","items":[]}})", e("invalid type: floating point `5.0`, expected i64")},
      {"set_todo_snapshot", R"({"snapshot":{"vaultId":"5","root":"","items":[]}})", e("invalid type: string \"5\", expected i64")},
      {"set_todo_snapshot", R"({"snapshot":{"root":1,"items":[]}})", e("invalid type: integer `1`, expected a string")},
      {"set_todo_snapshot", R"({"snapshot":{"vaultId":1,"root":1,"items":2}})", e("invalid type: integer `2`, expected a sequence")},
      {"set_todo_snapshot", R"({"snapshot":{}})", e("missing field `vaultId`")},
      {"set_todo_snapshot", R"({"snapshot":[1,"",[]]})", kNo},
      {"set_todo_snapshot", R"({"snapshot":[1,""]})", e("invalid length 2, expected struct TodoSnapshot with 3 elements")},
      {"set_todo_snapshot", R"({"snapshot":[1,"",[],4]})", e("invalid length 4, expected fewer elements in array")},
      {"set_todo_snapshot", R"({"snapshot":"s"})", e("invalid type: string \"s\", expected struct TodoSnapshot")},
      {"set_todo_snapshot", R"({"snapshot":3})", e("invalid type: integer `3`, expected struct TodoSnapshot")},
      {"set_todo_snapshot", R"({"snapshot":null})", e("invalid type: null, expected struct TodoSnapshot")},
      {"set_todo_snapshot", R"({"snapshot":{"vaultId":1,"root":"","items":[{"path":"p","title":"t","line":1,"raw":"r","text":"x"}]}})", kNo},
      {"set_todo_snapshot", R"({"snapshot":{"vaultId":1,"root":"","items":[{"title":"t","line":1,"raw":"r","text":"x"}]}})", e("missing field `path`")},
      {"set_todo_snapshot", R"({"snapshot":{"vaultId":1,"root":"","items":[{}]}})", e("missing field `path`")},
      {"set_todo_snapshot", R"({"snapshot":{"vaultId":1,"root":"","items":[{"vaultId":null,"path":"p","title":"t","line":1,"raw":"r","text":"x"}]}})", e("invalid type: null, expected i64")},
      {"set_todo_snapshot", R"({"snapshot":{"vaultId":1,"root":"","items":[{"text":5}]}})", e("invalid type: integer `5`, expected a string")},
      {"set_todo_snapshot", R"({"snapshot":{"vaultId":1,"root":"","items":[[]]}})", e("invalid length 1, expected struct TodoItem with 6 elements")},
      {"set_todo_snapshot", R"({"snapshot":{"vaultId":1,"root":"","items":[[4]]}})", e("invalid length 1, expected struct TodoItem with 6 elements")},
      {"set_todo_snapshot", R"({"snapshot":{"vaultId":1,"root":"","items":[[4,"p","t"]]}})", e("invalid length 3, expected struct TodoItem with 6 elements")},
      {"set_todo_snapshot", R"({"snapshot":{"vaultId":1,"root":"","items":[["p"]]}})", e("invalid type: string \"p\", expected i64")},
      {"set_todo_snapshot", R"({"snapshot":{"vaultId":1,"root":"","items":[[0,"p","t",1,"r","x",9]]}})", e("invalid length 7, expected fewer elements in array")},
  });
}

// Compares the written text byte for byte, so field order, the absence of spaces and the choice of
// escapes are part of the expected result.
TEST(Launcher, Writers) {
  using launcher::TodoItem;
  EXPECT_EQ(launcher::write_todo_items({}), "[]");
  EXPECT_EQ(launcher::write_todo_items({TodoItem{0, "a/b.md", "b", 3, "say \"hi\"\tnow\x01", "中文/x"}}),
            R"([{"vaultId":0,"path":"a/b.md","title":"b","line":3,"raw":"say \"hi\"\tnow\u0001","text":"中文/x"}])");
  EXPECT_EQ(launcher::write_todo_items({TodoItem{-2, "", "", -1, "\\", "\b\f\n\r"}, TodoItem{5, "p", "t", 0, "", ""}}),
            R"([{"vaultId":-2,"path":"","title":"","line":-1,"raw":"\\","text":"\b\f\n\r"},{"vaultId":5,"path":"p","title":"t","line":0,"raw":"","text":""}])");
  EXPECT_EQ(launcher::write_bound_notes({}), "[]");
  EXPECT_EQ(launcher::write_bound_notes({{-1, "a.md"}, {9, "b/\"c\".md"}}),
            R"([{"vaultId":-1,"path":"a.md"},{"vaultId":9,"path":"b/\"c\".md"}])");
  // What is written reads back as the same items.
  std::vector<TodoItem> items = {{7, "x.md", "x", 2, "r\x1f", "t"}};
  auto back = launcher::deserialize_todo_item(nlohmann::json::parse(launcher::write_todo_items(items)));
  // Ends the test on a read error, because the checks after it use the value in `back`.
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->at(0).raw, "r\x1f");
  EXPECT_EQ(back->at(0).vaultId, 7);
}

// Sends the fixture's payloads, grouped by command name, and expects the desktop answer for each;
// an argument error would give a different text.
TEST(Launcher, FixturePayloadsReadWithoutArgumentErrors) {
  std::ifstream in(std::string(LARKO_SOURCE_DIR) + "/desktop/tests/fixtures/launcher-payloads.json");
  ASSERT_TRUE(in) << "fixture missing";
  auto fixture = nlohmann::json::parse(in);
  size_t n = 0;
  for (auto& [cmd, list] : fixture["payloads"].items()) {
    for (auto& payload : list) {
      EXPECT_EQ(answer("pelnik-launcher", cmd, payload.dump()), kNo) << cmd << " " << payload.dump();
      n++;
    }
  }
  // Guards against an empty pass: if `payloads` were absent, the lookup would yield null, the
  // loops would run zero times and nothing would have been checked.
  EXPECT_GE(n, 11u);
}

TEST(Launcher, LargeListsAndDeepInput) {
  // 100,000 list items are read in full before the desktop answer.
  std::string items = "[";
  // The comma goes before each item but the first, so no trailing comma breaks the JSON. Paths run
  // from n0.md to n99999.md.
  for (int i = 0; i < 100000; i++) items += std::string(i ? "," : "") + R"({"vaultId":1,"path":"n)" + std::to_string(i) + R"(.md","title":"t","mtime":1})";
  items += "]";
  EXPECT_EQ(answer("pelnik-launcher", "set_recent_notes", "{\"items\":" + items + "}"), kNo);
  std::string bad = items;
  // The text ends in `}]`, so size() - 2 is the closing brace of the last note. Replacing it turns
  // `"mtime":1}]` into `"mtime":1,"extra":1}, 5]`: the last note gains an ignored field and 5
  // follows as element 100,001.
  bad.replace(bad.size() - 2, 1, ",\"extra\":1}, 5");  // a faulty last element
  // The error names the 5, so the 100,000 notes before it were read without one.
  EXPECT_EQ(answer("pelnik-launcher", "set_recent_notes", "{\"items\":" + bad + "}"),
            ia("items", "set_recent_notes", "invalid type: integer `5`, expected struct RecentNote"));
}
