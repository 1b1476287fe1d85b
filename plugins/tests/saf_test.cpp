// pelnik-saf: payload → answer for every command, and the entry writer.
#include <gtest/gtest.h>

#include "support.hpp"

using namespace larko;
using namespace larko::testing;

namespace {
const std::string kNo = "SAF 只在安卓上可用";
std::string ia(const std::string& key, const std::string& cmd, const std::string& cause) {
  return "invalid args `" + key + "` for command `" + cmd + "`: " + cause;
}
}  // namespace

// Runs one set of checks over a copy of the command table, so a key added, renamed or reordered in
// the plugin must be changed here too.
TEST(Saf, EveryCommand) {
  EXPECT_EQ(kNo.size(), 25u);
  EXPECT_EQ(saf_unsupported(), kNo);
  struct Case {
    const char* cmd;
    std::vector<const char*> keys;
  } cmds[] = {
      {"pick_vault_folder", {}},          {"take_pending_pick", {}},
      {"list_entries", {"tree"}},         {"read_text", {"tree", "path"}},
      {"read_binary", {"tree", "path"}},  {"write_text", {"tree", "path", "content"}},
      {"write_binary", {"tree", "path", "base64"}}, {"remove_entry", {"tree", "path"}},
      {"entry_exists", {"tree", "path"}},
  };
  for (const auto& c : cmds) {
    // `other` is an unknown key that must be ignored, and the declared keys hold empty strings,
    // which are accepted.
    nlohmann::json full = {{"other", {1, 2}}};
    for (const char* k : c.keys) full[k] = "";
    EXPECT_EQ(answer("pelnik-saf", c.cmd, full.dump()), kNo) << c.cmd;
    if (c.keys.empty()) {
      EXPECT_EQ(answer_bytes("pelnik-saf", c.cmd), kNo);
      EXPECT_EQ(answer("pelnik-saf", c.cmd, "[1]"), kNo);
      continue;
    }
    std::string first = c.keys[0];
    EXPECT_EQ(answer_bytes("pelnik-saf", c.cmd),
              ia(first, c.cmd, "command " + std::string(c.cmd) + " expected a value for key " + first +
                                   " but the IPC call used a bytes payload"));
    EXPECT_EQ(answer("pelnik-saf", c.cmd, "[]"), ia(first, c.cmd, "command " + std::string(c.cmd) + " missing required key " + first));
    // Each key missing in turn, and each wrong kind, reports that key.
    for (size_t i = 0; i < c.keys.size(); i++) {
      nlohmann::json partial = nlohmann::json::object();
      // Only the keys before i are present. For write_text with i = 1 the payload is {"tree":"x"};
      // `content` is missing too, but `path` is reported because keys are read in order.
      for (size_t j = 0; j < i; j++) partial[c.keys[j]] = "x";
      EXPECT_EQ(answer("pelnik-saf", c.cmd, partial.dump()),
                ia(c.keys[i], c.cmd, "command " + std::string(c.cmd) + " missing required key " + c.keys[i]));
      for (const char* bad : {"null", "1", "true", "[]", "{}"}) {
        nlohmann::json wrong = full;
        wrong[c.keys[i]] = nlohmann::json::parse(bad);
        std::string got = answer("pelnik-saf", c.cmd, wrong.dump());
        // rfind from position 0 is a prefix test; the middle of the message varies with the wrong
        // value. The ending ", expected a string" is 19 characters long, the number used below.
        EXPECT_EQ(got.rfind(ia(c.keys[i], c.cmd, "invalid type: "), 0), 0u) << got;
        EXPECT_TRUE(got.size() > 19 && got.compare(got.size() - 19, 19, ", expected a string") == 0) << got;
      }
      nlohmann::json upper = full;
      upper.erase(c.keys[i]);
      std::string k = c.keys[i];
      // `tree` becomes `Tree`, which counts as unknown, so the lower-case key is reported as
      // missing.
      k[0] = static_cast<char>(std::toupper(k[0]));
      upper[k] = "x";
      EXPECT_EQ(answer("pelnik-saf", c.cmd, upper.dump()),
                ia(c.keys[i], c.cmd, "command " + std::string(c.cmd) + " missing required key " + c.keys[i]));
    }
  }
  EXPECT_EQ(answer("pelnik-saf", "entry_exists", R"({"tree":null,"path":"a"})"),
            ia("tree", "entry_exists", "invalid type: null, expected a string"));
  // The base64 text is only read as a string and not decoded, so malformed content still gets the
  // desktop answer.
  EXPECT_EQ(answer("pelnik-saf", "write_binary", R"({"tree":"t","path":"p","base64":"@@not base64"})"), kNo);
  for (const char* name : {"Read_text", "read_text ", "read_tex", "list_entriesx", "pick_vault_folde"})
    EXPECT_EQ(answer_direct("pelnik-saf", name, "{}"), std::string("Command ") + name + " not found");
  // The shell refuses `read_tex` before the plugin sees it; the loop above gets a different text
  // by calling the dispatcher directly.
  EXPECT_EQ(answer("pelnik-saf", "read_tex", "{}"), "pelnik-saf.read_tex not allowed");
  auto before = app().get<Saf>();
  ASSERT_TRUE(before);
  make_saf_plugin().setup(app());
  EXPECT_EQ(app().get<Saf>(), before);
}

TEST(Saf, EntryWriter) {
  EXPECT_EQ(write_saf_entries({}), "[]");
  // 1765700000000 doesn't fit in 32 bits, so a narrowed mtime would show here.
  EXPECT_EQ(write_saf_entries({{"a/b.md", 1765700000000, 12}, {"c \"d\".md", -1, 0}}),
            R"([{"path":"a/b.md","mtime":1765700000000,"size":12},{"path":"c \"d\".md","mtime":-1,"size":0}])");
}
