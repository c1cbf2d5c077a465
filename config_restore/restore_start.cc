#include "config_restore/restore_start.h"

#include "common/error_code.h"
#include "config_restore/outcome.h"
#include "config_restore/restore_error.h"
#include "config_restore/restore_gate.h"
#include "config_restore/restore_log.h"
#include "config_restore/service_list.h"
#include "platform/veltbackup/config_restore.h"
#include "platform/veltbackup/job.h"
#include "platform/veltbackup/system.h"

#include <unistd.h>

#include <string>

using config_restore::Outcome;
using config_restore::ServiceIdList;
using VELT::Backup::ConfigRestore;
using VELT::Backup::Job;
using VELT::Backup::JobController;

namespace {

constexpr int kMaxPolls = 10;

// The items of `list` in order, with one "," between neighbours.
std::string Join(PVLIBSZLIST list) {
  std::string joined;
  for (int i = 0; i < list->nItem; ++i) {
    if (i > 0) {
      joined += ",";
    }
    const char* item = VLIBCSzListGet(list, i);
    if (item != nullptr) {
      joined += item;
    }
  }
  return joined;
}

// Queues `job` with the services of `list`, waits for it to run and replies;
// the controller and the joined string are released after the reply.
void QueueAndReply(VELT::APIRequest* request, VELT::APIResponse* response, Job& job,
                   PVLIBSZLIST list, const std::string& cfxId) {
  const std::string services = Join(list);
  job.setParam("services", services);
  job.setParam("overwrite", request->GetParam("overwrite", false).asBool());
  job.setParam("user", request->GetLoginUserName());

  JobController controller;
  const int queued = controller.addJob(job);
  if (queued != JobController::RESULT_OK) {
    RESTORE_LOG("restore config qneuque failed, qerr = %d", queued);
    Outcome::Error(kErrGeneric).SendTo(response);
    return;
  }

  // The job stays queued however the wait ends; the client follows it through "status".
  const int jobId = job.getJobId();
  for (int poll = 0; poll < kMaxPolls; ++poll) {
    if (controller.getJob(jobId, job) != JobController::RESULT_OK) {
      break;
    }
    if (job.getStatus() == Job::STATUS_RUNNING) {
      break;
    }
    sleep(1);
  }

  Json::Value result;
  result["task_id"] = cfxId;
  Outcome::Success(result).SendTo(response);
}

// Replies first and releases afterwards, on every path: the controller, the
// joined string, the list, the selection, the job.
void Start(VELT::APIRequest* request, VELT::APIResponse* response) {
  const std::string cfxId = request->GetParam("cfx_id", "").asString();

  Job::Action action = Job::ACTION_NONE;
  if (!VELT::Backup::System::canRestore(action)) {
    Outcome::Error(ConfigRestoreGateCode(action)).SendTo(response);
    return;
  }
  const int checked = ConfigRestore::taskSessionCheck(cfxId);
  if (checked != 0) {
    Outcome::Error(ConfigRestoreMapError(checked)).SendTo(response);
    return;
  }

  Job job("configbackup", Job::ACTION_CONFIG_RESTORE);
  job.setParam("cfx_id", cfxId);
  const Json::Value selection = request->GetParam("category_or_service_ids", Json::Value());

  ServiceIdList list;
  if (!list) {
    const config_restore::LastError last = config_restore::ReadLastError();
    RESTORE_LOG("VLIBCSzListAlloc() failed. velterr=[0x%04X %s:%d]", last.code, last.file,
                last.line);
    Outcome::Error(kErrGeneric).SendTo(response);
    return;
  }
  if (ConfigRestoreFillServiceList(selection, list.address())) {
    QueueAndReply(request, response, job, list.get(), cfxId);
  } else {
    Outcome::Error(kErrGeneric).SendTo(response);
  }
  // A free that throws passes to the host after the reply.
  list.Release();
}

}  // namespace

void ConfigRestoreStart_v1(VELT::APIRequest* request, VELT::APIResponse* response) {
  Start(request, response);
}
