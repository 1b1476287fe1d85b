// The desktop program: set-up, one window with the web view, the event loop.
// A start-up failure (no display, no window) ends the process with 101.
#pragma once

namespace larko {

int run(int argc, char** argv);

}  // namespace larko
