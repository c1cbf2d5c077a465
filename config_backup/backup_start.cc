// Backup "start": gate, export record, fork of the export worker.
#include "config_backup/backup_api.h"
#include "config_backup/backup_log.h"
#include "config_backup/export_names.h"
#include "config_backup/export_worker.h"
#include "platform/taskmanager/task.h"
#include "platform/veltbackup/system.h"
#include "platform/veltcore/veltcore.h"
#include "platform/webapi/api.h"

#include <json/value.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace {

struct ActionCode {
  std::uint32_t action;
  int code;
};

// The reply for each job that can stand in the way of a backup.
// clang-format off
constexpr ActionCode kBlockingActions[] = {
    {0x2,        4408},
    {0x4,        4408},
    {0x40,       4408},
    {0x10000000, 4407},
    {0x20000000, 4431},
    {0x40000000, 4431},
};
// clang-format on
constexpr int kOtherBlockingAction = 4409;

int RefusalCode(VELT::Backup::Job::Action action) {
  for (const ActionCode& entry : kBlockingActions) {
    if (entry.action == static_cast<std::uint32_t>(action)) return entry.code;
  }
  return kOtherBlockingAction;
}

}  // namespace

void ConfigBackupStart_v1(VELT::APIRequest*, VELT::APIResponse* response) {
  VELT::Backup::Job::Action action = VELT::Backup::Job::ACTION_NONE;
  if (!VELT::Backup::System::canBackup(action)) {
    response->SetError(RefusalCode(action));
    return;
  }
  const std::string id = QOR::TaskUtil::getUniqueID(kExportOwner, kExportIdPrefix);
  // Made before the fork, so the worker holds its own copy.
  QOR::Task task(kExportOwner, id);
  const pid_t pid = VLIBCProcFork();
  if (pid < 0) {
    // One by one: the order of evaluating call arguments is unspecified.
    const unsigned int error = static_cast<unsigned int>(VLIBCErrGet());
    const char* file = VLIBCErrorGetFile();
    const int line = VLIBCErrorGetLine();
    BACKUP_LOG_ERROR("for failed, [0x%04X %s:%d]", error, file != nullptr ? file : "", line);
    response->SetError(kErrGeneric);
    return;
  }
  if (pid == 0) RunExportWorker(task);

  // Stored before the reply, so no client sees the id of a record without its worker.
  task.setCreatePid(pid);
  Json::Value payload(Json::objectValue);
  payload["task_id"] = id;
  response->SetSuccess(payload);
}
