// The dispatcher of the application commands, plugin routing and grants.
#include <gtest/gtest.h>

#include <future>
#include <filesystem>
#include <stdlib.h>

#include "lib/app.hpp"
#include "lib/fs_scope.hpp"
#include "lib/grants.hpp"
#include "lib/local_server_state.hpp"
#include "lib/setup.hpp"

#include <nlohmann/json.hpp>

using namespace larko;
using json = nlohmann::json;

namespace {

// Sends one call and waits for its answer.
Outcome call(App& app, std::optional<std::string> plugin, const std::string& cmd, const json& args,
             std::string label = "main") {
  // The promise is shared with the reply callback, so it lives as long as the callback does, even
  // if the answer comes from another thread. There is no time limit on the final `get`: a command
  // that keeps its callback and never answers blocks the test. A second answer would make
  // `set_value` throw.
  auto p = std::make_shared<std::promise<Outcome>>();
  auto fut = p->get_future();
  auto req = make_request(std::move(plugin), cmd, args, Reply([p](Outcome o) { p->set_value(std::move(o)); }));
  req.window_label = std::move(label);
  app.handle(std::move(req));
  return fut.get();
}

// Error answers carry a JSON string, which is unwrapped here. An unexpected success becomes "<ok
// ...>", so the comparison fails and shows the payload.
std::string err(const Outcome& o) { return o.ok ? "<ok " + o.json + ">" : json::parse(o.json).get<std::string>(); }

struct Fixture : ::testing::Test {
  App app;
  std::vector<std::string> order;
  void SetUp() override {
    HostPlugins host;
    for (auto* slot : {&host.dialog, &host.opener, &host.updater, &host.process, &host.window, &host.event}) *slot = {};
    BridgePlugins bridge;
    bridge.saf = empty_plugin("pelnik-saf");
    bridge.launcher = empty_plugin("pelnik-launcher");
    setup_app(app, std::move(host), std::move(bridge));
  }
};

}  // namespace

// The vectors are compared whole, so a changed registration order fails as well as a missing name.
TEST_F(Fixture, PluginOrderAndState) {
  std::vector<std::string> names;
  for (const auto& p : app.plugins()) names.push_back(p.name);
  std::vector<std::string> want = {"fs",         "dialog",          "opener", "updater", "process",
                                   "pelnik-saf", "pelnik-launcher", "window", "event",   "resources"};
  EXPECT_EQ(names, want);
  auto ls = app.get<LocalServer>();
  ASSERT_TRUE(ls);
  // `child` is guarded by this mutex, so it is read under the lock.
  std::lock_guard<std::mutex> lock(ls->mu);
  EXPECT_FALSE(ls->child.has_value());
  // `manage` returns false because `setup_app` has already stored a `LocalServer`; one value is
  // held per type.
  EXPECT_FALSE(app.state().manage<LocalServer>(std::make_shared<LocalServer>()));
}

// Near misses in case, trailing space and length must not match, and the error repeats the name
// exactly as received.
TEST_F(Fixture, NamesMatchExactly) {
  for (const char* name : {"Allow_vault_path", "allow_vault_path ", "allow_vault", "ALLOW_VAULT_PATH", ""}) {
    EXPECT_EQ(err(call(app, std::nullopt, name, json::object())), std::string("Command ") + name + " not found");
  }
}

TEST_F(Fixture, AllowVaultPath) {
  auto scope = app.get<FsScope>();
  size_t before = scope->root_count();
  for (const char* skip : {"", "opfs://local", "opfs://42"}) {
    auto o = call(app, std::nullopt, "allow_vault_path", {{"path", skip}});
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.json, "null");
  }
  EXPECT_EQ(scope->root_count(), before);
  // A null value and a missing key are told apart: the first is a type error, the second a missing
  // required key.
  EXPECT_EQ(err(call(app, std::nullopt, "allow_vault_path", {{"path", nullptr}})),
            "invalid args `path` for command `allow_vault_path`: invalid type: null, expected a string");
  EXPECT_EQ(err(call(app, std::nullopt, "allow_vault_path", json::object())),
            "invalid args `path` for command `allow_vault_path`: command allow_vault_path missing required key path");
  EXPECT_EQ(scope->root_count(), before);
  // The brackets must be taken literally. Read as a glob, `vault[1]` would match `vault1`, which
  // is checked as still refused after the grant. Granting the same folder twice is accepted, and a
  // sibling that merely starts with the same text stays outside.
  EXPECT_FALSE(scope->allows("/srv/vault[1]/a.md"));
  EXPECT_EQ(call(app, std::nullopt, "allow_vault_path", {{"path", "/srv/vault[1]"}}).json, "null");
  EXPECT_EQ(call(app, std::nullopt, "allow_vault_path", {{"path", "/srv/vault[1]"}}).json, "null");
  EXPECT_TRUE(scope->allows("/srv/vault[1]/deep/er/a.md"));
  EXPECT_FALSE(scope->allows("/srv/vault1/a.md"));
  EXPECT_FALSE(scope->allows("/srv/vault[1]2/a.md"));
  // "OPFS://" is not the skip prefix: it is handed to the scope and fails there.
  EXPECT_EQ(err(call(app, std::nullopt, "allow_vault_path", {{"path", "OPFS://x"}})).rfind("放行笔记库目录失败：", 0), 0u);
}

