// The backup library's gates: no backup or restore while a restore job runs, or
// while the appliance's block_action setting stands in the way.
#include "platform/veltbackup/system.h"

#include "sandbox/appliance/appliance_settings.h"
#include "sandbox/restore/job_store.h"
#include "sandbox/state/planned_answer.h"

namespace VELT {
namespace Backup {
namespace {

bool Gate(const char* call, Job::Action& action) {
  if (auto answer = sandbox::PlannedResult(call)) {
    const Json::Value& planned = (*answer)["out"]["action"];
    if (planned.isIntegral()) action = static_cast<Job::Action>(planned.asUInt());
    return sandbox::ResultOf(*answer, false, true).asBool();
  }
  if (sandbox::RestoreJobRunning()) {
    action = Job::ACTION_CONFIG_RESTORE;
    return false;
  }
  std::uint32_t blocked = sandbox::ReadApplianceSettings().block_action;
  if (blocked != 0) {
    action = static_cast<Job::Action>(blocked);
    return false;
  }
  return true;
}

}  // namespace

bool System::canBackup(Job::Action& action) { return Gate("System::canBackup", action); }

bool System::canRestore(Job::Action& action) { return Gate("System::canRestore", action); }

}  // namespace Backup
}  // namespace VELT
