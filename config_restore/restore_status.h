// Method "status" of VELT.Backup.Config.Restore: progress and outcome of a
// restore, read from its session's task record.
#pragma once

#include "common/export.h"
#include "platform/webapi/api.h"

// Answers the restore's status object with "finish", or the error of a failed or
// dead restore; removes the record once it has reported a final outcome.
VELT_MODULE_EXPORT void ConfigRestoreStatus_v1(VELT::APIRequest* request,
                                               VELT::APIResponse* response);
