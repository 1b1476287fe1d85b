/*
 * Three independent tests with no shared state. URLs are matched by scheme prefix without regard
 * to case, and paths are scanned for hidden segments as plain text. Only opener_would_execute
 * reads the file system, and it runs its cheap checks on mode and name before it opens the file.
 */
#include "lib/opener_policy.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace larko {

bool opener_url_allowed(const std::string& url) {
  for (const char* p : {"http://", "https://", "mailto:", "tel:", "obsidian://"})
    if (strncasecmp(url.c_str(), p, std::strlen(p)) == 0) return true;
  return false;
}

bool opener_path_hidden(const std::string& path) {
  // "/a/.b/c" is hidden, "/a/b.c" is not; a ".." segment counts as hidden too.
  for (size_t i = 0; i < path.size(); i++)
    if (path[i] == '.' && (i == 0 || path[i - 1] == '/')) return true;
  return false;
}

bool opener_would_execute(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_mode & 0111) return true;
  static const char* exts[] = {".desktop", ".appimage", ".sh", ".bash", ".run", ".bin", ".exe", ".msi",
                               ".bat",     ".cmd",      ".com", ".ps1", ".jar", ".deb", ".rpm", ".flatpakref",
                               ".vbs",     ".scr",      ".lnk", ".url"};
  for (const char* e : exts) {
    size_t n = std::strlen(e);
    if (path.size() > n && strcasecmp(path.c_str() + path.size() - n, e) == 0) return true;
  }
  char head[4] = {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t got = ::read(fd, head, sizeof head);
  ::close(fd);
  // The literal is split because "\x7fE" would be read as one longer hex escape.
  if (got >= 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) return true;
  if (got >= 2 && head[0] == '#' && head[1] == '!') return true;
  return false;
}

}  // namespace larko
