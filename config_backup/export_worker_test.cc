// The export worker, run for real: "start" forks it and the test waits for it.
#include "config_backup/export_worker.h"

#include "config_backup/backup_api.h"
#include "platform/taskmanager/task.h"
#include "platform/veltbackup/config_restore.h"
#include "platform/veltcore/veltcore.h"
#include "sandbox/cfx/backup_file.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/testing/backup_files.h"
#include "sandbox/testing/hold_point.h"
#include "sandbox/testing/process_end.h"
#include "sandbox/testing/temp_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/module_call.h"
#include "tests/support/scoped_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

namespace {

using testsupport::ExpectLogged;
using testsupport::Handle;
using testsupport::ParseJson;
using testsupport::Reply;

std::unique_ptr<QOR::Task> Record(const std::string& id) {
  return std::unique_ptr<QOR::Task>(VELT::Backup::ConfigRestore::taskGet(id.c_str()));
}

// Starts an export and returns its id; fails the test when start does not answer.
std::string StartExport() {
  const Reply reply = Handle(ConfigBackupStart_v1);
  EXPECT_TRUE(reply.success) << reply.code;
  EXPECT_EQ(reply.payload.getMemberNames(), std::vector<std::string>{"task_id"});
  return reply.payload["task_id"].asString();
}

// Waits for the worker of export `id` to end. The record object goes first:
// while a reader holds it, the worker's finished mark waits for that reader.
void WaitForWorker(const std::string& id) {
  pid_t pid = 0;
  {
    std::unique_ptr<QOR::Task> task = Record(id);
    ASSERT_TRUE(task);
    pid = task->getCreatePid();
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_TRUE(sandbox::WaitForEnd(pid, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Removes an export folder left by a successful export when the test ends.
struct RemoveExportFolder {
  std::string path;
  ~RemoveExportFolder() {
    std::error_code ignored;
    if (path.rfind("/tmp/config_export", 0) == 0) std::filesystem::remove_all(path, ignored);
  }
};

Reply Status(const std::string& id) {
  Json::Value params(Json::objectValue);
  params["task_id"] = id;
  return Handle(ConfigBackupStatus_v1, params);
}

TEST(ExportWorker, SuccessLeavesAFinishedRecordAndAValidBackupFile) {
  sandbox::TempStateDir state;
  testsupport::LogCapture log;
  const std::string id = StartExport();
  ASSERT_EQ(id.rfind("confbkp_bkp_", 0), 0u) << id;
  WaitForWorker(id);

  std::unique_ptr<QOR::Task> task = Record(id);
  ASSERT_TRUE(task);
  const std::string folder = task->getStringProperty("cfx_folder", "");
  const std::string path = task->getStringProperty("cfx_path", "");
  const RemoveExportFolder cleanup{folder};
  EXPECT_TRUE(task->isFinished());
  EXPECT_FALSE(task->hasProperty("err_code"));
  EXPECT_EQ(folder.rfind("/tmp/config_export", 0), 0u) << folder;
  EXPECT_EQ(path, folder + "/tempConfig.cfx");
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  sandbox::BackupManifest manifest;
  sandbox::BackupFileError error;
  EXPECT_TRUE(sandbox::ReadBackupFile(path, &manifest, nullptr, &error)) << error.message;
  EXPECT_FALSE(manifest.services.empty());
  ExpectLogged(log, "config_backup", {});

  // The worker's calls, in order; the folder is preserved, so nothing is removed.
  std::vector<std::string> calls;
  for (const sandbox::JournalEntry& entry : sandbox::ReadJournal()) {
    if (entry.pid != task->getCreatePid()) continue;
    calls.push_back(entry.call + (entry.call == "Task::setProperty"
                                      ? " " + entry.args["name"].asString()
                                      : std::string()));
  }
  const std::vector<std::string> want = {
      "TempManager::maxVolume",     "ScopedTempFolder::create",     "ConfigBackup::exportCfx",
      "Task::setProperty cfx_path", "Task::setProperty cfx_folder", "Task::finish"};
  EXPECT_EQ(calls, want);

  const Reply status = Status(id);
  EXPECT_TRUE(status.success);
  EXPECT_TRUE(status.payload["finish"].asBool());
}

TEST(ExportWorker, FailuresAreStoredAsErrorCodesBeforeTheFinishedMark) {
  struct Case {
    const char* what;
    const char* call;  // the failing platform call
    const char* answer;
    int code;
    const char* logged;  // %s: the export file path; null: nothing logged
    bool exported;       // exportCfx was called
    bool pathStored;     // "cfx_path" is left in the record
    bool folderKept;     // the export folder and its file stay on disk
  };
  // clang-format off
  const Case cases[] = {
      {"export fails",       "ConfigBackup::exportCfx",  R"({"result": false})",
       4401, "VELTConfBkpExport() failed, path=[%s]", true, false, false},
      {"no temp folder",     "ScopedTempFolder::create", R"({"result": false, "errno": 28})",
       4436, "temp folder create failed, No space left on device", false, false, false},
      {"no volume",          "TempManager::maxVolume",   R"({"out": null})",
       4436, "temp folder create failed, Invalid argument", false, false, false},
      {"cfx_path not stored", "Task::setProperty", R"({"match": {"name": "cfx_path"}, "result": false})",
       4401, "set prop failed", true, false, false},
      {"cfx_folder not stored", "Task::setProperty", R"({"match": {"name": "cfx_folder"}, "result": false})",
       4401, "set prop failed", true, true, true},
      // A library call that throws: the worker records the failure and still ends with _exit(0).
      {"export throws",      "ConfigBackup::exportCfx",  R"({"result": [1]})",
       4401, nullptr, true, false, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::TempStateDir state;
    sandbox::ScopedFault fault(c.call, ParseJson(c.answer));
    testsupport::LogCapture log;
    const std::string id = StartExport();
    WaitForWorker(id);

    std::unique_ptr<QOR::Task> task = Record(id);
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->isFinished());
    EXPECT_EQ(task->getIntProperty("err_code", 0), c.code);
    EXPECT_FALSE(task->hasProperty("cfx_folder"));
    EXPECT_EQ(task->hasProperty("cfx_path"), c.pathStored);

    const std::vector<sandbox::JournalEntry> exports =
        sandbox::JournalOf("ConfigBackup::exportCfx");
    std::string line = c.logged != nullptr ? c.logged : "";
    if (c.exported) {
      ASSERT_EQ(exports.size(), 1u);
      const std::string path = exports[0].args["path"].asString();
      const std::string folder = std::filesystem::path(path).parent_path();
      const RemoveExportFolder cleanup{folder};
      EXPECT_EQ(path.rfind("/tmp/config_export", 0), 0u) << path;
      EXPECT_EQ(std::filesystem::exists(path), c.folderKept);
      EXPECT_EQ(std::filesystem::exists(folder), c.folderKept);
      if (c.pathStored) {
        EXPECT_EQ(task->getStringProperty("cfx_path", ""), path);
      }
      if (line.find("%s") != std::string::npos) line.replace(line.find("%s"), 2, path);
    } else {
      EXPECT_TRUE(exports.empty());
    }
    ExpectLogged(log, "config_backup",
                 c.logged != nullptr ? std::vector<std::string>{line} : std::vector<std::string>{});

    // The error code is stored before the finished mark.
    const std::vector<sandbox::JournalEntry> writes = sandbox::JournalOf("Task::setProperty");
    const std::vector<sandbox::JournalEntry> finishes = sandbox::JournalOf("Task::finish");
    ASSERT_FALSE(writes.empty());
    ASSERT_EQ(finishes.size(), 1u);
    EXPECT_EQ(writes.back().args["name"].asString(), "err_code");
    EXPECT_LT(writes.back().seq, finishes[0].seq);
    // ... and the finished mark before the folder is removed.
    for (const sandbox::JournalEntry& removal : sandbox::JournalOf("removeAll")) {
      EXPECT_GT(removal.seq, finishes[0].seq);
    }

    const Reply status = Status(id);
    EXPECT_FALSE(status.success);
    EXPECT_EQ(status.code, c.code);
  }
}

TEST(ExportWorker, AThrowAfterTheOutcomeIsStoredNeverContradictsIt) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> faults;  // call, answer
    int code;                                                 // the "err_code" left; 0: none
    bool downloadable;  // "cfx_path" and "cfx_folder" are left
  };
  // clang-format off
  const Case cases[] = {
      {"finish throws after a success",
       {{"Task::finish", R"({"throw": "database is locked"})"}}, 0, true},
      {"finish throws after a coded failure",
       {{"ScopedTempFolder::create", R"({"result": false, "errno": 28})"},
        {"Task::finish", R"({"throw": "database is locked"})"}}, 4436, false},
      {"storing cfx_folder throws",
       {{"Task::setProperty", R"({"match": {"name": "cfx_folder"}, "throw": "disk I/O error"})"}},
       4401, false},
      {"exportCfx throws",
       {{"ConfigBackup::exportCfx", R"({"throw": "disk I/O error"})"}}, 4401, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::TempStateDir state;
    // Export folders go into a folder of the test's own.
    testsupport::ScopedFolder volume;
    Json::Value here;
    here["out"]["path"] = volume.path();
    sandbox::ScopedFault fault("TempManager::maxVolume", here, 0);
    for (const auto& [call, answer] : c.faults) sandbox::AddFault(call, ParseJson(answer));
    const std::string id = StartExport();
    WaitForWorker(id);

    std::unique_ptr<QOR::Task> task = Record(id);
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->isFinished()) << "the catch finishes the record";
    EXPECT_EQ(task->hasProperty("err_code"), c.code != 0);
    EXPECT_EQ(task->getIntProperty("err_code", 0), c.code);
    EXPECT_EQ(task->hasProperty("cfx_folder"), c.downloadable);
    const Reply status = Status(id);
    if (c.code == 0) {
      EXPECT_TRUE(status.success);
      EXPECT_TRUE(status.payload["finish"].asBool());
    } else {
      EXPECT_EQ(status.code, c.code);
    }
    if (c.downloadable) {
      EXPECT_TRUE(std::filesystem::exists(task->getStringProperty("cfx_path", "")));
    }
  }
}

// Where the exit handler below leaves a mark for each process that runs it.
char gExitMarks[4096];

void MarkExit() {
  if (gExitMarks[0] == '\0') return;
  const std::string mark = std::string(gExitMarks) + "/" + std::to_string(getpid());
  const int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

TEST(ExportWorker, EndsWithoutRunningTheRequestsExitHandlers) {
  sandbox::TempStateDir state;
  testsupport::ScopedFolder marks;
  snprintf(gExitMarks, sizeof gExitMarks, "%s", marks.path().c_str());
  ASSERT_EQ(atexit(MarkExit), 0);
  const std::string id = StartExport();
  WaitForWorker(id);
  std::unique_ptr<QOR::Task> task = Record(id);
  ASSERT_TRUE(task);
  const RemoveExportFolder cleanup{task->getStringProperty("cfx_folder", "")};
  EXPECT_TRUE(task->isFinished());
  EXPECT_FALSE(std::filesystem::exists(marks.path() + "/" + std::to_string(task->getCreatePid())))
      << "the worker ran an exit handler of the request process";
  gExitMarks[0] = '\0';
}

// True once process `pid` has called exportCfx.
bool Exporting(pid_t pid) {
  for (const sandbox::JournalEntry& entry : sandbox::JournalOf("ConfigBackup::exportCfx")) {
    if (entry.pid == pid) return true;
  }
  return false;
}

// Plans export folders into a folder of the test's own, so that whatever a
// worker leaves is found there and nothing is left in /tmp.
Json::Value OnVolume(const testsupport::ScopedFolder& volume) {
  Json::Value answer;
  answer["out"]["path"] = volume.path();
  return answer;
}

// The folders left in the volume's temporary folder.
std::vector<std::string> FoldersIn(const testsupport::ScopedFolder& volume) {
  std::vector<std::string> left;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(volume.path() + "/@tmp", ignored))
    left.push_back(entry.path().filename().string());
  return left;
}

TEST(ExportWorker, AWorkerKilledWhileExportingIsReportedDead) {
  sandbox::TempStateDir state;
  testsupport::ScopedFolder volume;
  sandbox::ScopedFault fault("TempManager::maxVolume", OnVolume(volume), 0);
  sandbox::HoldPoint exporting;
  Json::Value hold;
  hold["hold"] = exporting.path();
  sandbox::AddFault("ConfigBackup::exportCfx", hold);

  const std::string id = StartExport();
  const pid_t pid = Record(id)->getCreatePid();
  ASSERT_GT(pid, 0);
  exporting.WaitReached();
  ASSERT_EQ(kill(pid, SIGKILL), 0) << strerror(errno);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  std::unique_ptr<QOR::Task> task = Record(id);
  ASSERT_TRUE(task);
  EXPECT_FALSE(task->isFinished());
  EXPECT_TRUE(Exporting(pid));
  EXPECT_FALSE(task->hasProperty("err_code"));
  testsupport::LogCapture log;
  const Reply status = Status(id);
  EXPECT_FALSE(status.success);
  EXPECT_EQ(status.code, 4401);
  ExpectLogged(log, "config_backup", {"task [" + id + "] is not alive"});
  EXPECT_TRUE(Record(id)) << "status never removes the record";
}

// A state removed while its export runs (an appliance stopped and removed, a
// state reset) can be written by nobody: the worker takes its folder along,
// wherever it was when the state went.
TEST(ExportWorker, AStateRemovedUnderARunningExportLeavesNoFolder) {
  struct Point {
    const char* call;
    const char* match;  // the arguments the held call has
    const char* when;
  };
  const Point kPoints[] = {
      {"ConfigBackup::exportCfx", "{}", "before the file is written"},
      {"Task::setProperty", R"({"name": "cfx_folder"})", "once the folder is kept"},
      {"Task::finish", "{}", "once the outcome is stored"},
  };
  for (const Point& point : kPoints) {
    SCOPED_TRACE(point.when);
    testsupport::ScopedFolder volume;
    sandbox::HoldPoint held;
    auto state = std::make_unique<sandbox::TempStateDir>();
    sandbox::AddFault("TempManager::maxVolume", OnVolume(volume), 0);
    Json::Value hold;
    hold["hold"] = held.path();
    hold["match"] = ParseJson(point.match);
    sandbox::AddFault(point.call, hold);

    const std::string id = StartExport();
    const pid_t pid = Record(id)->getCreatePid();
    ASSERT_GT(pid, 0);
    held.WaitReached();
    EXPECT_EQ(FoldersIn(volume).size(), 1u);
    state.reset();
    held.Release();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(FoldersIn(volume), std::vector<std::string>{});
  }
}

}  // namespace
