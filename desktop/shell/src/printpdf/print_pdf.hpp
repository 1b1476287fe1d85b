// PDF export: the calling window's web view printed to a file through
// WebKitGTK's print operation. The command waits on a thread of its own for
// the one outcome (at most 120 s); everything that touches the web view runs
// on the UI thread.
#pragma once

#include <chrono>

#include "lib/app.hpp"

namespace larko {

/** Fills export_pdf and export_pdf_supported. `limit` is the wait for the web view's answer. */
void install_pdf_commands(App& app, std::chrono::milliseconds limit = std::chrono::minutes(2));

}  // namespace larko
