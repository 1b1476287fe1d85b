// The process logger: one line per event on standard error, led by
// "YYYY/MM/DD HH:MM:SS " in UTC, written with one write call. A failed write
// is ignored (the desktop shell closes the pipe after 50 lines).
#pragma once
#include <string>

namespace pelnik {

void LogLine(const std::string& message);

// Go's %q: double quotes with backslash escapes for quotes, backslashes and
// unprintable characters (invalid UTF-8 bytes as \xNN).
std::string Quote(const std::string& s);

}  // namespace pelnik
