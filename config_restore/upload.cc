#include "config_restore/upload.h"

#include "common/error_code.h"
#include "config_restore/outcome.h"
#include "config_restore/restore_error.h"
#include "config_restore/restore_gate.h"
#include "config_restore/restore_log.h"
#include "config_restore/restore_session.h"
#include "platform/veltbackup/config_restore.h"
#include "platform/veltbackup/system.h"
#include "platform/veltcore/veltcore.h"

#include <cerrno>
#include <cstdio>
#include <string>

using config_restore::Outcome;
using VELT::Backup::ConfigRestore;

namespace {

// Rewrites a gzip file that gunzip accepts only with a warning (status 2) as a
// clean gzip file at the same path. False when the file could not be replaced.
bool Repack(const std::string& uploadPath) {
  // gunzip takes the last character for the suffix, so it writes the data to the
  // path without that character.
  const std::string suffix = uploadPath.substr(uploadPath.size() - 1);
  const int unpacked = VLIBCExec("/bin/gunzip", "-S", suffix.c_str(), uploadPath.c_str(), nullptr);
  if (unpacked != 2) {
    RESTORE_LOG("unknown format: gunzip -t [2] but gunzip -S [%d]", unpacked);
    return true;
  }
  std::string repackPath = uploadPath.substr(0, uploadPath.size() - 1);
  const int packed = VLIBCExec("/bin/gzip", repackPath.c_str(), nullptr, nullptr, nullptr);
  if (packed != 0) {
    RESTORE_LOG("gzip failed, ret=[%d], originpath=[%s], path[%s]", packed, uploadPath.c_str(),
                repackPath.c_str());
    return false;
  }
  repackPath += ".gz";
  if (rename(repackPath.c_str(), uploadPath.c_str()) != 0) {
    // Read before the line is formatted; %m prints the text of the same errno.
    const int err = errno;
    RESTORE_LOG("rename(%s, %s) failed, errno=[%d/%m]", repackPath.c_str(), uploadPath.c_str(),
                err);
    return false;
  }
  return true;
}

Outcome Upload(VELT::APIRequest* request) {
  VELT::Backup::Job::Action action = VELT::Backup::Job::ACTION_NONE;
  if (!VELT::Backup::System::canRestore(action)) {
    return Outcome::Error(ConfigRestoreGateCode(action));
  }

  const std::string uploadPath = request->GetParam("cfx_file_tmp", "").asString();
  if (uploadPath.empty()) {
    RESTORE_LOG("upload file failed");
    return Outcome::Error(kErrGeneric);
  }

  // Only status 2 (a warning, such as data after the gzip member) asks for a
  // re-pack; intact, damaged or non-gzip files go to the library as they came.
  if (VLIBCExec("/bin/gunzip", "-t", uploadPath.c_str(), nullptr, nullptr) == 2 &&
      !Repack(uploadPath)) {
    return Outcome::Error(kErrGeneric);
  }

  // Removed again unless the upload succeeds.
  config_restore::OwnedSession session;
  std::string osName;
  const int created = ConfigRestore::taskCreate(uploadPath, session.id(), osName);
  if (created != 0) {
    RESTORE_LOG("ConfigRestore::taskCreate() failed, path=[%s]", uploadPath.c_str());
    const int code = ConfigRestoreMapError(created);
    Json::Value detail;
    if (code == 4474) {
      detail["os_name"] = osName;
    }
    // An id a refused opening left behind; a removal that throws ends the
    // request unanswered.
    session.Release();
    return Outcome::Error(code, detail);
  }

  std::string version;
  if (ConfigRestore::taskVersionGet(session.id(), version) != 0) {
    session.Release();
    return Outcome::Error(kErrGeneric);
  }

  Json::Value result;
  result["cfx_id"] = session.id();
  result["cfx_version"] = version;
  session.Keep();
  return Outcome::Success(result);
}

}  // namespace

void ConfigRestoreUpload_v1(VELT::APIRequest* request, VELT::APIResponse* response) {
  Upload(request).SendTo(response);
}
