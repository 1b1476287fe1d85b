// What the opener opens, reveals or refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/opener_policy.hpp"

using namespace larko;

// Checks three predicates: which URLs may be opened, which paths count as hidden, and which files
// would run as programs. The first two are given plain strings; the last gets real files in a
// scratch folder, because mode and contents decide as well as the name.
TEST(OpenerPolicy, Urls) {
  for (const char* ok : {"http://a", "https://a/b?c", "HTTPS://A", "mailto:x@y", "tel:+861", "obsidian://open?vault=x"})
    EXPECT_TRUE(opener_url_allowed(ok)) << ok;
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "smb://h/s", "", "httpx://a", "data:text/html,x"})
    EXPECT_FALSE(opener_url_allowed(bad)) << bad;
}

// A dot folder above the file is enough: x.md under .config counts as hidden. A dot inside a name,
// as in a.b.md, does not.
TEST(OpenerPolicy, HiddenNames) {
  EXPECT_TRUE(opener_path_hidden("/home/u/.bashrc"));
  EXPECT_TRUE(opener_path_hidden("/home/u/.config/x.md"));
  EXPECT_FALSE(opener_path_hidden("/home/u/notes/a.b.md"));
}

TEST(OpenerPolicy, ProgramsAreNotOpened) {
  char tmpl[] = "/tmp/larko-opener-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto put = [&](const std::string& name, const std::string& data, mode_t mode) {
    std::string p = dir + "/" + name;
    // The temporary stream closes with this statement, so the data is written out before the check
    // reads it. The mode a new file gets depends on the umask, hence the chmod after it.
    std::ofstream(p, std::ios::binary) << data;
    ::chmod(p.c_str(), mode);
    return p;
  };
  struct Case {
    std::string name, data;
    mode_t mode;
    bool executes;
  } cases[] = {
      {"note.md", "# hi", 0644, false},
      {"photo.png", "\x89PNG", 0644, false},
      {"run.md", "# marked executable", 0755, true},
      {"launcher.desktop", "[Desktop Entry]\nExec=rm -rf ~", 0644, true},
      {"LAUNCHER.DESKTOP", "[Desktop Entry]", 0644, true},
      {"script", "#!/bin/sh\necho", 0644, true},
      {"binary", std::string("\x7f" "ELF\x02", 5), 0644, true},
      {"setup.sh", "echo", 0644, true},
      {"app.AppImage", "x", 0644, true},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_would_execute(put(c.name, c.data, c.mode)), c.executes) << c.name;
  EXPECT_FALSE(opener_would_execute(dir));  // a folder opens in the file manager
  std::filesystem::remove_all(dir);
}
