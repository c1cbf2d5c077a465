// The registration tables. Adding a method is one row in each table; a handler
// or check function of the wrong type does not compile into its row.
#include "module/api_table.h"

#include "config_backup/backup_api.h"
#include "config_restore/restore_api.h"
#include "module/param_check.h"

namespace {

constexpr char kBackupApi[] = "VELT.Backup.Config.Backup";
constexpr char kRestoreApi[] = "VELT.Backup.Config.Restore";

constexpr APITableEntry kTableEnd = {nullptr, 0, nullptr, nullptr};
constexpr APICheckTableEntry kCheckTableEnd = {nullptr, 0, nullptr, nullptr, 0, 0};

}  // namespace

// clang-format off
extern "C" const APITableEntry gTable[] = {
    {kBackupApi,  1, "list",          ConfigBackupList_v1},
    {kBackupApi,  1, "start",         ConfigBackupStart_v1},
    {kBackupApi,  1, "status",        ConfigBackupStatus_v1},
    {kBackupApi,  1, "download",      ConfigBackupDownload_v1},
    {kRestoreApi, 1, "upload",        ConfigRestoreUpload_v1},
    {kRestoreApi, 1, "list",          ConfigRestoreList_v1},
    {kRestoreApi, 2, "list",          ConfigRestoreList_v2},
    {kRestoreApi, 1, "delete",        ConfigRestoreDelete_v1},
    {kRestoreApi, 1, "list_conflict", ConfigRestoreListConflict_v1},
    {kRestoreApi, 1, "check",         ConfigRestoreCheck_v1},
    {kRestoreApi, 1, "start",         ConfigRestoreStart_v1},
    {kRestoreApi, 1, "status",        ConfigRestoreStatus_v1},
    kTableEnd,
};

extern "C" const APICheckTableEntry gCheckTable[] = {
    {kRestoreApi, 2, "list",          ConfigRestoreListParamCheck_v2,         0, 0},
    {kRestoreApi, 1, "status",        ConfigRestoreStatusParamCheck_v1,       0, 0},
    {kRestoreApi, 1, "list",          ConfigRestoreListParamCheck_v1,         0, 0},
    {kRestoreApi, 1, "upload",        ConfigRestoreUploadParamCheck_v1,       0, 0},
    {kRestoreApi, 1, "start",         ConfigRestoreStartParamCheck_v1,        0, 0},
    {kRestoreApi, 1, "list_conflict", ConfigRestoreListConflictParamCheck_v1, 0, 0},
    {kRestoreApi, 1, "check",         ConfigRestoreCheckParamCheck_v1,        0, 0},
    {kRestoreApi, 1, "delete",        ConfigRestoreDeleteParamCheck_v1,       0, 0},
    {kBackupApi,  1, "status",        ConfigBackupStatusParamCheck_v1,        0, 0},
    {kBackupApi,  1, "start",         ConfigBackupStartParamCheck_v1,         0, 0},
    {kBackupApi,  1, "download",      ConfigBackupDownloadParamCheck_v1,      0, 0},
    {kBackupApi,  1, "list",          ConfigBackupListParamCheck_v1,          0, 0},
    kCheckTableEnd,
};
// clang-format on

extern "C" const APITableEntry* GetAPITable() { return gTable; }

extern "C" const APICheckTableEntry* GetAPICheckTable() { return gCheckTable; }
