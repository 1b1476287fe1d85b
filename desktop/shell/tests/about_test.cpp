// The program's identity as the system shows it: the desktop entry carries
// the same name and description as the built-in configuration.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "lib/app.hpp"

TEST(About, DesktopEntryMatchesTheConfiguration) {
  std::ifstream in(std::string(LARKO_SOURCE_DIR) + "/desktop/shell/larko-note-desktop.desktop");
  ASSERT_TRUE(in) << "desktop entry missing";
  std::string line, name, comment, exec;
  while (std::getline(in, line)) {
    if (line.rfind("Name=", 0) == 0) name = line.substr(5);
    if (line.rfind("Comment=", 0) == 0) comment = line.substr(8);
    if (line.rfind("Exec=", 0) == 0) exec = line.substr(5);
  }
  EXPECT_EQ(name, larko::AppConfig::kProductName);
  EXPECT_EQ(comment, larko::AppConfig::kDescription);
  EXPECT_EQ(comment, "Larko Note 桌面端：本地 Markdown · 多端同步");
  EXPECT_EQ(exec, "larko-note-desktop");
}
