#include "sandbox/state/default_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef VELT_CHECKOUT_STATE
#error "VELT_CHECKOUT_STATE names the checkout's state folder (set by CMake)"
#endif

namespace sandbox {
namespace {

// Field 22 of /proc/PID/stat: when the process started, so that a record of an
// ended appliance does not pass for a new process that got its pid.
std::string StartTime(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(in, line)) return "";
  size_t close = line.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return field;
  }
  return "";
}

}  // namespace

std::string UseStateFolderOr(const std::string& fallback) {
  const char* set = std::getenv("VELT_SANDBOX_STATE");
  if (set != nullptr && *set != '\0') return set;
  setenv("VELT_SANDBOX_STATE", fallback.c_str(), 1);
  return fallback;
}

std::string CheckoutStateFolder() { return VELT_CHECKOUT_STATE; }

std::string RunFolder() {
  const char* named = std::getenv("VELT_RUN_DIR");
  if (named != nullptr && *named != '\0') return named;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') return std::string(runtime) + "/velt-sandbox";
  return "/tmp/velt-sandbox-" + std::to_string(getuid());
}

std::vector<std::string> RunningStates(const std::string& runFolder) {
  std::vector<std::string> states;
  // Anyone who could write records here could point the tools at a state of theirs.
  struct stat folder;
  if (lstat(runFolder.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
      folder.st_uid != getuid() || (folder.st_mode & 077) != 0) {
    return states;
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(runFolder, error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream record(entry.path());
    std::string started, state;
    if (!std::getline(record, started) || !std::getline(record, state) || state.empty()) continue;
    if (started.empty() || StartTime(pid) != started) continue;
    states.push_back(state);
  }
  std::sort(states.begin(), states.end());
  return states;
}

ToolState ChooseToolState(const std::string& runFolder, const std::string& fallback) {
  const char* set = std::getenv("VELT_SANDBOX_STATE");
  if (set != nullptr && *set != '\0') return {set, ""};
  std::vector<std::string> running = RunningStates(runFolder);
  if (running.size() > 1) {
    std::string list;
    for (const std::string& s : running) list += "\n  " + s;
    throw std::runtime_error(
        "several appliances run; name the state with --state DIR or "
        "VELT_SANDBOX_STATE:" +
        list);
  }
  ToolState chosen = running.empty()
                         ? ToolState{fallback, "no appliance runs: the checkout's state"}
                         : ToolState{running[0], "the running appliance's state"};
  setenv("VELT_SANDBOX_STATE", chosen.folder.c_str(), 1);
  return chosen;
}

}  // namespace sandbox
