#include "common/error_code.h"
#include "config_restore/outcome.h"
#include "config_restore/restore_api.h"
#include "config_restore/restore_log.h"
#include "platform/taskmanager/task.h"
#include "platform/veltbackup/config_restore.h"
#include "platform/veltcore/veltcore.h"

#include <memory>
#include <string>

using config_restore::Outcome;
using VELT::Backup::ConfigRestore;

namespace {

// The reply code of a finished restore that stored "err_code".
int FailureCode(int errCode) {
  switch (errCode) {
    case ConfigRestore::JOB_ERR_SESSION_GONE:
      return 4437;
    case ConfigRestore::JOB_ERR_CANNOT_START:
      return 4438;
    case ConfigRestore::JOB_ERR_SERVICES_FAILED:
      return 4439;
    default:
      return kErrGeneric;
  }
}

Outcome Status(VELT::APIRequest* request) {
  Json::Value status;
  Json::Value detail;
  const std::string taskId = request->GetParam("task_id", "").asString();
  int code = kErrGeneric;
  bool detailInLog = false;
  bool isRedirect = false;

  if (taskId.empty()) {
    code = 114;
  } else {
    std::unique_ptr<QOR::Task> task(ConfigRestore::taskGet(taskId.c_str()));
    if (!task) {
      RESTORE_LOG("get task id[%s] failed", taskId.c_str());
      code = kErrGeneric;
    } else {
      if (ConfigRestore::taskStatusGet(taskId, status) < 0) {
        RESTORE_LOG("get cfx restore task status failed");
      }
      const bool finished = task->isFinished();
      status["finish"] = finished;
      if (!finished) {
        // An unfinished restore is judged by its runner alone, whatever it stored.
        if (VLIBCProcAlive(task->getCreatePid()) != 0) {
          return Outcome::Success(status);
        }
        RESTORE_LOG("task [%s] is not alive", taskId.c_str());
        task.reset();
        code = kErrGeneric;
      } else if (!task->hasProperty("err_code")) {
        task.reset();
        ConfigRestore::taskRemove(taskId);
        return Outcome::Success(status);
      } else {
        code = FailureCode(task->getIntProperty("err_code", 0));
        if (code == 4439) {
          detail["failed_services"] = task->getProperty("failed_services");
        }
        detailInLog = task->getBoolProperty("detail_in_log", false);
        isRedirect = task->getBoolProperty("is_redirect", false);
        task.reset();
      }
    }
  }

  // Every final answer removes the record, so it is reported as final once.
  ConfigRestore::taskRemove(taskId);
  detail["detail_in_log"] = detailInLog;
  detail["is_redirect"] = isRedirect;
  return Outcome::Error(code, detail);
}

}  // namespace

void ConfigRestoreStatus_v1(VELT::APIRequest* request, VELT::APIResponse* response) {
  // The record object is gone before the reply, on every path.
  Status(request).SendTo(response);
}
