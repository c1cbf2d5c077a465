// The reply code of a handler whose gate (System::canBackup, canRestore)
// refused, by the action that stands in the way: one table for both APIs.
#pragma once

#include "platform/veltbackup/job.h"

enum class Gate { kBackup, kRestore };

struct GateRefusal {
  VELT::Backup::Job::Action action;
  int backup_code;
  int restore_code;
};

// clang-format off
inline constexpr GateRefusal kGateRefusals[] = {
    // action                                   backup  restore
    {VELT::Backup::Job::ACTION_CONFIG_RESTORE,  4408,   4409},
    {VELT::Backup::Job::ACTION_CONFIG_BACKUP,   4408,   4409},
    {VELT::Backup::Job::ACTION_DATA_RESTORE,    4408,   4409},
    {VELT::Backup::Job::ACTION_SYSTEM_UPDATE,   4407,   4407},
    {VELT::Backup::Job::ACTION_VOLUME_REPAIR,   4431,   4431},
    {VELT::Backup::Job::ACTION_VOLUME_EXPAND,   4431,   4431},
};
// clang-format on
// Any other action: a data backup, or one this table does not know.
inline constexpr int kOtherGateRefusal = 4409;

inline int GateRefusalCode(Gate gate, VELT::Backup::Job::Action action) {
  for (const GateRefusal& row : kGateRefusals) {
    if (row.action == action) return gate == Gate::kBackup ? row.backup_code : row.restore_code;
  }
  return kOtherGateRefusal;
}
