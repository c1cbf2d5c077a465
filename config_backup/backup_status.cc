// Backup "status": reads the export record; never changes it.
#include "config_backup/backup_api.h"
#include "config_backup/backup_log.h"
#include "config_backup/export_names.h"
#include "platform/taskmanager/task.h"
#include "platform/veltbackup/config_restore.h"
#include "platform/veltcore/veltcore.h"
#include "platform/webapi/api.h"

#include <boost/shared_ptr.hpp>
#include <json/value.h>

#include <string>

void ConfigBackupStatus_v1(VELT::APIRequest* request, VELT::APIResponse* response) {
  const std::string id = request->GetParam("task_id", Json::Value()).asString();
  const boost::shared_ptr<QOR::Task> task(VELT::Backup::ConfigRestore::taskGet(id.c_str()));
  if (!task) {
    BACKUP_LOG_ERROR("get task id[%s] failed", id.c_str());
    response->SetError(kErrGeneric);
    return;
  }
  // Before the finished mark: a stored error wins whatever the mark says.
  if (task->hasProperty(kPropErrCode)) {
    response->SetError(task->getIntProperty(kPropErrCode, 0));
    return;
  }
  const bool finished = task->isFinished();
  Json::Value payload(Json::objectValue);
  payload["task_id"] = id;
  payload["finish"] = finished;
  if (!finished && VLIBCProcAlive(task->getCreatePid()) == 0) {
    BACKUP_LOG_ERROR("task [%s] is not alive", id.c_str());
    response->SetError(kErrGeneric);
    return;
  }
  response->SetSuccess(payload);
}
