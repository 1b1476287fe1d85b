// GET (any method) /app/...: the web interface's browser build from the file
// set embedded in the program, with the single-page fallback to its entry
// page for every path that names no file.
#include <algorithm>
#include <atomic>

#include "api/content_policy.h"
#include "api/json.h"
#include "api/serve_content.h"
#include "api/server.h"
#include "api/webui_files.h"

namespace pelnik::api {

namespace {

// A relative name of the file set: not empty, no leading or trailing "/",
// no empty, "." or ".." segment, no NUL byte.
bool ValidName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  while (true) {
    size_t slash = name.find('/');
    std::string_view seg = name.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

const WebUIFileSet& BuildEmbedded() {
  static const WebUIFileSet set = [] {
    WebUIFileSet s;
    s.files.assign(webui_embedded::kFiles, webui_embedded::kFiles + webui_embedded::kCount);
    std::sort(s.files.begin(), s.files.end(),
              [](const WebUIFile& a, const WebUIFile& b) { return a.name < b.name; });
    return s;
  }();
  return set;
}

std::atomic<const WebUIFileSet*> g_testSet{nullptr};

}  // namespace

const WebUIFile* WebUIFileSet::Find(std::string_view name) const {
  auto it = std::lower_bound(files.begin(), files.end(), name,
                             [](const WebUIFile& f, std::string_view n) { return f.name < n; });
  if (it == files.end() || it->name != name) return nullptr;
  return &*it;
}

const WebUIFileSet& EmbeddedWebUI() { return BuildEmbedded(); }
bool WebUIBuildEmbedded() { return webui_embedded::kIsBuild; }

const WebUIFileSet& CurrentWebUI() {
  const WebUIFileSet* s = g_testSet.load(std::memory_order_acquire);
  return s ? *s : BuildEmbedded();
}

void SetWebUIForTesting(const WebUIFileSet* set) { g_testSet.store(set, std::memory_order_release); }

void Server::handleWebUI(Request& r, Response& w) {
  // The interface runs under a policy that turns an injected script into
  // nothing; no other site may frame it (click-jacking). The page of HTML
  // notes has a policy of its own (below).
  w.Set("Content-Security-Policy", InterfacePolicy());
  w.Set("X-Frame-Options", "DENY");
  const WebUIFileSet& set = CurrentWebUI();
  if (!set.hasRoot) {
    writeErr(w, 500, "webui_error", set.rootError);
    return;
  }

  // The name is the decoded path below /app/. Anything that is not a plain
  // relative name ("..", "//", NUL, a bad escape) names no file, so nothing
  // outside the set can be reached: it gets the entry page like any route.
  std::string path;
  const WebUIFile* file = nullptr;
  std::string name;
  if (PathUnescape(r.path, &path)) {
    std::string_view rest = path;
    if (rest.substr(0, 5) == "/app/") rest.remove_prefix(5);
    name = rest.empty() ? std::string("index.html") : std::string(rest);
    if (ValidName(name)) file = set.Find(name);
  }

  if (file) {
    if (name == kHtmlFrameName) {
      w.Set("Content-Security-Policy", std::string(kHtmlFramePolicy));
      w.Set("X-Frame-Options", "SAMEORIGIN");
    }
    // Built asset names change with their content, so they never go stale.
    if (name.rfind("assets/", 0) == 0) w.Set("Cache-Control", "public, max-age=31536000, immutable");
    ServeContent(r, w, file->name, file->data);
    return;
  }

  const WebUIFile* index = set.Find("index.html");
  if (!index) {
    writeErr(w, 404, "webui_missing", "Web UI 资源未构建（先执行前端构建再编译服务端）");
    return;
  }
  w.status = 200;
  w.Set("Content-Type", "text/html; charset=utf-8");
  w.Set("Cache-Control", "no-cache");
  w.body.assign(index->data);
}

}  // namespace pelnik::api
