// Backup "list": the services the backup library can export.
#include "config_backup/backup_api.h"
#include "config_backup/export_names.h"
#include "platform/veltbackup/config_backup.h"
#include "platform/webapi/api.h"

#include <json/value.h>

#include <list>

void ConfigBackupList_v1(VELT::APIRequest*, VELT::APIResponse* response) {
  using VELT::Backup::ConfigBackup;
  Json::Value result;
  std::list<ConfigBackup::ConfigServiceInfo> services;
  if (!ConfigBackup::getBackupServiceList(services)) {
    response->SetError(kErrGeneric);
    return;
  }
  // Set before the loop so that an empty list still answers with an array.
  result["services"] = Json::Value(Json::arrayValue);
  for (const auto& service : services) {
    Json::Value item(Json::objectValue);
    item["id"] = service.id;
    item["text"] = service.text;
    result["services"].append(item);
  }
  response->SetSuccess(result);
}
