#include "config_backup/backup_api.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/state/temp_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/module_call.h"
#include "tests/support/scoped_folder.h"

#include <boost/regex.hpp>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testsupport::Handle;
using testsupport::ParseJson;
using testsupport::Reply;

TEST(BackupStart, RefusalCodeFollowsTheJobInTheWay) {
  struct Case {
    unsigned int action;
    int code;
  };
  // clang-format off
  const Case cases[] = {
      {0x2,        4408}, {0x4,        4408}, {0x40,       4408},
      {0x10000000, 4407},
      {0x20000000, 4431}, {0x40000000, 4431},
      {0x0,        4409}, {0x8,        4409}, {0x1,        4409},
      {0x6,        4409}, {0x30000000, 4409}, {0x80000000, 4409},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    sandbox::TempStateDir state;
    Json::Value answer;
    answer["result"] = false;
    answer["out"]["action"] = c.action;
    sandbox::ScopedFault fault("System::canBackup", answer);
    testsupport::LogCapture log;
    const Reply reply = Handle(ConfigBackupStart_v1);
    EXPECT_EQ(reply.replies, 1);
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_TRUE(reply.detail.isNull());
    EXPECT_TRUE(log.lines().empty());
    // Refused before any record or worker exists.
    EXPECT_TRUE(sandbox::JournalOf("TaskUtil::getUniqueID").empty());
    EXPECT_TRUE(sandbox::JournalOf("VLIBCProcFork").empty());
  }
}

TEST(BackupStart, ForkFailureLogsTheLastErrorInHexAndReplies4401) {
  struct Case {
    int error;
    const char* hex;
  };
  const Case cases[] = {{0x2A, "0x002A"}, {0xBEEF, "0xBEEF"}, {0xABCDE, "0xABCDE"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    sandbox::TempStateDir state;
    Json::Value answer;
    answer["result"] = -1;
    answer["errno"] = c.error;
    sandbox::ScopedFault fault("VLIBCProcFork", answer);
    testsupport::LogCapture log;
    const Reply reply = Handle(ConfigBackupStart_v1);
    EXPECT_EQ(reply.replies, 1);
    EXPECT_EQ(reply.code, 4401);
    EXPECT_TRUE(reply.detail.isNull());
    const std::vector<testsupport::LogEntry> entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].unit, "config_backup");
    // The file and line are where the platform's fork recorded the error.
    const boost::regex line(std::string("for failed, \\[") + c.hex + " proc\\.cc:[1-9][0-9]*\\]");
    EXPECT_TRUE(boost::regex_match(entries[0].message, line)) << entries[0].message;
  }
}

// The platform calls process `pid` made, in order, leaving out the journal's
// reads of task records.
std::vector<std::string> CallsOf(int pid) {
  std::vector<std::string> calls;
  for (const sandbox::JournalEntry& entry : sandbox::ReadJournal()) {
    if (entry.pid == pid) calls.push_back(entry.call);
  }
  return calls;
}

TEST(BackupStart, CallOrderOfTheRequest) {
  sandbox::TempStateDir state;
  // The worker's folder goes into a folder of the test's own.
  testsupport::ScopedFolder volume;
  Json::Value onVolume;
  onVolume["out"]["path"] = volume.path();
  sandbox::ScopedFault folderHere("TempManager::maxVolume", onVolume, 0);
  const Reply reply = Handle(ConfigBackupStart_v1);
  ASSERT_TRUE(reply.success);
  // The creator id is stored before the reply: no client sees an id without it.
  const std::vector<std::string> want = {"System::canBackup",  "TaskUtil::getUniqueID",
                                         "Task::Task",         "VLIBCProcFork",
                                         "Task::setCreatePid", "APIResponse::SetSuccess"};
  EXPECT_EQ(CallsOf(getpid()), want);
  const std::vector<sandbox::JournalEntry> stored = sandbox::JournalOf("Task::setCreatePid");
  ASSERT_EQ(stored.size(), 1u);
  const pid_t worker = stored[0].args["pid"].asInt();
  EXPECT_EQ(stored[0].args["id"].asString(), reply.payload["task_id"].asString());
  EXPECT_EQ(waitpid(worker, nullptr, 0), worker);
}

TEST(BackupStart, CallOrderWhenTheForkFails) {
  sandbox::TempStateDir state;
  sandbox::ScopedFault noFork("VLIBCProcFork", ParseJson(R"({"result": -1, "errno": 11})"));
  const Reply reply = Handle(ConfigBackupStart_v1);
  EXPECT_EQ(reply.code, 4401);
  const std::vector<std::string> want = {"System::canBackup", "TaskUtil::getUniqueID", "Task::Task",
                                         "VLIBCProcFork", "APIResponse::SetError"};
  EXPECT_EQ(CallsOf(getpid()), want);
}

}  // namespace
