// The reply code of a handler whose gate (System::canBackup, canRestore)
// refused: one table shape for both APIs, one row per action that stands in
// the way, and a code for any other action.
#pragma once

#include "platform/veltbackup/job.h"

#include <cstddef>

struct GateRefusal {
  VELT::Backup::Job::Action action;
  int code;
};

template <std::size_t N>
int GateRefusalCode(const GateRefusal (&table)[N], int otherCode,
                    VELT::Backup::Job::Action action) {
  for (const GateRefusal& row : table) {
    if (row.action == action) return row.code;
  }
  return otherCode;
}
