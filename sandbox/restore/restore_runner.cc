#include "sandbox/restore/restore_runner.h"

#include "platform/taskmanager/task.h"
#include "platform/veltbackup/job.h"
#include "sandbox/appliance/config_store.h"
#include "sandbox/restore/job_store.h"
#include "sandbox/restore/restore_plan.h"
#include "sandbox/restore/restore_planner.h"
#include "sandbox/restore/row_progress.h"
#include "sandbox/restore/session_index.h"
#include "sandbox/restore/session_store.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/state/planned_answer.h"
#include "sandbox/state/state.h"

#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sandbox {
namespace {

// Outcomes the status method tells apart ("err_code").
enum RunnerError {
  kSessionGone = 2,     // the session or its copy of the file is gone or unreadable
  kCannotStart = 3,     // the job's parameters name nothing that can be restored
  kServicesFailed = 4,  // some services could not be applied ("failed_services")
};

// Writes what the plan of one list service changes, and nothing else.
class PlanApplier : public PlanSink {
 public:
  // `rowWait` slows every row of the file (a planned slow service).
  PlanApplier(const std::string& service, RowProgress& progress, std::chrono::microseconds rowWait)
      : writer_(service), progress_(progress), row_wait_(rowWait) {}
  void Item(const std::string&, const PlanItem& plan) override {
    if (plan.row_changed) writer_.Row(*plan.backup, plan.local != nullptr);
    for (const std::string& other : plan.own.joins) writer_.Link(plan.Name(), other, true);
    for (const std::string& other : plan.own.leaves) writer_.Link(plan.Name(), other, false);
    if (!plan.backup) return;
    if (row_wait_.count() > 0) std::this_thread::sleep_for(row_wait_);
    progress_.Step();
  }

