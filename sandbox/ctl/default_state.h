// The state folder that the command-line tools use when none is named: the
// checkout's own `state/`, where `./dev run` keeps it by default.
#pragma once

#include <string>

namespace sandbox {

// Points VELT_SANDBOX_STATE at `fallback` when it is unset or empty; a value
// already set wins. Returns the folder now in use.
std::string UseStateFolderOr(const std::string& fallback);

// The checkout's default state folder, fixed when the tools are built.
std::string CheckoutStateFolder();

}  // namespace sandbox
