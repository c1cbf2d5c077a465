// Handlers of VELT.Backup.Config.Restore: upload a backup file, list what it
// holds, list conflicts and account limits, run the account check, queue the
// restore, poll its outcome, delete the session. Each lives in the file named
// for its method (restore_<method>.cc).
#pragma once

#include "common/export.h"
#include "platform/webapi/api.h"

// "upload": answers {"cfx_id", "cfx_version"} of a new session on the file at
// "cfx_file_tmp", re-packing a gzip file with trailing data first.
VELT_MODULE_EXPORT void ConfigRestoreUpload_v1(VELT::APIRequest* request,
                                               VELT::APIResponse* response);

// "list" version 1: answers the content tree of session "cfx_id", or of the
// file at "cfx_path" (opened and removed within the request) when "cfx_id" is
// empty.
VELT_MODULE_EXPORT void ConfigRestoreList_v1(VELT::APIRequest* request,
                                             VELT::APIResponse* response);

// "list" version 2: answers {"config_info_list": tree, "cfx_id"} of session
// "cfx_id", with shared folders when "is_show_shared_folder" is true.
VELT_MODULE_EXPORT void ConfigRestoreList_v2(VELT::APIRequest* request,
                                             VELT::APIResponse* response);

// "delete": removes session "cfx_id"; any failure of the library is answered
// with 4401.
VELT_MODULE_EXPORT void ConfigRestoreDelete_v1(VELT::APIRequest* request,
                                               VELT::APIResponse* response);

// "list_conflict": answers the library's user, group and shared-folder
// conflicts and exceeded account limits for the services selected by
// "category_or_service_ids" and the kinds in "types".
VELT_MODULE_EXPORT void ConfigRestoreListConflict_v1(VELT::APIRequest* request,
                                                     VELT::APIResponse* response);

// "check": answers a null success when restoring the selection would leave
// the logged-in user an administrator account (the library's account check),
// else an error.
VELT_MODULE_EXPORT void ConfigRestoreCheck_v1(VELT::APIRequest* request,
                                              VELT::APIResponse* response);

// "start": queues job "configbackup" for session "cfx_id", waits up to about
// ten seconds for it to run, and answers {"task_id": cfx_id}.
VELT_MODULE_EXPORT void ConfigRestoreStart_v1(VELT::APIRequest* request,
                                              VELT::APIResponse* response);

// "status": answers the restore's status object with "finish", or the error of
// a failed or dead restore, read from the session's task record; removes the
// record once it has reported a final outcome.
VELT_MODULE_EXPORT void ConfigRestoreStatus_v1(VELT::APIRequest* request,
                                               VELT::APIResponse* response);
