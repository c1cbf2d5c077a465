#include "config_backup/backup_api.h"
#include "platform/taskmanager/task.h"
#include "platform/veltbackup/config_restore.h"
#include "sandbox/state/temp_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/module_call.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

namespace {

using testsupport::ExpectLogged;
using testsupport::Handle;
using testsupport::Reply;

// A process id that no process has any more.
pid_t DeadPid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

Reply Status(const std::string& id) {
  Json::Value params(Json::objectValue);
  params["task_id"] = id;
  return Handle(ConfigBackupStatus_v1, params);
}

TEST(BackupStatus, AnswersFromTheExportRecord) {
  enum Creator { kSelf, kDead, kNone };
  struct Case {
    const char* what;
    bool create;
    Creator creator;
    bool finished;
    int errCode;  // 0: no "err_code"
    int code;     // 0: success
    bool finish;
    const char* logged;  // the expected message, with %s for the id; null: nothing
  };
  // clang-format off
  const Case cases[] = {
      {"absent",                      false, kSelf, false, 0,    4401, false, "get task id[%s] failed"},
      {"error before the mark",       true,  kSelf, false, 4436, 4436, false, nullptr},
      {"error beats the mark",        true,  kDead, true,  4401, 4401, false, nullptr},
      {"error of a dead worker",      true,  kDead, false, 4436, 4436, false, nullptr},
      {"finished",                    true,  kDead, true,  0,    0,    true,  nullptr},
      {"running",                     true,  kSelf, false, 0,    0,    false, nullptr},
      {"dead creator",                true,  kDead, false, 0,    4401, false, "task [%s] is not alive"},
      {"creator never stored",        true,  kNone, false, 0,    4401, false, "task [%s] is not alive"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::TempStateDir state;
    const std::string id = QOR::TaskUtil::getUniqueID("@administrators", "confbkp_bkp_");
    if (c.create) {
      QOR::Task task("@administrators", id);
      if (c.creator != kNone) task.setCreatePid(c.creator == kSelf ? getpid() : DeadPid());
      task.setProperty("cfx_folder", Json::Value("/tmp/somewhere"));
      if (c.errCode != 0) task.setProperty("err_code", Json::Value(c.errCode));
      if (c.finished) task.finish(false);
    }
    for (int poll = 0; poll < 2; ++poll) {  // every answer may be repeated
      testsupport::LogCapture log;
      const Reply reply = Status(id);
      EXPECT_EQ(reply.replies, 1);
      if (c.code == 0) {
        EXPECT_TRUE(reply.success);
        Json::Value want(Json::objectValue);
        want["task_id"] = id;
        want["finish"] = c.finish;
        EXPECT_EQ(reply.payload, want) << reply.payload.toStyledString();
      } else {
        EXPECT_FALSE(reply.success);
        EXPECT_EQ(reply.code, c.code);
        EXPECT_TRUE(reply.detail.isNull());
      }
      std::vector<std::string> lines;
      if (c.logged != nullptr) {
        std::string line = c.logged;
        line.replace(line.find("%s"), 2, id);
        lines.push_back(line);
      }
      ExpectLogged(log, "config_backup", lines);
    }
    // Status only reads: the record is still there, unchanged.
    std::unique_ptr<QOR::Task> after(VELT::Backup::ConfigRestore::taskGet(id.c_str()));
    EXPECT_EQ(after != nullptr, c.create);
    if (after) {
      EXPECT_EQ(after->isFinished(), c.finished);
      EXPECT_EQ(after->getStringProperty("cfx_folder", ""), "/tmp/somewhere");
    }
  }
}

TEST(BackupStatus, StoredErrorThatIsNotAnIntegerAnswersZero) {
  for (const Json::Value& stored : {Json::Value("4436"), Json::Value(4436.5), Json::Value(true)}) {
    SCOPED_TRACE(stored.toStyledString());
    sandbox::TempStateDir state;
    const std::string id = QOR::TaskUtil::getUniqueID("@administrators", "confbkp_bkp_");
    {
      QOR::Task task("@administrators", id);
      task.setCreatePid(getpid());
      task.setProperty("err_code", stored);
      task.finish(false);
    }
    testsupport::LogCapture log;
    const Reply reply = Status(id);
    EXPECT_EQ(reply.replies, 1);
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.code, 0);
    ExpectLogged(log, "config_backup", {});
  }
}

TEST(BackupStatus, EmptyIdIsLookedUpLikeAnyOther) {
  sandbox::TempStateDir state;
  testsupport::LogCapture log;
  const Reply reply = Status("");
  EXPECT_EQ(reply.code, 4401);
  ExpectLogged(log, "config_backup", {"get task id[] failed"});
}

}  // namespace
