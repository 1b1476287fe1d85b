/*
 * Decides which absolute paths callers may touch. Allowed folders and files go through
 * normalize_abs and resolve_existing and are stored in both spellings. A later check puts its path
 * through the same two steps and needs both results covered. The mutex guards only the two lists,
 * so symlink lookups on disk run outside it.
 */
#include "lib/fs_scope.hpp"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>

namespace larko {

Result<std::string> normalize_abs(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Err{"path holds a NUL character"};
  if (path.empty() || path[0] != '/') return Err{"path is not absolute: " + path};
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') i++;
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    i = j;
    if (seg.empty() || seg == ".") continue;
    // Refused rather than folded: after a symlink, ".." leads to the parent of the link's target,
    // not the textual parent.
    if (seg == "..") return Err{"path holds a \"..\" segment: " + path};
    out += "/" + seg;
  }
  return out;  // "" stands for "/"
}

bool path_under(const std::string& p, const std::string& root) {
  if (root.empty()) return true;  // "/"
  if (p.size() < root.size() || p.compare(0, root.size(), root) != 0) return false;
  return p.size() == root.size() || p[root.size()] == '/';
}

std::string resolve_existing(const std::string& normalized) {
  std::string existing = normalized.empty() ? "/" : normalized;
  std::string rest;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(existing.c_str(), buf)) {
      std::string r = buf;
      // Back to the "" form, so adding rest "/x" gives "/x" and not "//x".
      if (r == "/") r = "";
      return r + rest;
    }
    if (existing == "/" || existing.empty()) return normalized;
    size_t k = existing.rfind('/');
    // With only "/a/link" (to "/t") existing, "/a/link/new/x" moves "/x", then "/new/x" into rest
    // and returns "/t/new/x".
    rest = existing.substr(k) + rest;
    existing = k == 0 ? "/" : existing.substr(0, k);
  }
}

Result<bool> FsScope::allow_directory(const std::string& folder) {
  auto n = normalize_abs(folder);
  if (!n) return Err{n.error()};
  std::string canon = resolve_existing(*n);
  std::lock_guard<std::mutex> lock(mu_);
  // Equal spellings are stored once.
  for (const std::string& r : {*n, canon})
    if (std::find(dirs_.begin(), dirs_.end(), r) == dirs_.end()) dirs_.push_back(r);
  return true;
}

Result<bool> FsScope::allow_file(const std::string& file) {
  auto n = normalize_abs(file);
  if (!n) return Err{n.error()};
  std::string canon = resolve_existing(*n);
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::string& r : {*n, canon})
    if (std::find(files_.begin(), files_.end(), r) == files_.end()) files_.push_back(r);
  return true;
}

// The caller must hold mu_; locking the non-recursive mutex again here would be undefined.
bool FsScope::inside_lexically(const std::string& p) const {
  for (const auto& d : dirs_)
    if (path_under(p, d)) return true;
  return std::find(files_.begin(), files_.end(), p) != files_.end();
}

Result<std::string> FsScope::check(const std::string& path) const {
  auto n = normalize_abs(path);
  if (!n) return Err{"forbidden path: " + path};
  std::string real = resolve_existing(*n);
  std::lock_guard<std::mutex> lock(mu_);
  // The first test alone would pass a link inside a root that points outside it.
  if (!inside_lexically(*n) || !inside_lexically(real)) return Err{"forbidden path: " + path};
  return n->empty() ? std::string("/") : *n;
}

size_t FsScope::root_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dirs_.size() + files_.size();
}

}  // namespace larko
