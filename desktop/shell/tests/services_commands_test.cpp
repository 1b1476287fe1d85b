// The service commands as the page reaches them through the dispatcher.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "lib/app.hpp"
#include "lib/local_server_state.hpp"
#include "lib/setup.hpp"
#include "discover/net.h"
#include "localserver/local_server.h"
#include "localserver/service_commands.h"
#include "netns_support.h"

using namespace larko;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Sends the service commands through an in-process App's dispatcher and compares the JSON they
// answer with. The fixture gives each test its own App, port and data folder, and call() turns the
// asynchronous reply into a return value. This initializer runs before main(), because a process
// with several threads may not enter a new user namespace. Its result is kept in
// in_private_netns(), which the discovery test asks before it lets a broadcast go out.
const bool kNetns = [] {
  larko_test::in_private_netns() = larko_test::enter_private_netns();
  return true;
}();

// The reply fulfils a promise and get() blocks until it does, so a command that never answers
// hangs the test. The promise is shared with the callback, which keeps it alive for as long as the
// callback exists.
Outcome call(App& app, std::optional<std::string> plugin, const std::string& cmd, const json& args) {
  auto p = std::make_shared<std::promise<Outcome>>();
  auto fut = p->get_future();
  app.handle(make_request(std::move(plugin), cmd, args, Reply([p](Outcome o) { p->set_value(std::move(o)); })));
  return fut.get();
}

// An error's JSON is a bare string, parsed here to drop quotes and escapes. A success comes back
// as "<ok ...>", so a comparison with an expected error fails and shows the value.
std::string err(const Outcome& o) { return o.ok ? "<ok " + o.json + ">" : json::parse(o.json).get<std::string>(); }

struct Services : ::testing::Test {
  App app;
  uint16_t port = larko_test::free_port();
  fs::path dir;
  void SetUp() override {
    char tmpl[] = "/tmp/larko-svc-XXXXXX";
    dir = mkdtemp(tmpl);
    setup_app(app, HostPlugins{}, BridgePlugins{empty_plugin("pelnik-saf"), empty_plugin("pelnik-launcher")});
    app.set_dirs(dir.string(), dir.string());
    LocalServerConfig cfg;
    cfg.port = port;
    cfg.server_exe = FAKE_SERVER_BIN;
    cfg.log_fd = -1;
    install_service_commands(app, cfg);
  }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(Services, LocalServerRoundTripAndExit) {
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto st = call(app, std::nullopt, "local_server_status", {{"ignored", 1}});
  ASSERT_TRUE(st.ok);
  // rfind with position 0 matches only at the start: the check covers the prefix and leaves the
  // value of lanUrl open, since it depends on the machine.
  EXPECT_EQ(st.json.rfind(R"({"running":false,"url":")" + url + R"(","lanUrl":)", 0), 0u) << st.json;
  EXPECT_EQ(call(app, std::nullopt, "local_server_available", json::object()).json, "true");

  EXPECT_EQ(err(call(app, std::nullopt, "start_local_server", {{"password", "x"}})),
            "invalid args `email` for command `start_local_server`: command start_local_server missing required key "
            "email");
  EXPECT_EQ(err(call(app, std::nullopt, "start_local_server", {{"email", "a@b"}, {"password", 5}})),
            "invalid args `password` for command `start_local_server`: invalid type: integer `5`, expected a string");

  auto started = call(app, std::nullopt, "start_local_server", {{"email", "me-x@larko.local"}, {"password", "p"}});
  ASSERT_TRUE(started.ok) << started.json;
  EXPECT_EQ(json::parse(started.json)["running"], true);
  EXPECT_TRUE(fs::is_directory(dir / "server"));
  // Read before the exit hooks run, which reset the stored pid to 0.
  pid_t pid = stored_child_pid(*app.get<LocalServer>());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(json::parse(call(app, std::nullopt, "local_server_status", json::object()).json)["running"], true);

  // The exit hook ends the child and reaps it.
  app.run_exit_hooks();
  EXPECT_EQ(stored_child_pid(*app.get<LocalServer>()), 0);
  // Signal 0 only asks whether the pid exists. An ended child that nobody waited for would still
  // be found, so the failure also shows that it was reaped.
  EXPECT_NE(kill(pid, 0), 0);
  auto stopped = call(app, std::nullopt, "stop_local_server", json::object());
  EXPECT_EQ(json::parse(stopped.json)["running"], false);
}

TEST_F(Services, DiscoveryAndFirewallAnswers) {
  EXPECT_EQ(err(call(app, std::nullopt, "discover_servers", {{"timeoutMs", "500"}})),
            "invalid args `timeoutMs` for command `discover_servers`: invalid type: string \"500\", expected u64");
  EXPECT_EQ(err(call(app, std::nullopt, "discover_servers", {{"timeoutMs", -1}})),
            "invalid args `timeoutMs` for command `discover_servers`: invalid value: integer `-1`, expected u64");
  if (larko_test::in_private_netns()) {
    // Outside a namespace of our own the broadcast would leave the machine;
    // inside, with no route for it, the system's error comes back as it is.
    EXPECT_EQ(err(call(app, std::nullopt, "discover_servers", {{"timeoutMs", 0}})), os_error_text(ENETUNREACH));
  }
  // Status succeeds and says "supported" is false, while the fix itself is answered with an error.
  auto fw = call(app, std::nullopt, "firewall_status", json::object());
  EXPECT_EQ(json::parse(fw.json)["supported"], false);
  EXPECT_FALSE(call(app, std::nullopt, "fix_firewall", json::object()).ok);
  EXPECT_FALSE(call(app, "updater", "install", json::object()).ok);
}

}  // namespace
