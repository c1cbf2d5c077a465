#include "config_restore/conflict_list.h"

#include "common/error_code.h"
#include "config_restore/outcome.h"
#include "config_restore/restore_error.h"
#include "config_restore/restore_log.h"
#include "config_restore/restore_session.h"
#include "config_restore/service_list.h"
#include "platform/veltbackup/config_restore.h"

#include <string>

using config_restore::Outcome;
using config_restore::ServiceIdList;
using config_restore::SessionLease;
using VELT::Backup::ConfigRestore;

namespace {

// What the conflict listing's result `rc` answers.
Outcome ConflictOutcome(int rc, ConfigRestore::ErrorCode error, int limit,
                        const Json::Value& listing, const std::string& id) {
  if (rc < 0) {
    RESTORE_LOG("ConfigRestore::taskUGConflictList() failed, szId=[%s]", id.c_str());
    return Outcome::Error(ConfigRestoreMapError(error));
  }
  if (rc == 1) {
    Json::Value detail;
    detail["max_user_account"] = limit;
    return Outcome::Error(4478, detail);
  }
  if (rc == 2) {
    Json::Value detail;
    detail["max_group_account"] = limit;
    return Outcome::Error(4479, detail);
  }
  return Outcome::Success(listing);
}

Outcome ListConflict(VELT::APIRequest* request) {
  const std::string cfxId = request->GetParam("cfx_id", "").asString();
  const Json::Value selection = request->GetParam("category_or_service_ids", Json::Value());
  const Json::Value types = request->GetParam("types", Json::Value());
  const bool overwrite = request->GetParam("overwrite", false).asBool();

  bool user = false;
  bool group = false;
  bool share = false;
  if (types.isArray()) {
    for (const Json::Value& type : types) {
      if (!type.isString()) {
        continue;
      }
      const std::string kind = type.asString();
      if (kind == "user") {
        user = true;
      } else if (kind == "group") {
        group = true;
      } else if (kind == "share") {
        share = true;
      }
    }
  }

  ServiceIdList list;
  if (!config_restore::SelectServices(list, selection)) {
    list.Release();
    return Outcome::Error(kErrGeneric);
  }

  // Opened only once the list is complete, so no earlier failure leaves a session.
  int code = kErrGeneric;
  SessionLease session(request, cfxId, &code);
  if (!session.ok()) {
    list.Release();
    return Outcome::Error(code);
  }

  Json::Value listing;
  int limit = 0;
  ConfigRestore::ErrorCode error = ConfigRestore::ERR_UNKNOWN;
  const int rc =
      ConfigRestore::taskUGConflictList(session.id().c_str(), list.get(), overwrite ? 1 : 0, user,
                                        group, share, listing, limit, error);
  const Outcome outcome = ConflictOutcome(rc, error, limit, listing, session.id());
  // Session first, then the list, on every outcome; a release that throws ends
  // the request unanswered.
  session.Release();
  list.Release();
  return outcome;
}

}  // namespace

void ConfigRestoreListConflict_v1(VELT::APIRequest* request, VELT::APIResponse* response) {
  // Built first: a session opened here is removed, then the list freed, then the reply sent.
  ListConflict(request).SendTo(response);
}
