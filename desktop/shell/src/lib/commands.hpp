// The bodies of the ten application commands, installed into the App's
// table. Each service module provides an install function; a command whose
// module is not built yet keeps an empty entry, which answers
// "命令 {name} 尚不可用".
#pragma once
#include "lib/app.hpp"

namespace larko {

void install_app_commands(App& app);

// allow_vault_path {path}: widens the file-system scope by a folder vault.
void allow_vault_path_cmd(App& app, Request& req);

}  // namespace larko
