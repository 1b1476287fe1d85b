// The file-system service's permitted scope: folders the page may use with
// everything beneath them, and single files (picked in a save or open
// dialog). A path passes when it is absolute, holds no NUL and no "." or ".."
// segment, lies under an allowed root by whole path segments ("/vault2" is
// not under "/vault"), and still does so after its existing part has been
// resolved through symlinks. Roots are kept as given and in canonical form,
// so a vault reached through a link keeps working.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "lib/result.hpp"

namespace larko {

class FsScope {
 public:
  // Allows `folder` and everything beneath it. The name is taken literally.
  // Fails when the path cannot form a rule (relative, NUL, "..").
  Result<bool> allow_directory(const std::string& folder);
  // Allows exactly one file.
  Result<bool> allow_file(const std::string& file);

  // The path, lexically normalised (duplicate and trailing "/" removed), or
  // the refusal "forbidden path: {path}".
  Result<std::string> check(const std::string& path) const;
  bool allows(const std::string& path) const { return check(path).ok(); }

  size_t root_count() const;

 private:
  bool inside_lexically(const std::string& p) const;
  mutable std::mutex mu_;
  std::vector<std::string> dirs_;   // normalised, no trailing "/" ("" = "/")
  std::vector<std::string> files_;
};

// "/a//b/./c/" → "/a/b/c"; an error for relative paths, NUL or "..".
Result<std::string> normalize_abs(const std::string& path);
// The path with every existing leading part resolved through symlinks; the
// part that does not exist yet is appended as written.
std::string resolve_existing(const std::string& normalized);
// True when `p` is `root` or lies beneath it by whole segments.
bool path_under(const std::string& p, const std::string& root);

}  // namespace larko
