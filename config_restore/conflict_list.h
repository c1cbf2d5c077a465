// Method "list_conflict" of VELT.Backup.Config.Restore: user, group and shared
// folder conflicts of a selection, and exceeded account limits.
#pragma once

#include "common/export.h"
#include "platform/webapi/api.h"

// Answers the library's conflict listing for the services selected by
// "category_or_service_ids" and the kinds in "types".
VELT_MODULE_EXPORT void ConfigRestoreListConflict_v1(VELT::APIRequest* request,
                                                     VELT::APIResponse* response);
