// The export worker. It is a copy of the request process, so it must end with
// _exit: a normal exit would run the request's exit handlers and flush its
// buffered output a second time.
#include "config_backup/export_worker.h"

#include "config_backup/backup_log.h"
#include "config_backup/export_names.h"
#include "platform/veltbackup/config_backup.h"
#include "platform/veltbackup/temp_folder.h"

#include <json/value.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace {

using VELT::Backup::ScopedVolumeTempFolder;

// Runs the export; 0 on success, else the code to store as "err_code". `folder`
// outlives the call so the finished mark is set before the folder is removed.
// `stored` becomes true once the record holds a whole outcome of success.
int Export(QOR::Task& task, ScopedVolumeTempFolder& folder, bool& stored) {
  if (!folder.isValid()) {
    BACKUP_LOG_ERROR("temp folder create failed, %m");
    return kErrNoTempFolder;
  }
  const std::string path = VELT::Backup::Path::join(folder.getPath(), kExportFileName);
  if (!VELT::Backup::ConfigBackup::exportCfx(path)) {
    BACKUP_LOG_ERROR("VELTConfBkpExport() failed, path=[%s]", path.c_str());
    return kErrGeneric;
  }
  if (!task.setProperty(kPropCfxPath, Json::Value(path))) {
    BACKUP_LOG_ERROR("set prop failed");
    return kErrGeneric;
  }
  const std::string kept = folder.preserve();
  if (!task.setProperty(kPropCfxFolder, Json::Value(kept))) {
    BACKUP_LOG_ERROR("set prop failed");
    return kErrGeneric;
  }
  stored = true;
  return 0;
}

}  // namespace

void RunExportWorker(QOR::Task& task) noexcept {
  {
    // Outside the try block, so that on every path the record is finished
    // before the folder is removed.
    std::optional<ScopedVolumeTempFolder> folder;
    // True once the record holds an outcome, a success or a coded failure; a
    // later throw must not contradict it.
    bool stored = false;
    try {
      // The volume handle is a temporary: released as soon as the folder is made.
      folder.emplace(VELT::Backup::TempManager::maxVolume(true), kExportFolderName);
      const int error = Export(task, *folder, stored);
      if (error != 0) stored = task.setProperty(kPropErrCode, Json::Value(error));
      task.finish(false);
    } catch (...) {
      // Never unwind into the request's code. Record the failure if the task
      // manager still answers, so that status reports it rather than a dead worker.
      try {
        if (!stored) task.setProperty(kPropErrCode, Json::Value(kErrGeneric));
        task.finish(false);
      } catch (...) {
      }
    }
    folder.reset();
  }
  _exit(0);
}
