// Error lines of the restore unit, written under its unit name, and the core
// library's last error as those lines print it.
#pragma once

#include "common/log.h"
#include "platform/veltcore/veltcore.h"

#define RESTORE_LOG(fmt, ...) VELT_LOG_ERROR("config_restore", fmt, ##__VA_ARGS__)

namespace config_restore {

// The core library's last error: code, source file (never null) and line. The
// code is unsigned, as the lines print it in hexadecimal.
struct LastError {
  unsigned int code;
  const char* file;
  int line;
};

// Reads the last error in the library's order: code, then file, then line.
inline LastError ReadLastError() {
  LastError error;
  error.code = static_cast<unsigned int>(VLIBCErrGet());
  const char* file = VLIBCErrorGetFile();
  error.file = file != nullptr ? file : "";
  error.line = VLIBCErrorGetLine();
  return error;
}

}  // namespace config_restore
