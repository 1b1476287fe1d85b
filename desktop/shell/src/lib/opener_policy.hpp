// What the opener may open. URLs: http, https, mailto, tel and obsidian
// only. Paths: absolute, no segment that begins with "." (hidden names are
// not matched by the opener's pattern), and never something that would run
// when opened (an executable, a script, a launcher): those are revealed in
// the file manager instead, since a synced file must not run unchecked.
#pragma once
#include <string>

namespace larko {

bool opener_url_allowed(const std::string& url);
bool opener_path_hidden(const std::string& path);
// True for a regular file with an execute bit, an ELF binary, a "#!" script,
// or a name whose extension marks a program or launcher.
bool opener_would_execute(const std::string& path);

}  // namespace larko
