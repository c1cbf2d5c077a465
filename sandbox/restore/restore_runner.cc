#include "sandbox/restore/restore_runner.h"

#include "platform/taskmanager/task.h"
#include "platform/veltbackup/config_restore.h"
#include "platform/veltbackup/job.h"
#include "sandbox/appliance/config_store.h"
#include "sandbox/restore/account_guard.h"
#include "sandbox/restore/job_store.h"
#include "sandbox/restore/restore_outcome.h"
#include "sandbox/restore/restore_plan.h"
#include "sandbox/restore/restore_planner.h"
#include "sandbox/restore/row_progress.h"
#include "sandbox/restore/session_index.h"
#include "sandbox/restore/session_store.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/state/log_line.h"
#include "sandbox/state/planned_answer.h"
#include "sandbox/state/state.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sandbox {
namespace {

using VELT::Backup::ConfigRestore;

// A service whose write failed; its transaction rolled back.
class ServiceWriteFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes what the plan of one list service changes, and nothing else, and
// counts what it wrote.
class PlanApplier : public PlanSink {
 public:
  // `rowWait` slows every row of the file (a planned slow service).
  // `throwAfter` rows of the file (none when negative), the write fails.
  PlanApplier(const std::string& service, RowProgress& progress, std::chrono::microseconds rowWait,
              int throwAfter, ServiceOutcome& outcome)
      : service_(service),
        writer_(service),
        progress_(progress),
        row_wait_(rowWait),
        throw_after_(throwAfter),
        outcome_(outcome) {}
  void Item(const std::string&, const PlanItem& plan) override {
    if (plan.backup && throw_after_ >= 0 && rows_++ >= throw_after_)
      throw std::runtime_error("planned write failure");
    if (plan.state == PlanState::kClash || !plan.row_changed || WriteRow(plan)) {
      for (const std::string& other : plan.own.joins)
        if (writer_.Link(plan.Name(), other, true)) outcome_.Link(true);
      for (const std::string& other : plan.own.leaves)
        if (writer_.Link(plan.Name(), other, false)) outcome_.Link(false);
      outcome_.Item(plan);
    }
    if (!plan.backup) return;
    if (row_wait_.count() > 0) std::this_thread::sleep_for(row_wait_);
    progress_.Step();
  }

 private:
  // False when the row was refused because an item written before it in this
  // restore took its identity (the plan sees the configuration as it stood).
  bool WriteRow(const PlanItem& plan) {
    try {
      writer_.Row(*plan.backup, plan.local != nullptr);
      return true;
    } catch (const std::runtime_error&) {
      // Asked on the writer's connection, which sees this restore's rows.
      const std::string holder = IdentityHolders(service_).Of(*plan.backup);
      if (holder.empty()) throw;
      outcome_.NotRestored(service_, *plan.backup, holder);
      return false;
    }
  }

