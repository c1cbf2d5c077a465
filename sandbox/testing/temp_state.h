// Fresh temporary folders (a state folder among them), for tests and benchmarks only (the
// sandbox_testing library; no production library holds it).
#pragma once

#include <string>

namespace sandbox {

// Makes a fresh folder `prefix` plus a unique suffix under $TMPDIR (or /tmp),
// mode 0700, and returns its path; throws std::runtime_error when it cannot.
std::string MakeTempFolder(const std::string& prefix);

// Makes a fresh state folder under $TMPDIR (or /tmp), points VELT_SANDBOX_STATE
// at it with the journal on, and on destruction restores the variable and removes the folder.
class TempStateDir {
 public:
  TempStateDir();
  ~TempStateDir();
  TempStateDir(const TempStateDir&) = delete;
  TempStateDir& operator=(const TempStateDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  bool had_previous_;
  std::string previous_;
};

}  // namespace sandbox
