// Method "delete" of VELT.Backup.Config.Restore: removes a restore session.
#pragma once

#include "common/export.h"
#include "platform/webapi/api.h"

// Removes session "cfx_id"; any failure of the library is answered with 4401.
VELT_MODULE_EXPORT void ConfigRestoreDelete_v1(VELT::APIRequest* request,
                                               VELT::APIResponse* response);