 private:
  PlannedWriter writer_;
  RowProgress& progress_;
  std::chrono::microseconds row_wait_;
};

// True when the session's stored plan of list service `id` alone was worked out
// at the generation the configuration has now and changes nothing: then
// planning it again would give the same empty plan. The caller holds the
// service's transaction, so the generation cannot move meanwhile.
bool StoredPlanIsEmpty(const Json::Value& summary, const std::string& id, bool overwrite) {
  const Json::Value& seen = summary["generations"][id];
  if (!seen.isIntegral() || seen.asLargestInt() != ConfigGeneration(id)) return false;
  const Json::Value& counts =
      summary["preview"][id]["plans"][overwrite ? "overwrite" : "keep"]["counts"];
  if (!counts.isObject()) return false;
  for (const char* changes : {"added", "replaced", "links_added", "links_removed"}) {
    if (!counts[changes].isIntegral() || counts[changes].asLargestInt() != 0) return false;
  }
  return true;
}

// Applies one service whole or not at all; false when it was not applied.
bool ApplyService(const Json::Value& params, const std::string& id, const SessionIndex& index,
                  const Json::Value& summary, bool overwrite, RowProgress& progress,
                  bool& networkChanged) {
  Json::Value args(Json::objectValue);
  args["cfx_id"] = params["cfx_id"];
  args["service"] = id;
  args["user"] = params.get("user", "");
  const std::optional<Planned> planned = Plan("restore.applyService", args);
  const std::optional<Answer> answer =
      planned ? std::optional<Answer>(planned->answer) : std::nullopt;
  if (planned && planned->replaces && !ResultOf(planned->answer, false).asBool()) {
    syslog(LOG_ERR, "%s:%d restore of service [%s] refused", "restore_runner", __LINE__,
           id.c_str());
    return false;
  }
  // "wait_ms" delays the service before its transaction (a slow restore that
  // readers can watch); "sleep_ms" holds the transaction open (one to kill);
  // "row_wait_us" slows each of its rows (progress that readers can watch move).
  const int waitMs = answer ? answer->get("wait_ms", 0).asInt() : 0;
  const int delayMs = answer ? answer->get("sleep_ms", 0).asInt() : 0;
  const int rowWaitUs = answer ? answer->get("row_wait_us", 0).asInt() : 0;
  // "hold_in_transaction" holds it there until the test that watches lets it go.
  const std::string holdIn = answer ? answer->get("hold_in_transaction", "").asString() : "";
  if (waitMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
  const ServiceInfo* info = FindService(id);
  bool changed = false;
  try {
    WithTransaction([&] {
      // The plan is worked out here, inside the service's transaction, against
      // the configuration as it stands now.
      if (info->is_list && StoredPlanIsEmpty(summary, id, overwrite)) {
        progress.Finish();
      } else if (info->is_list) {
        // Each service is planned alone against what the ones before it left:
        // a restored group's member list, applied after the users, then has
        // the last word on its pairs, as the plan of the pair says.
        // The file's items, the local rows and the local pairs are read side
        // by side, each on a thread of its own.
        IndexItemsAhead items(index.Path(), id, true);
        PlanApplier applier(id, progress, std::chrono::microseconds(rowWaitUs));
        PlanListHere(id, items, {PlanVariant{overwrite, nullptr, nullptr, &applier}});
      } else {
        const Json::Value doc = index.Document(id);
        // Only new network settings make the page reload from another address.
        if (SettingsChange(id, doc, ReadService(id))) {
          ApplyServiceInTransaction(id, doc, ApplyMode::kReplace);
          changed = id == "network";
        }
      }
      // A planned delay holds the transaction open, so a runner killed here
      // shows that the service is left untouched.
      if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      if (!holdIn.empty()) HoldUntilReleased(holdIn);
    });
  } catch (const std::exception& e) {
    syslog(LOG_ERR, "%s:%d restore of service [%s] failed: %s", "restore_runner", __LINE__,
           id.c_str(), e.what());
    return false;
  }
  if (changed) networkChanged = true;
  return true;
}

// Stores the outcome, the error code before the finished mark.
void Finish(QOR::Task& task, int errCode, const Json::Value& failed, bool redirect) {
  task.setProperty("is_redirect", redirect);
  if (errCode != 0) {
    if (errCode == kServicesFailed) task.setProperty("failed_services", failed);
    task.setProperty("detail_in_log", true);
    task.setProperty("err_code", errCode);
  }
  task.finish(false);
}

void Run(int jobId, const Json::Value& params, QOR::Task& task) {
  const std::string cfxId = task.getId();
  const bool overwrite = params.get("overwrite", false).isBool() && params["overwrite"].asBool();
  const Json::Value none(Json::arrayValue);

  RestoreSession session;
  if (!LoadSession(cfxId, session)) {
    syslog(LOG_ERR, "%s:%d session [%s] is gone", "restore_runner", __LINE__, cfxId.c_str());
    return Finish(task, kSessionGone, none, false);
  }
  std::vector<std::string> ids;
  std::string unknown;
  if (!params["services"].isString() ||
      !ResolveServiceText(params["services"].asString(), ids, unknown)) {
    syslog(LOG_ERR, "%s:%d job %d names unknown service [%s]", "restore_runner", __LINE__, jobId,
           unknown.c_str());
    return Finish(task, kCannotStart, none, false);
  }
  SessionIndex index;
  if (!ids.empty() && !OpenSessionData(session, index)) {
    syslog(LOG_ERR, "%s:%d session [%s] copy or index unreadable", "restore_runner", __LINE__,
           cfxId.c_str());
    return Finish(task, kSessionGone, none, false);
  }

  // List services go in catalogue order, so the outcome does not depend on
  // the order of the selection.
  ids = ApplyOrder(ids);
  task.setProperty("progress_total", static_cast<int>(ids.size()));
  task.setProperty("progress_done", 0);
  Json::Value failed(Json::arrayValue);
  bool redirect = false;
  RowProgress progress(cfxId);
  for (size_t i = 0; i < ids.size(); ++i) {
    task.setProperty("current_service", ids[i]);
    // A service the file does not hold has nothing to restore.
    if (index.Has(ids[i])) {
      progress.Start(index.Count(ids[i]));
      if (!ApplyService(params, ids[i], index, session.summary, overwrite, progress, redirect))
        failed.append(ids[i]);
      progress.Start(0);
    }
    task.setProperty("progress_done", static_cast<int>(i + 1));
  }
  task.setProperty("current_service", "");
  Finish(task, failed.empty() ? 0 : kServicesFailed, failed, redirect);
}

}  // namespace

void RunRestoreJob(int jobId, const Json::Value& params) {
  // The row goes however the runner ends here, so that it never outlives the
  // runner and names a pid the system may give to another process.
  struct LeaveQueue {
    int job_id;
    ~LeaveQueue() {
      try {
        DeleteJob(job_id);
      } catch (const std::exception& e) {
        syslog(LOG_ERR, "%s:%d restore job %d left in the queue: %s", "restore_runner", __LINE__,
               job_id, e.what());
      }
    }
  } const leave{jobId};
  const std::string cfxId = params.get("cfx_id", "").isString() ? params["cfx_id"].asString() : "";
  try {
    QOR::Task task(kRestoreTaskOwner, cfxId);
    task.setCreatePid(getpid());
    SetJobRunner(jobId, getpid(), VELT::Backup::Job::STATUS_RUNNING);
    try {
      Run(jobId, params, task);
    } catch (const std::exception& e) {
      syslog(LOG_ERR, "%s:%d restore job %d failed: %s", "restore_runner", __LINE__, jobId,
             e.what());
      task.setProperty("detail_in_log", true);
      task.setProperty("err_code", static_cast<int>(kCannotStart));
      task.finish(false);
    }
  } catch (const std::exception& e) {
    syslog(LOG_ERR, "%s:%d restore job %d lost: %s", "restore_runner", __LINE__, jobId, e.what());
  }
}

void RestoreRunnerMain(int jobId, const Json::Value& params) {
  setsid();
  RunRestoreJob(jobId, params);
  _exit(0);
}

}  // namespace sandbox
