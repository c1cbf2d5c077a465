#include "config_restore/restore_gate.h"

#include "common/gate_refusal.h"

int ConfigRestoreGateCode(VELT::Backup::Job::Action action) {
  return GateRefusalCode(Gate::kRestore, action);
}
