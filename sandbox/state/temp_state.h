// Helpers around the state folder: closing this process's connection, and a
// fresh temporary state folder for tests and tools.
#pragma once

#include <string>

namespace sandbox {

// Closes this process's connection; the next Db() opens it again.
void CloseDb();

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
