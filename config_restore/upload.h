// Method "upload" of VELT.Backup.Config.Restore: opens a restore session on an
// uploaded backup file, re-packing a gzip file with trailing data first.
#pragma once

#include "common/export.h"
#include "platform/webapi/api.h"

// Answers {"cfx_id", "cfx_version"} of a new session on the file at "cfx_file_tmp".
VELT_MODULE_EXPORT void ConfigRestoreUpload_v1(VELT::APIRequest* request,
                                               VELT::APIResponse* response);
