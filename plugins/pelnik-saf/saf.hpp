// pelnik-saf, desktop build: nine storage-access commands whose string
// arguments are read in order and which then answer "SAF 只在安卓上可用".
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "lib/app.hpp"

namespace larko {

struct Saf {};

std::string saf_unsupported();
Plugin make_saf_plugin();

// One file of a storage-access tree, as list_entries answers where trees exist.
struct SafEntry {
  std::string path;
  int64_t mtime = 0;
  int64_t size = 0;
};
std::string write_saf_entries(const std::vector<SafEntry>& entries);

}  // namespace larko
