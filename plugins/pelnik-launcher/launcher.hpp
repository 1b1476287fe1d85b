// pelnik-launcher, desktop build: eleven commands whose arguments are read
// in full (argument errors as every build gives them) and then answered with
// the Android-only message. register_listener and remove_listener are not
// launcher commands: the shell answers "Command {name} not found".
#pragma once
#include "lib/app.hpp"

namespace larko {

// The plugin's state; it holds nothing on the desktop.
struct Launcher {};

// "桌面快捷方式与小部件只在安卓上可用", as a new JSON string value's text.
std::string launcher_unsupported();
Plugin make_launcher_plugin();

}  // namespace larko
