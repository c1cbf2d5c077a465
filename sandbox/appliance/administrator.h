// The administrator check, which the web-API entry makes before every call and
// the restore's account check makes of the configuration a restore would leave.
#pragma once

#include <string>

namespace sandbox {

// True when local user `user` exists and is an administrator: its administrator
// flag is set, or it belongs to the administrators group (either side of the
// membership counts).
bool IsAdministrator(const std::string& user);

// True when any local user is an administrator, as IsAdministrator says.
bool AnyAdministrator();

}  // namespace sandbox
