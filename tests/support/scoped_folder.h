// A fresh folder for one test, removed with its contents afterwards. (For the
// sandbox state folder use sandbox::TempStateDir.)
#pragma once

#include <string>

namespace testsupport {

// `prefix` plus a unique suffix under `parent`; removal never follows a symbolic link.
class ScopedFolder {
 public:
  explicit ScopedFolder(const std::string& parent = "/tmp",
                        const std::string& prefix = "velt-test-");
  ~ScopedFolder();
  ScopedFolder(const ScopedFolder&) = delete;
  ScopedFolder& operator=(const ScopedFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testsupport
