// Method "check" of VELT.Backup.Config.Restore: whether restoring a selection
// would leave the logged-in user without an administrator account.
#pragma once

#include "common/export.h"
#include "platform/webapi/api.h"

// Answers a null success when the library's account check passes, else an error.
VELT_MODULE_EXPORT void ConfigRestoreCheck_v1(VELT::APIRequest* request,
                                              VELT::APIResponse* response);
