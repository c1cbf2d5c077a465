// The backup library's gates (libveltbackup-si.so.6).
#pragma once

#include "platform/veltbackup/job.h"

namespace VELT {
namespace Backup {

class System {
 public:
  // True when a backup may start now; else `action` holds the job in the way.
  static bool canBackup(Job::Action& action);
  // True when a restore may be prepared or started now; else `action` holds the job in the way.
  static bool canRestore(Job::Action& action);
};

}  // namespace Backup
}  // namespace VELT
