// Handlers of VELT.Backup.Config.Backup version 1: list the services, start an
// export, poll it, and download its file once.
#pragma once

#include "common/export.h"

namespace VELT {
class APIRequest;
class APIResponse;
}  // namespace VELT

// "list": {"services": [{"id", "text"}...]} in the backup library's order; 4401 on failure.
VELT_MODULE_EXPORT void ConfigBackupList_v1(VELT::APIRequest* request, VELT::APIResponse* response);
// "start": forks the export worker and answers {"task_id"} at once.
VELT_MODULE_EXPORT void ConfigBackupStart_v1(VELT::APIRequest* request,
                                             VELT::APIResponse* response);
// "status": {"task_id", "finish"} of an export, or its stored error code.
VELT_MODULE_EXPORT void ConfigBackupStatus_v1(VELT::APIRequest* request,
                                              VELT::APIResponse* response);
// "download": sends the finished export's file as an attachment, then deletes
// its folder and record.
VELT_MODULE_EXPORT void ConfigBackupDownload_v1(VELT::APIRequest* request,
                                                VELT::APIResponse* response);
