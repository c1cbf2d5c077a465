#include "config_restore/restore_gate.h"

#include "common/gate_refusal.h"

namespace {

using VELT::Backup::Job;

// The reply for each job that can stand in the way of a restore.
// clang-format off
constexpr GateRefusal kBlockingActions[] = {
    {Job::ACTION_SYSTEM_UPDATE,  4407},
    {Job::ACTION_VOLUME_REPAIR,  4431},
    {Job::ACTION_VOLUME_EXPAND,  4431},
};
// clang-format on
constexpr int kOtherBlockingAction = 4409;

}  // namespace

int ConfigRestoreGateCode(Job::Action action) {
  return GateRefusalCode(kBlockingActions, kOtherBlockingAction, action);
}
