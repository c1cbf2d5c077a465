#include "config_restore/restore_session.h"

#include "config_restore/restore_error.h"
#include "config_restore/restore_log.h"
#include "platform/veltbackup/config_restore.h"

using VELT::Backup::ConfigRestore;

int ConfigRestoreOpenSession(VELT::APIRequest* request, std::string& id, int* code) {
  if (request->HasParam("cfx_path")) {
    const std::string path = request->GetParam("cfx_path", "").asString();
    const int rc = ConfigRestore::taskCreate(path, id);
    if (rc == 0) {
      return 0;
    }
    *code = ConfigRestoreMapError(rc);
    RESTORE_LOG("ConfigRestore::taskCreate() failed, szImportPath=[%s]", path.c_str());
  }
  // A refused opening may still have left a session behind.
  if (!id.empty()) {
    ConfigRestore::taskRemove(id);
  }
  return -1;
}

namespace config_restore {

SessionLease::SessionLease(VELT::APIRequest* request, const std::string& cfxId, int* code)
    : id_(cfxId) {
  if (!id_.empty()) {
    return;
  }
  if (ConfigRestoreOpenSession(request, id_, code) < 0) {
    ok_ = false;
    return;
  }
  openedHere_ = true;
}

SessionLease::~SessionLease() {
  if (openedHere_) {
    ConfigRestore::taskRemove(id_);
  }
}

}  // namespace config_restore
