// Method "start" of VELT.Backup.Config.Restore: queues the restore of a session
// as a job of the backup library.
#pragma once

#include "common/export.h"
#include "platform/webapi/api.h"

// Queues job "configbackup" for session "cfx_id", waits up to about ten seconds
// for it to run, and answers {"task_id": cfx_id}.
VELT_MODULE_EXPORT void ConfigRestoreStart_v1(VELT::APIRequest* request,
                                              VELT::APIResponse* response);
