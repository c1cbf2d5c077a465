// The backup library's job queue: a queued restore job gets its own runner
// process at once, so the request that queued it can answer immediately.
#include "platform/veltbackup/job.h"

#include "platform/taskmanager/task.h"
#include "platform/veltcore/veltcore.h"
#include "sandbox/restore/job_store.h"
#include "sandbox/restore/restore_runner.h"
#include "sandbox/restore/session_store.h"
#include "sandbox/state/fd.h"
#include "sandbox/state/log_line.h"
#include "sandbox/state/planned_answer.h"
#include "sandbox/state/state.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

namespace VELT {
namespace Backup {

namespace {
const char kRestoreJobName[] = "configbackup";
}  // namespace

struct Job::Impl {
  std::string name;
  Action action;
  Json::Value params{Json::objectValue};
  int id = -1;
  int status = STATUS_NONE;
};

Job::Job(const std::string& name, Action action) : impl_(new Impl) {
  impl_->name = name;
  impl_->action = action;
}

Job::~Job() { delete impl_; }

bool Job::setParam(const std::string& key, const Json::Value& value) {
  Json::Value args(Json::objectValue);
  args["key"] = key;
  args["value"] = value;
  if (auto answer = sandbox::PlannedResult("Job::setParam", args))
    return sandbox::ResultOf(*answer, false, true).asBool();
  impl_->params[key] = value;
  return true;
}

int Job::getJobId() const { return impl_->id; }

int Job::getStatus() const { return impl_->status; }

JobController::JobController() {}

JobController::~JobController() {}

namespace {

// Queues the restore job, claiming its session, and forks its runner.
int QueueRestore(const Json::Value& params, int& jobId, int& runner) {
  const Json::Value& cfxId = params["cfx_id"];
  if (!cfxId.isString()) return JobController::RESULT_FAILED;
  QOR::Task task(sandbox::kRestoreTaskOwner, cfxId.asString());

  // Queuing, claiming the session and naming a live process in its record go
  // together: the record never shows a queued restore without a process.
  // One restore at a time: the gate and the queuing are separate calls, so the
  // queue checks again where it cannot race.
  bool busy = false;
  bool claimed = false;
  sandbox::WithTransaction([&] {
    busy = sandbox::RestoreJobRunning();
    if (busy) return;
    jobId = sandbox::InsertJob(kRestoreJobName, Job::ACTION_CONFIG_RESTORE, params, getpid());
    claimed = sandbox::ClaimSession(cfxId.asString(), jobId);
    if (claimed)
      task.setCreatePid(getpid());
    else
      sandbox::DeleteJob(jobId);
  });
  if (!claimed) {
    SANDBOX_LOG_ERROR("restore_queue", "session [%s] cannot be restored now%s", cfxId.asCString(),
                      busy ? ": another restore runs" : "");
    return JobController::RESULT_FAILED;
  }

  // The runner first leaves the request's session, so that nothing sent to
  // the request's process group once this call has returned reaches it (it
  // says so on the line it shares with this process). It starts its
  // work only once its pid is in the queue row and the record: it takes
  // write transactions that may last a whole service, and the recording here
  // would wait behind them (a runner held in one would never be named). A
  // byte back says the recording is done; so does the end of this process.
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) ends[0] = ends[1] = -1;
  sandbox::Fd ours(ends[0]), theirs(ends[1]);
  runner = VLIBCProcFork();
  if (runner == 0) {
    ours.CloseNow();
    setsid();
    char byte = 1;
    if (theirs.Get() >= 0) {
      while (send(theirs.Get(), &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
      }
      while (recv(theirs.Get(), &byte, 1, 0) < 0 && errno == EINTR) {
      }
    }
    theirs.CloseNow();
    sandbox::RestoreRunnerMain(jobId, params);
  }
  // Only the runner's end may keep its line open: its end reads as an end.
  theirs.CloseNow();
  if (runner < 0) {
    SANDBOX_LOG_ERROR("restore_queue", "no runner for job %d", jobId);
    sandbox::DeleteJob(jobId);
    sandbox::ReleaseSession(cfxId.asString());
    task.setCreatePid(0);
    return JobController::RESULT_FAILED;
  }
  char byte;
  while (ours.Get() >= 0 && recv(ours.Get(), &byte, 1, 0) < 0 && errno == EINTR) {
  }
  sandbox::SetJobRunner(jobId, runner, Job::STATUS_RUNNING);
  task.setCreatePid(runner);
  if (ours.Get() >= 0) {
    while (send(ours.Get(), &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
  }
  return JobController::RESULT_OK;
}

}  // namespace

int JobController::addJob(Job& job) {
  Json::Value args(Json::objectValue);
  args["name"] = job.impl_->name;
  args["action"] = static_cast<Json::UInt>(job.impl_->action);
  args["params"] = job.impl_->params;
  if (auto answer = sandbox::PlannedResult("JobController::addJob", args)) {
    const Json::Value id = sandbox::PlannedOut(*answer, "id");
    const Json::Value status = sandbox::PlannedOut(*answer, "status");
    if (id.isInt()) job.impl_->id = id.asInt();
    if (status.isInt()) job.impl_->status = status.asInt();
    return sandbox::ResultOf(*answer, JobController::RESULT_FAILED, JobController::RESULT_OK)
        .asInt();
  }
  if (job.impl_->name != kRestoreJobName || job.impl_->action != Job::ACTION_CONFIG_RESTORE)
    return RESULT_FAILED;
  try {
    int jobId = -1;
    int runner = 0;
    const int rc = QueueRestore(job.impl_->params, jobId, runner);
    if (rc != RESULT_OK) return rc;
    job.impl_->id = jobId;
    job.impl_->status = Job::STATUS_RUNNING;
    return RESULT_OK;
  } catch (const std::exception& e) {
    SANDBOX_LOG_ERROR("restore_queue", "addJob failed: %s", e.what());
    return RESULT_FAILED;
  }
}

int JobController::getJob(int id, Job& job) {
  Json::Value args(Json::objectValue);
  args["id"] = id;
  if (auto answer = sandbox::PlannedResult("JobController::getJob", args)) {
    const Json::Value status = sandbox::PlannedOut(*answer, "status");
    if (status.isInt()) job.impl_->status = status.asInt();
    return sandbox::ResultOf(*answer, JobController::RESULT_FAILED, JobController::RESULT_OK)
        .asInt();
  }
  try {
    sandbox::JobRow row;
    if (!sandbox::LoadJob(id, row)) return RESULT_NOT_FOUND;
    // A job whose runner was killed has ended without an outcome.
    if (!sandbox::JobAlive(row)) {
      sandbox::DeleteJob(id);
      return RESULT_NOT_FOUND;
    }
    job.impl_->name = row.name;
    job.impl_->action = static_cast<Job::Action>(row.action);
    job.impl_->params = row.params;
    job.impl_->id = row.id;
    job.impl_->status = row.status;
    return RESULT_OK;
  } catch (const std::exception& e) {
    SANDBOX_LOG_ERROR("restore_queue", "getJob failed: %s", e.what());
    return RESULT_FAILED;
  }
}

}  // namespace Backup
}  // namespace VELT
