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

// A fresh folder `stem` followed by random decimal digits ("/volume123456"),
// removed with its contents afterwards; path() is empty when it could not be
// made (making folders at "/" needs root).
class ScopedNumberedFolder {
 public:
  explicit ScopedNumberedFolder(const std::string& stem);
  ~ScopedNumberedFolder();
  ScopedNumberedFolder(const ScopedNumberedFolder&) = delete;
  ScopedNumberedFolder& operator=(const ScopedNumberedFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testsupport
