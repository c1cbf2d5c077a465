#include "config_restore/restore_gate.h"

#include <cstdint>

int ConfigRestoreGateCode(VELT::Backup::Job::Action action) {
  switch (static_cast<std::uint32_t>(action)) {
    case 0x10000000u:
      return 4407;
    case 0x20000000u:
    case 0x40000000u:
      return 4431;
    default:
      return 4409;
  }
}
