// The web interface's browser build, carried inside the program: a read-only
// set of files named by relative paths ("index.html", "assets/app-1a2b.js").
// Nothing is read from disk at run time. The set is generated at build time
// from desktop/dist (see server/webui/embed.cmake); without a built
// interface it holds only a placeholder index.html.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelnik::api {

struct WebUIFile {
  std::string_view name;
  std::string_view data;
};

// One file set as handleWebUI sees it.
struct WebUIFileSet {
  // False when the set has no webui folder at all; rootError then says why.
  bool hasRoot = true;
  std::string rootError;
  std::vector<WebUIFile> files;  // sorted by name, names unique

  // The file of exactly that name; folders ("assets") are not files.
  const WebUIFile* Find(std::string_view name) const;
};

// The set compiled into this program.
const WebUIFileSet& EmbeddedWebUI();
// True when the interface's build was embedded, false for the placeholder.
bool WebUIBuildEmbedded();

// The set that handleWebUI serves: the embedded one unless a test swapped it.
const WebUIFileSet& CurrentWebUI();
// Tests only: serve `set` (kept alive by the caller) instead; nullptr
// restores the embedded set.
void SetWebUIForTesting(const WebUIFileSet* set);

namespace webui_embedded {
// Defined by the generated source.
extern const bool kIsBuild;
extern const size_t kCount;
extern const WebUIFile kFiles[];
}  // namespace webui_embedded

}  // namespace pelnik::api
