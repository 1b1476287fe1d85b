// Start-up helpers in-process: boolean variables, the advertised port, paths
// and secret files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "startup.h"
#include "support/tempdir.h"

namespace pelnik {
namespace {

TEST(StartupUnit, Getbool) {
  struct Case {
    const char* value;  // nullptr: unset
    bool def;
    bool want;
  };
  // Most rows that name a recognised word pair it with the opposite default, so the result can
  // only come from the value: "NO" with default true must give false. Padded, empty, unset and "2"
  // rows expect the default back.
  const Case cases[] = {
      {"1", false, true},     {"true", false, true},  {"TRUE", false, true}, {"Yes", false, true},
      {"on", false, true},    {"0", true, false},     {"false", true, false}, {"NO", true, false},
      {"Off", true, false},   {" true", false, false}, {"2", false, false},   {"", true, true},
      {nullptr, true, true},  {nullptr, false, false}, {"true ", true, true},  {"yes", true, true},
  };
  for (const auto& c : cases) {
    // The 1 lets setenv overwrite what the previous row left; a null value has to go through
    // unsetenv, since setenv needs a string.
    if (c.value) setenv("PELNIK_TEST_BOOL", c.value, 1);
    else unsetenv("PELNIK_TEST_BOOL");
    EXPECT_EQ(getbool("PELNIK_TEST_BOOL", c.def), c.want) << (c.value ? c.value : "(unset)");
  }
  unsetenv("PELNIK_TEST_BOOL");
}

TEST(StartupUnit, AdvertisedPort) {
  // The port is what follows the last colon, so "[::1]:443" gives "443" despite the colons in the
  // address. Text without a colon comes back whole, as does "host:", whereas ":" gives an empty
  // string.
  const std::pair<std::string, std::string> cases[] = {
      {":8080", "8080"},        {"0.0.0.0:9000", "9000"}, {"[::]:8080", "8080"},
      {"localhost:7000", "7000"}, {"9000", "9000"},        {"[::1]:443", "443"},
      {"host:", "host:"},       {":", ""},
  };
  for (const auto& [listen, want] : cases) EXPECT_EQ(AdvertisedPort(listen), want) << listen;
}

TEST(StartupUnit, JoinPath) {
  EXPECT_EQ(JoinPath(".", "pelnik.db"), "pelnik.db");
  EXPECT_EQ(JoinPath("", "pelnik.db"), "pelnik.db");
  EXPECT_EQ(JoinPath("data/", "secret.key"), "data/secret.key");
  EXPECT_EQ(JoinPath("/", "x"), "/x");
  EXPECT_EQ(JoinPath("./data", "x"), "data/x");
}

TEST(StartupUnit, WriteSecretFileEndsPrivate) {
  testsupport::TempDir dir;
  std::string path = dir.File("secret.key");
  {
    std::ofstream(path) << "old";
  }
  // An explicit chmod, because the umask may have narrowed the mode the stream created the file
  // with.
  chmod(path.c_str(), 0666);
  // An Err tests true when it holds an error, so ASSERT_FALSE here means the write succeeded.
  ASSERT_FALSE(WriteSecretFile(path, "new-secret"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "new-secret");
  // No temporary file is left behind.
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, n++;
  EXPECT_EQ(n, 1u);
  // A folder that does not exist is an error, not a crash.
  EXPECT_TRUE(WriteSecretFile(dir.File("missing/secret.key"), "x"));
}

TEST(StartupUnit, MkdirAll) {
  testsupport::TempDir dir;
  EXPECT_FALSE(MkdirAll(dir.File("a/b/c")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("a/b/c")));
  EXPECT_FALSE(MkdirAll(dir.File("a/b/c")));  // existing is fine
  std::ofstream(dir.File("file")) << "";
  // A regular file stands where a parent folder is needed. The message must begin with the whole
  // requested path, which rfind at position 0 checks as a prefix.
  Err e = MkdirAll(dir.File("file/sub"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("mkdir " + dir.File("file/sub") + ": ", 0), 0u) << e.message();
}

}  // namespace
}  // namespace pelnik
