// Method "list" of VELT.Backup.Config.Restore: the content tree of a backup file.
#pragma once

#include "common/export.h"
#include "platform/webapi/api.h"

// Answers the tree of session "cfx_id", or of the file at "cfx_path" (opened and
// removed within the request) when "cfx_id" is empty.
VELT_MODULE_EXPORT void ConfigRestoreList_v1(VELT::APIRequest* request,
                                             VELT::APIResponse* response);

// Answers {"config_info_list": tree, "cfx_id"} of session "cfx_id", with shared
// folders when "is_show_shared_folder" is true.
VELT_MODULE_EXPORT void ConfigRestoreList_v2(VELT::APIRequest* request,
                                             VELT::APIResponse* response);
