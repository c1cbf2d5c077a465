#include "config_restore/session_delete.h"

#include "platform/veltbackup/config_restore.h"

#include <string>

void ConfigRestoreDelete_v1(VELT::APIRequest* request, VELT::APIResponse* response) {
  const std::string cfxId = request->GetParam("cfx_id", Json::Value()).asString();
  // Only a negative result is a failure; it is not a restore code to map.
  if (VELT::Backup::ConfigRestore::taskRemove(cfxId) < 0) {
    response->SetError(4401);
    return;
  }
  response->SetSuccess(Json::Value());
}
