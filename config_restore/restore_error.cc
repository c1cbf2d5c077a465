#include "config_restore/restore_error.h"

#include "common/error_code.h"

const std::uint32_t gRestoreErrorMap[9] = {
    4454,         // -8 damaged backup file
    4436,         // -7 no room for the session
    kErrGeneric,  // -6
    kErrGeneric,  // -5
    4474,         // -4 another operating system
    4429,         // -3 newer format
    4437,         // -2 session
    kErrGeneric,  // -1
    kErrGeneric,  //  0
};

int ConfigRestoreMapError(int code) {
  // Unsigned on purpose: a code below -8 wraps far past the end.
  const std::uint32_t index = static_cast<std::uint32_t>(code) + 8u;
  if (index > 8u) {
    return kErrGeneric;
  }
  return static_cast<int>(gRestoreErrorMap[index]);
}
