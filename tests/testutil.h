// Shared by the tests: temporary folders, a raw HTTP client over loopback, and running the
// helper program as a child. Test-only; each test uses its own instances.
#pragma once

#include <string>

namespace testutil {

// A fresh folder under the system's temporary folder, removed with its contents on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testutil
