// A temporary directory made with mkdtemp and removed with its contents when
// the object goes away.
#pragma once
#include <string>

namespace pelnik::testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace pelnik::testsupport
