// A fresh state folder for the life of an object.
#include "sandbox/testing/temp_state.h"

#include "sandbox/state/fault_plan.h"
#include "sandbox/state/state.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace sandbox {

std::string MakeTempFolder(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("cannot make a folder " + pattern);
  return buffer.data();
}

TempStateDir::TempStateDir() : had_previous_(false) {
  if (const char* old = std::getenv("VELT_SANDBOX_STATE")) {
    had_previous_ = true;
    previous_ = old;
  }
  path_ = MakeTempFolder("velt-state-");
  setenv("VELT_SANDBOX_STATE", path_.c_str(), 1);
  CreateState();
  // Tests read the journal; a temporary state records it.
  SetJournalOn(true);
}

TempStateDir::~TempStateDir() {
  CloseDb();
  if (had_previous_) {
    setenv("VELT_SANDBOX_STATE", previous_.c_str(), 1);
  } else {
    unsetenv("VELT_SANDBOX_STATE");
  }
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace sandbox
