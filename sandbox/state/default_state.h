// The state folder that the command-line tools use when none is named: that of
// the one running appliance, else the checkout's own `state/`, where `./dev run`
// keeps it by default.
#pragma once

#include <string>
#include <vector>

namespace sandbox {

// Points VELT_SANDBOX_STATE at `fallback` when it is unset or empty; a value
// already set wins. Returns the folder now in use.
std::string UseStateFolderOr(const std::string& fallback);

// The checkout's default state folder, fixed when the tools are built.
std::string CheckoutStateFolder();

// Where each running appliance (tools/run.sh) leaves a record of its state:
// $VELT_RUN_DIR, else $XDG_RUNTIME_DIR/velt-sandbox, else /tmp/velt-sandbox-UID.
std::string RunFolder();

// The state folders of the appliances that run now: records in `runFolder`
// whose process still runs (same pid and start time), in name order. A folder
// that is not this user's alone yields none.
std::vector<std::string> RunningStates(const std::string& runFolder);

// The state a tool works on, and why that one.
struct ToolState {
  std::string folder;
  std::string why;  // empty when named by VELT_SANDBOX_STATE
};

// Points VELT_SANDBOX_STATE at the tool's state: the one named, else that of the
// one running appliance, else `fallback`. Throws std::runtime_error naming them
// when several appliances run and none is named.
ToolState ChooseToolState(const std::string& runFolder, const std::string& fallback);

}  // namespace sandbox
