#include "common/error_code.h"
#include "config_restore/outcome.h"
#include "config_restore/restore_api.h"
#include "config_restore/restore_error.h"
#include "config_restore/restore_session.h"
#include "platform/veltbackup/config_restore.h"

#include <string>
#include <utility>

using config_restore::Outcome;
using config_restore::SessionLease;
using VELT::Backup::ConfigRestore;

namespace {

Outcome ListV1(VELT::APIRequest* request) {
  int code = kErrGeneric;
  Json::Value tree;
  const std::string cfxId = request->GetParam("cfx_id", "").asString();
  SessionLease session(request, cfxId, &code);
  if (!session.ok()) {
    return Outcome::Error(code);
  }
  const int rc = ConfigRestore::taskTreeGet(session.id(), false, tree);
  // Whatever the listing gave; a removal that throws ends the request unanswered.
  session.Release();
  if (rc != 0) {
    return Outcome::Error(ConfigRestoreMapError(rc));
  }
  return Outcome::Success(std::move(tree));
}

Outcome ListV2(VELT::APIRequest* request) {
  const bool showSharedFolder = request->GetParam("is_show_shared_folder", false).asBool();
  const std::string cfxId = request->GetParam("cfx_id", Json::Value()).asString();
  Json::Value result;
  result["config_info_list"] = Json::Value(Json::arrayValue);
  result["cfx_id"] = cfxId;
  const int rc = ConfigRestore::taskTreeGet(cfxId, showSharedFolder, result["config_info_list"]);
  if (rc != 0) {
    return Outcome::Error(ConfigRestoreMapError(rc));
  }
  return Outcome::Success(std::move(result));
}

}  // namespace

void ConfigRestoreList_v1(VELT::APIRequest* request, VELT::APIResponse* response) {
  // The outcome is built first so that a session opened here is gone before the reply.
  ListV1(request).SendTo(response);
}

void ConfigRestoreList_v2(VELT::APIRequest* request, VELT::APIResponse* response) {
  ListV2(request).SendTo(response);
}
