// Restore sessions of the backup library (libveltbackup-si.so.6): a session is
// opened on one backup file and named by its id until it is removed.
#pragma once

#include "platform/taskmanager/task.h"
#include "platform/veltcore/veltcore.h"

#include <json/value.h>

#include <string>

namespace VELT {
namespace Backup {

class ConfigRestore {
 public:
  // Library restore error codes; 0 is success. The fixed type makes every int a
  // valid value, as a library may write codes this list does not name.
  enum ErrorCode : int {
    ERR_NONE = 0,
    ERR_UNKNOWN = -1,
    ERR_SESSION = -2,       // no such session, or one that cannot be restored now
    ERR_NEWER_FORMAT = -3,  // the file comes from a newer format or system version
    ERR_OTHER_OS = -4,      // the file comes from another operating system
    ERR_NOT_BACKUP = -5,    // the file is not a backup file
    ERR_IO = -6,            // the file could not be read or the session stored
    ERR_NO_SPACE = -7,      // no room for the session's copy of the file
    ERR_DAMAGED = -8,       // the file is a damaged backup file
  };

  // The "err_code" values a restore job stores in the session's task record
  // when it ends without restoring everything it was asked to.
  enum JobErrorCode : int {
    JOB_ERR_SESSION_GONE = 2,     // the session or its copy of the file is gone or unreadable
    JOB_ERR_CANNOT_START = 3,     // the job's parameters name nothing that can be restored
    JOB_ERR_SERVICES_FAILED = 4,  // some services were not applied ("failed_services")
  };

  // The task record of `id`, a new object the caller deletes, or null.
  static QOR::Task* taskGet(const char* id);

  // Opens a session on the backup file at `path`; 0 and its id, or an ErrorCode.
  static int taskCreate(const std::string& path, std::string& id);
  // As above; for ERR_OTHER_OS `osName` receives the file's operating system.
  static int taskCreate(const std::string& path, std::string& id, std::string& osName);
  // The session's backup file version; 0 or an ErrorCode.
  static int taskVersionGet(const std::string& id, std::string& version);
  // The session's content tree, shared folders included when asked; 0 or an ErrorCode.
  static int taskTreeGet(const std::string& id, bool showSharedFolder, Json::Value& tree);
  // The conflicts of the selection for the kinds asked. Negative with `error` set
  // on failure; 1 or 2 with `limit` when the user or group account limit would
  // be exceeded; else 0 with `listing` filled.
  static int taskUGConflictList(const char* id, PVLIBSZLIST services, int overwrite, bool user,
                                bool group, bool share, Json::Value& listing, int& limit,
                                ErrorCode& error);
  // Negative with `error` set on failure; 1 when the restore would leave `user`
  // without an administrator account; else 0.
  static int taskAccountCheck(const std::string& id, const std::string& user, PVLIBSZLIST services,
                              int overwrite, ErrorCode& error);
  // 0 when the session may be restored now; else an ErrorCode.
  static int taskSessionCheck(const std::string& id);
  // Removes the session and its task record; negative when there is none.
  static int taskRemove(const std::string& id);
  // The restore's status object (progress); negative on failure.
  static int taskStatusGet(const std::string& id, Json::Value& status);
};

}  // namespace Backup
}  // namespace VELT
