// Which plugin commands the page may call: the grants of the main window.
// The application's own commands are outside the grants.
#pragma once
#include <string_view>

namespace larko {

// True when the window `label` may call `plugin`.`cmd`; only "main" has grants.
bool granted(std::string_view label, std::string_view plugin, std::string_view cmd);
// How many plugin commands the grants list.
size_t granted_count();

}  // namespace larko
