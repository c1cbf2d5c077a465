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
    try {
      ConfigRestore::taskRemove(id);
    } catch (...) {
      // Tried once: the caller's owner, unwinding, must not try it again.
      id.clear();
      throw;
    }
  }
  return -1;
}

namespace config_restore {

OwnedSession::~OwnedSession() {
  try {
    Release();
  } catch (...) {
  }
}

void OwnedSession::Release() {
  if (done_) {
    return;
  }
  // Marked first: a removal that throws is not tried again on the way out.
  done_ = true;
  if (!id_.empty()) {
    ConfigRestore::taskRemove(id_);
  }
}

SessionLease::SessionLease(VELT::APIRequest* request, const std::string& cfxId, int* code) {
  if (!cfxId.empty()) {
    // The client's session: named only, never removed here.
    session_.id() = cfxId;
    session_.Keep();
    return;
  }
  ok_ = ConfigRestoreOpenSession(request, session_.id(), code) == 0;
  // A failed opening has removed what it left already.
  if (!ok_) session_.Keep();
}

}  // namespace config_restore