  std::string service_;
  PlannedWriter writer_;
  RowProgress& progress_;
  std::chrono::microseconds row_wait_;
  int throw_after_;
  int rows_ = 0;
  ServiceOutcome& outcome_;
};

// The stored plan of list service `id` alone, when it was worked out at the
// generation the configuration has now and changes nothing: then planning it
// again would give the same empty plan. The caller holds the service's
// transaction, so the generation cannot move meanwhile.
const Json::Value* StoredEmptyPlan(const Json::Value& summary, const std::string& id,
                                   bool overwrite) {
  const Json::Value& seen = summary["generations"][id];
  if (!seen.isIntegral() || seen.asLargestInt() != ConfigGeneration(id)) return nullptr;
  const Json::Value& counts =
      summary["preview"][id]["plans"][overwrite ? "overwrite" : "keep"]["counts"];
  if (!counts.isObject()) return nullptr;
  // Items not restored for their identity are planned again for the
  // outcome's samples of them.
  for (const char* changes :
       {"added", "replaced", "links_added", "links_removed", "identity_clashes"}) {
    if (!counts[changes].isIntegral() || counts[changes].asLargestInt() != 0) return nullptr;
  }
  return &counts;
}

// The generation of every service, read inside a transaction.
std::map<std::string, long long> Generations() {
  std::map<std::string, long long> gens;
  for (const ServiceInfo& info : ServiceCatalogue()) gens[info.id] = ConfigGeneration(info.id);
  return gens;
}

// What one run knows while it goes from service to service.
struct RunState {
  const Json::Value& params;
  const SessionIndex& index;
  const Json::Value& summary;
  bool overwrite;
  std::string user;
  // The generations the session's last plan saw, moved on by this run's own writes.
  std::map<std::string, long long> expected;
  bool network_changed = false;
};

// Applies one service whole or not at all into `outcome`; the entry's state.
// Throws AccountRuleBroken when the service was rolled back for the rule.
std::string ApplyService(RunState& run, const std::string& id, RowProgress& progress,
                         std::unique_ptr<ServiceOutcome>& figures) {
  Json::Value args(Json::objectValue);
  args["cfx_id"] = run.params["cfx_id"];
  args["service"] = id;
  args["user"] = run.params.get("user", "");
  const std::optional<Planned> planned = Plan("restore.applyService", args);
  const std::optional<Answer> answer =
      planned ? std::optional<Answer>(planned->answer) : std::nullopt;
  if (planned && planned->replaces && !ResultOf(planned->answer, false).asBool()) {
    SANDBOX_LOG_ERROR("restore_runner", "restore of service [%s] refused", id.c_str());
    return "failed";
  }
  // "wait_ms" delays the service before its transaction (a slow restore that
  // readers can watch); "sleep_ms" holds the transaction open (one to kill);
  // "row_wait_us" slows each of its rows (progress that readers can watch move);
  // "throw_after_rows" makes the write fail after that many rows.
  const int waitMs = answer ? answer->get("wait_ms", 0).asInt() : 0;
  const int delayMs = answer ? answer->get("sleep_ms", 0).asInt() : 0;
  const int rowWaitUs = answer ? answer->get("row_wait_us", 0).asInt() : 0;
  // "hold_in_transaction" holds it there until the test that watches lets it go.
  const std::string holdIn = answer ? answer->get("hold_in_transaction", "").asString() : "";
  const int throwAfter = answer ? answer->get("throw_after_rows", -1).asInt() : -1;
  if (waitMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
  const ServiceInfo* info = FindService(id);
  std::map<std::string, long long> before, after;
  try {
    WithTransaction([&] {
      before = Generations();
      auto seen = run.expected.find(id);
      figures = std::make_unique<ServiceOutcome>(
          id, seen == run.expected.end() || seen->second != before[id]);
      const bool guarded = id == "user" || id == "group";
      const Administrators was = guarded ? AdministratorsNow(run.user) : Administrators{};
      // The plan is worked out here, inside the service's transaction, against
      // the configuration as it stands now.
      const Json::Value* stored =
          info->is_list ? StoredEmptyPlan(run.summary, id, run.overwrite) : nullptr;
      if (stored) {
        figures->AddKept((*stored)["kept"].asUInt64());
        progress.Finish();
      } else if (info->is_list) {
        // Each service is planned alone against what the ones before it left:
        // a restored group's member list, applied after the users, then has
        // the last word on its pairs, as the plan of the pair says. A file's
        // memberships are one relation, so the groups find those pairs as
        // the users left them and each pair is written, and counted, once.
        // The file's items, the local rows and the local pairs are read side
        // by side, each on a thread of its own.
        IndexItemsAhead items(run.index.Path(), id, true);
        PlanApplier applier(id, progress, std::chrono::microseconds(rowWaitUs), throwAfter,
                            *figures);
        PlanListHere(id, items, {PlanVariant{run.overwrite, nullptr, nullptr, &applier}});
      } else {
        const Json::Value doc = run.index.Document(id);
        const Json::Value local = ReadService(id);
        if (SettingsChange(id, doc, local)) {
          for (const Json::Value& s : PlanSettings(id, doc, local))
            if (s["changed"].asBool()) figures->Setting(s["name"].asString());
          ApplyServiceInTransaction(id, doc, ApplyMode::kReplace);
        }
      }
      if (guarded) KeepAccountRule(was, run.user);
      // A planned delay holds the transaction open, so a runner killed here
      // shows that the service is left untouched.
      if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      if (!holdIn.empty()) HoldUntilReleased(holdIn);
      after = Generations();
    });
  } catch (const AccountRuleBroken&) {
    throw;
  } catch (const std::exception& e) {
    throw ServiceWriteFailed(e.what());
  }
  for (const auto& [service, n] : after) {
    auto seen = run.expected.find(service);
    if (seen != run.expected.end()) seen->second += n - before[service];
  }
  // Only new network settings make the page reload from another address.
  if (id == "network" && figures->Wrote()) run.network_changed = true;
  return figures->Wrote() ? "restored" : "unchanged";
}

// Stores the outcome, the error code before the finished mark.
void Finish(QOR::Task& task, int errCode, const Json::Value& failed, bool redirect) {
  task.setProperty("is_redirect", redirect);
  if (errCode != 0) {
    if (errCode == ConfigRestore::JOB_ERR_SERVICES_FAILED)
      task.setProperty("failed_services", failed);
    task.setProperty("detail_in_log", true);
    task.setProperty("err_code", errCode);
  }
  task.finish(false);
}

std::map<std::string, long long> SeenGenerations(const Json::Value& summary) {
  std::map<std::string, long long> seen;
  const Json::Value& gens = summary["generations"];
  for (const ServiceInfo& info : ServiceCatalogue()) {
    if (gens[info.id].isIntegral()) seen[info.id] = gens[info.id].asLargestInt();
  }
  return seen;
}

void Run(int jobId, const Json::Value& params, QOR::Task& task) {
  const std::string cfxId = task.getId();
  const bool overwrite = params.get("overwrite", false).isBool() && params["overwrite"].asBool();
  const Json::Value none(Json::arrayValue);

  RestoreSession session;
  if (!LoadSession(cfxId, session)) {
    SANDBOX_LOG_ERROR("restore_runner", "session [%s] is gone", cfxId.c_str());
    return Finish(task, ConfigRestore::JOB_ERR_SESSION_GONE, none, false);
  }
  std::vector<std::string> ids;
  std::string unknown;
  if (!params["services"].isString() ||
      !ResolveServiceText(params["services"].asString(), ids, unknown)) {
    SANDBOX_LOG_ERROR("restore_runner", "job %d names unknown service [%s]", jobId,
                      unknown.c_str());
    return Finish(task, ConfigRestore::JOB_ERR_CANNOT_START, none, false);
  }
  SessionIndex index;
  if (!ids.empty() && !OpenSessionData(session, index)) {
    SANDBOX_LOG_ERROR("restore_runner", "session [%s] copy or index unreadable", cfxId.c_str());
    return Finish(task, ConfigRestore::JOB_ERR_SESSION_GONE, none, false);
  }

  // List services go in catalogue order, so the outcome does not depend on
  // the order of the selection.
  ids = ApplyOrder(ids);
  RunState run{params,
               index,
               session.summary,
               overwrite,
               params.get("user", "").isString() ? params["user"].asString() : "",
               SeenGenerations(session.summary)};
  task.setProperty("progress_total", static_cast<int>(ids.size()));
  task.setProperty("progress_done", 0);
  Json::Value failed(Json::arrayValue);
  Json::Value outcome(Json::objectValue);
  outcome["services"] = Json::Value(Json::arrayValue);
  outcome["replanned_services"] = Json::Value(Json::arrayValue);
  RowProgress progress(cfxId);
  bool stopped = false;
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    task.setProperty("current_service", id);
    Json::Value entry;
    if (stopped) {
      entry = ServiceOutcome::Entry(id, "not_reached", false);
    } else if (!index.Has(id)) {
      // A service the file does not hold has nothing to restore.
      entry = ServiceOutcome::Entry(id, "absent", false);
    } else {
      progress.Start(index.Count(id));
      std::unique_ptr<ServiceOutcome> figures;
      try {
        const std::string state = ApplyService(run, id, progress, figures);
        entry = figures ? figures->Json(state)
                        : ServiceOutcome::Entry(id, state, false, state == "failed" ? "error" : "");
      } catch (const AccountRuleBroken& e) {
        SANDBOX_LOG_ERROR("restore_runner", "restore of service [%s] rolled back: %s", id.c_str(),
                          e.what());
        entry = figures->Json("failed", AccountBreakName(e.Why()));
        stopped = true;
      } catch (const ServiceWriteFailed& e) {
        SANDBOX_LOG_ERROR("restore_runner", "restore of service [%s] failed: %s", id.c_str(),
                          e.what());
        entry = figures ? figures->Json("failed", "error")
                        : ServiceOutcome::Entry(id, "failed", false, "error");
      }
      progress.Start(0);
    }
    if (entry["state"] == "failed") failed.append(id);
    if (entry["replanned"].asBool()) outcome["replanned_services"].append(id);
    outcome["services"].append(entry);
    task.setProperty("outcome", outcome);
    task.setProperty("progress_done", static_cast<int>(i + 1));
  }
  task.setProperty("current_service", "");
  // The module passes a failed restore's figures on no further than its
  // record, which its final answer removes: the session keeps them for the
  // content tree.
  StoreSessionOutcome(cfxId, outcome);
  Finish(task, failed.empty() ? 0 : ConfigRestore::JOB_ERR_SERVICES_FAILED, failed,
         run.network_changed);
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
        SANDBOX_LOG_ERROR("restore_runner", "restore job %d left in the queue: %s", job_id,
                          e.what());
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
      SANDBOX_LOG_ERROR("restore_runner", "restore job %d failed: %s", jobId, e.what());
      task.setProperty("detail_in_log", true);
      task.setProperty("err_code", static_cast<int>(ConfigRestore::JOB_ERR_CANNOT_START));
      task.finish(false);
    }
  } catch (const std::exception& e) {
    SANDBOX_LOG_ERROR("restore_runner", "restore job %d lost: %s", jobId, e.what());
  }
}

void RestoreRunnerMain(int jobId, const Json::Value& params) {
  RunRestoreJob(jobId, params);
  _exit(0);
}

}  // namespace sandbox
