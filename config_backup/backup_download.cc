// Backup "download": sends a finished export's file once, then deletes the
// folder and the record. Nothing the record says is trusted before it is verified:
// only a canonical export folder is read from or deleted.
#include "config_backup/backup_api.h"
#include "config_backup/backup_log.h"
#include "config_backup/export_names.h"
#include "config_backup/verify_folder.h"
#include "platform/confbkp/log.h"
#include "platform/taskmanager/task.h"
#include "platform/veltbackup/config_backup.h"
#include "platform/veltbackup/config_restore.h"
#include "platform/veltbackup/temp_folder.h"
#include "platform/webapi/api.h"

#include <boost/shared_ptr.hpp>
#include <json/value.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

namespace {

constexpr int kDownloadLogLevel = 5;
constexpr int kDownloadLogType = 1;
constexpr unsigned int kDownloadLogEvent = 0x12100041;

}  // namespace

void ConfigBackupDownload_v1(VELT::APIRequest* request, VELT::APIResponse* response) {
  const std::string id = request->GetParam("task_id", Json::Value()).asString();
  const boost::shared_ptr<QOR::Task> task(VELT::Backup::ConfigRestore::taskGet(id.c_str()));
  if (!task) {
    response->SetError(kErrGeneric);
    BACKUP_LOG_ERROR("get export task [%s] failed", id.c_str());
    return;
  }

  const std::string storedFolder = task->getStringProperty(kPropCfxFolder, "");
  const std::optional<std::string> folder = ConfigBackupVerifyFolder(storedFolder);
  if (!folder) {
    response->SetError(kErrGeneric);
    BACKUP_LOG_ERROR("fail to verify the folder: %s", storedFolder.c_str());
    return;
  }
  const std::string path = task->getStringProperty(kPropCfxPath, "");
  if (path != *folder + "/" + kExportFileName) {
    response->SetError(kErrGeneric);
    BACKUP_LOG_ERROR("fail to verify the file: %s", path.c_str());
    return;
  }
  if (access(path.c_str(), F_OK) != 0) {
    BACKUP_LOG_ERROR("missing cfx file");
    response->SetError(kErrGeneric);
    task->remove();
    return;
  }
  const std::string fileName = VELT::Backup::ConfigBackup::getCfxDefaultFileName();
  if (fileName.empty()) {
    response->SetError(kErrGeneric);
    VELT::Backup::removeAll(*folder);
    task->remove();
    return;
  }

  response->SetEnableOutput(false);
  // The name comes from the backup library and goes out unchanged.
  const std::string disposition = "attachment; filename=\"" + fileName + "\"";
  {
    VELT::APIDownload download;
    download.SetHeader("content-disposition", disposition);
    download.SetXSendFileDisabled();
    download.Output(path);
    // Closing the response stream lets the web server finish the reply while
    // the clean-up below runs.
    fclose(stdout);
    ConfbkpLogSet(kDownloadLogLevel, kDownloadLogType, kDownloadLogEvent, "", "", "", "");
  }
  VELT::Backup::removeAll(*folder);
  task->remove();
}