// Uses a temporary home, so the outcome does not depend on the account running the test. The three
// links show that the check follows the real target and not the spelling, while `/hom` shows that
// sharing leading text with `/home` does not make a folder an ancestor.
TEST(AllowVaultPathScope, RefusesTheRootTheHomeFolderAndItsAncestors) {
  char tmpl[] = "/tmp/larko-home-XXXXXX";
  std::string base = mkdtemp(tmpl);
  std::string home = base + "/home/me";
  std::filesystem::create_directories(home + "/notes");
  std::filesystem::create_directory_symlink(home, base + "/link-to-home");
  std::filesystem::create_directory_symlink("/", base + "/link-to-root");
  std::filesystem::create_directory_symlink(base + "/home", base + "/link-to-above");
  std::filesystem::create_directories(base + "/home/them");
  App app;
  // Makes the temporary folder the app's home before `setup_app` runs; the refusals of `home` and
  // its parents in the table depend on it.
  app.set_dirs(base + "/data", home);
  HostPlugins host;
  for (auto* slot : {&host.dialog, &host.opener, &host.updater, &host.process, &host.window, &host.event}) *slot = {};
  BridgePlugins bridge;
  bridge.saf = empty_plugin("pelnik-saf");
  bridge.launcher = empty_plugin("pelnik-launcher");
  setup_app(app, std::move(host), std::move(bridge));
  auto scope = app.get<FsScope>();
  struct Case {
    std::string path;
    bool refused;
  } cases[] = {
      {"/", true},          {"//", true},           {"/./", true},       {home, true},
      {home + "/", true},   {home + "/./", true},   {base + "/link-to-home", true},
      {base + "/link-to-root", true}, {home + "/notes", false}, {base + "/elsewhere", false},
      // Every folder above the home folder holds it whole.
      {base + "/home", true},   {base + "/home/", true}, {base, true},  {"/tmp", true},
      {base + "/link-to-above", true},
      // Beside it or below it is a folder like any other.
      {base + "/home/them", false}, {base + "/home/me2", false}, {base + "/hom", false},
  };
  for (const auto& c : cases) {
    auto o = call(app, std::nullopt, "allow_vault_path", {{"path", c.path}});
    // The message quotes the path as the caller wrote it, so a link is reported under its own name
    // and not its target's.
    if (c.refused)
      EXPECT_EQ(err(o), "放行笔记库目录失败：根目录、主目录和它的上级目录不能当作笔记库（" + c.path + "）") << c.path;
    else
      EXPECT_EQ(o.json, "null") << c.path;
  }
  // Would be allowed if one of the refused requests for `/` had still widened the scope.
  EXPECT_FALSE(scope->allows("/etc/passwd")) << "the scope stays narrow";
  EXPECT_FALSE(scope->allows(base + "/other/x.md"));
  EXPECT_TRUE(scope->allows(base + "/elsewhere/x.md"));
  // `remove_all` deletes symbolic links without following them, which matters here because one of
  // them points at `/`.
  std::filesystem::remove_all(base);
}

// The main check is that `call` returns at all. Beyond that, either an error or a success with a
// non-empty body will do, since the commands are sent without arguments.
TEST_F(Fixture, UnbuiltCommandsAnswerAndNeverHang) {
  for (const auto& name : App::command_names()) {
    if (name == "allow_vault_path") continue;
    auto o = call(app, std::nullopt, name, json::object());
    EXPECT_FALSE(o.ok && o.json.empty()) << name;
  }
}

TEST_F(Fixture, GrantsAndPluginRouting) {
  // The built-in grants and the one-step rename of notes ("fs" "rename").
  EXPECT_EQ(granted_count(), 60u);
  EXPECT_TRUE(granted("main", "fs", "rename"));
  // The two messages come from different stages. "not allowed" means that the plugin, command and
  // window label hold no grant; "not found" means that the grant passed but no handler took the
  // command. `shell` is not a registered plugin and still gets "not allowed", so grants are
  // checked before the plugin is looked up.
  struct Case {
    const char* plugin;
    const char* cmd;
    const char* label;
    const char* want;
  } cases[] = {
      {"fs", "read_file", "second", "fs.read_file not allowed"},
      {"fs", "copy_file", "main", "fs.copy_file not allowed"},
      {"dialog", "confirm", "main", "dialog.confirm not allowed"},
      {"pelnik-launcher", "register_listener", "main", "Command register_listener not found"},
      {"shell", "execute", "main", "shell.execute not allowed"},
      {"fs", "open", "main", "Command open not found"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(err(call(app, std::string(c.plugin), c.cmd, json::object(), c.label)), c.want) << c.plugin << c.cmd;
}
