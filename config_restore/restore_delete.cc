#include "common/error_code.h"
#include "config_restore/outcome.h"
#include "config_restore/restore_api.h"
#include "platform/veltbackup/config_restore.h"

#include <string>

using config_restore::Outcome;

namespace {

Outcome Delete(VELT::APIRequest* request) {
  const std::string cfxId = request->GetParam("cfx_id", Json::Value()).asString();
  // Only a negative result is a failure; it is not a restore code to map.
  if (VELT::Backup::ConfigRestore::taskRemove(cfxId) < 0) {
    return Outcome::Error(kErrGeneric);
  }
  return Outcome::Success(Json::Value());
}

}  // namespace

void ConfigRestoreDelete_v1(VELT::APIRequest* request, VELT::APIResponse* response) {
  Delete(request).SendTo(response);
}
