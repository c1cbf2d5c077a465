#include "config_restore/account_check.h"

#include "common/error_code.h"
#include "config_restore/outcome.h"
#include "config_restore/restore_error.h"
#include "config_restore/restore_session.h"
#include "config_restore/service_list.h"
#include "platform/veltbackup/config_restore.h"

#include <string>

using config_restore::Outcome;
using config_restore::ServiceIdList;
using config_restore::SessionLease;
using VELT::Backup::ConfigRestore;

namespace {

Outcome Check(VELT::APIRequest* request) {
  const std::string cfxId = request->GetParam("cfx_id", "").asString();
  const std::string user = request->GetLoginUserName();
  const Json::Value selection = request->GetParam("category_or_service_ids", Json::Value());
  const bool overwrite = request->GetParam("overwrite", false).asBool();

  ServiceIdList list;
  if (!config_restore::SelectServices(list, selection)) {
    list.Release();
    return Outcome::Error(kErrGeneric);
  }

  int code = kErrGeneric;
  SessionLease session(request, cfxId, &code);
  if (!session.ok()) {
    list.Release();
    return Outcome::Error(code);
  }

  ConfigRestore::ErrorCode error = ConfigRestore::ERR_UNKNOWN;
  const int rc =
      ConfigRestore::taskAccountCheck(session.id(), user, list.get(), overwrite ? 1 : 0, error);
  Outcome outcome = Outcome::Success();
  if (rc < 0) {
    outcome = Outcome::Error(ConfigRestoreMapError(error));
  } else if (rc == 1) {
    outcome = Outcome::Error(4416);
  }
  // Session first, then the list, on every outcome; a release that throws ends
  // the request unanswered.
  session.Release();
  list.Release();
  return outcome;
}

}  // namespace

void ConfigRestoreCheck_v1(VELT::APIRequest* request, VELT::APIResponse* response) {
  // Built first: a session opened here is removed, then the list freed, then the reply sent.
  Check(request).SendTo(response);
}
