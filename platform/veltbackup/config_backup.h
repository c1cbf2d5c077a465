// The configuration export of the backup library (libveltbackup-si.so.6).
#pragma once

#include "platform/veltcore/veltcore.h"

#include <list>
#include <string>

namespace VELT {
namespace Backup {

class ConfigBackup {
 public:
  // One service that can be backed up.
  struct ConfigServiceInfo {
    std::string id;
    std::string text;
  };

  // Fills `services` with every service that can be backed up; false on failure.
  static bool getBackupServiceList(std::list<ConfigServiceInfo>& services);
  // Appends the id of every service that can be backed up; zero on failure.
  static int getBackupServiceList(PVLIBSZLIST* list);
  // Writes the complete backup file of the system configuration at `path`, or
  // nothing there; true when written.
  static bool exportCfx(const std::string& path);
  // The file name to offer for a backup made now; empty on failure.
  static std::string getCfxDefaultFileName();
};

}  // namespace Backup
}  // namespace VELT
