#include "config_restore/handler_fixture.h"
#include "config_restore/restore_api.h"
#include "platform/taskmanager/task.h"
#include "sandbox/restore/session_store.h"
#include "sandbox/taskmanager/task_store.h"

#include <sys/wait.h>
#include <unistd.h>

namespace {

using restore_test::Answer;
using restore_test::IdsOf;
using restore_test::ParseJson;
using restore_test::Reply;

const char kId[] = "confbkp_rst_status";

// The id of a process that has ended and been reaped.
pid_t DeadPid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

class RestoreStatusTest : public restore_test::HandlerTest {
 protected:
  // A restore record as the runner leaves it.
  static void Record(bool finished, pid_t creator, const Json::Value& properties) {
    QOR::Task task(sandbox::kRestoreTaskOwner, kId);
    ASSERT_TRUE(task.setCreatePid(creator));
    for (const std::string& name : properties.getMemberNames()) {
      ASSERT_TRUE(task.setProperty(name, properties[name]));
    }
    if (finished) {
      ASSERT_TRUE(task.finish(false));
    }
  }

  static Reply Poll(const std::string& id = kId) {
    Json::Value params;
    params["task_id"] = id;
    return Call(ConfigRestoreStatus_v1, params);
  }
};

TEST_F(RestoreStatusTest, RecordStatesGiveTheirAnswers) {
  struct Case {
    const char* name;
    bool finished;
    bool alive;
    const char* properties;
    int code;  // 0: success
    const char* detail;
    bool kept;
  };
  const char* flagsOff = R"({"detail_in_log": false, "is_redirect": false})";
  const Case cases[] = {
      {"running", false, true, "{}", 0, "null", true},
      {"running, already failed", false, true, R"({"err_code": 4})", 0, "null", true},
      {"runner gone", false, false, R"({"err_code": 2})", 4401, flagsOff, false},
      {"restored", true, false, R"({"is_redirect": true})", 0, "null", false},
      {"session lost", true, false, R"({"err_code": 2})", 4437, flagsOff, false},
      {"could not start", true, true, R"({"err_code": 3, "detail_in_log": true,
                                          "failed_services": ["user"]})",
       4438, R"({"detail_in_log": true, "is_redirect": false})", false},
      {"some services failed", true, false,
       R"({"err_code": 4, "failed_services": ["share", "time"], "is_redirect": true})", 4439,
       R"({"failed_services": ["share", "time"], "detail_in_log": false, "is_redirect": true})",
       false},
      {"error code 0", true, false, R"({"err_code": 0})", 4401, flagsOff, false},
      {"error code 1", true, false, R"({"err_code": 1, "is_redirect": true})", 4401,
       R"({"detail_in_log": false, "is_redirect": true})", false},
      {"unknown error code", true, false, R"({"err_code": 99})", 4401, flagsOff, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ClearTasks();
    Record(c.finished, c.alive ? getpid() : DeadPid(), ParseJson(c.properties));
    sandbox::ClearJournal();
    log_.clear();

    const Reply reply = Poll();
    EXPECT_EQ(reply.replies, 1);
    if (c.code == 0) {
      ASSERT_TRUE(reply.success) << reply.code;
      EXPECT_EQ(reply.payload["finish"], Json::Value(c.finished));
      EXPECT_TRUE(reply.payload.isMember("progress"));
    } else {
      EXPECT_FALSE(reply.success);
      EXPECT_EQ(reply.code, c.code);
      EXPECT_EQ(reply.detail, ParseJson(c.detail));
    }
    EXPECT_EQ(sandbox::TaskExists(kId), c.kept);
    EXPECT_EQ(IdsOf("ConfigRestore::taskRemove"),
              c.kept ? std::vector<std::string>{} : std::vector<std::string>{kId});
    const bool dead = !c.finished && !c.alive;
    EXPECT_EQ(log_.messages(),
              dead ? std::vector<std::string>{std::string("task [") + kId + "] is not alive"}
                   : std::vector<std::string>{});
  }
}

TEST_F(RestoreStatusTest, StatusObjectPassesThroughWithTheRecordsFinishMark) {
  Record(false, getpid(), ParseJson("{}"));
  sandbox::ScopedFault fault(
      "ConfigRestore::taskStatusGet",
      Answer(0, ParseJson(R"({"status": {"finish": "library's", "progress": {"done": 1}}})")));
  const Reply reply = Poll();
  ASSERT_TRUE(reply.success);
  EXPECT_EQ(reply.payload, ParseJson(R"({"finish": false, "progress": {"done": 1}})"));
}

TEST_F(RestoreStatusTest, FailedStatusIsLoggedAndTheAnswerStillGiven) {
  Record(false, getpid(), ParseJson("{}"));
  sandbox::ScopedFault fault("ConfigRestore::taskStatusGet", Answer(-1));
  const Reply reply = Poll();
  ASSERT_TRUE(reply.success);
  EXPECT_EQ(reply.payload, ParseJson(R"({"finish": false})"));
  testsupport::ExpectLogged(log_, "config_restore", {"get cfx restore task status failed"});
}

TEST_F(RestoreStatusTest, FirstFinalAnswerRemovesTheRecordSoTheNextIs4401) {
  Record(true, DeadPid(), ParseJson("{}"));
  const Reply first = Poll();
  ASSERT_TRUE(first.success);
  EXPECT_EQ(first.payload["finish"], Json::Value(true));
  EXPECT_TRUE(log_.lines().empty());

  sandbox::ClearJournal();
  const Reply second = Poll();
  EXPECT_EQ(second.code, 4401);
  EXPECT_EQ(second.detail, ParseJson(R"({"detail_in_log": false, "is_redirect": false})"));
  testsupport::ExpectLogged(log_, "config_restore",
                            {std::string("get task id[") + kId + "] failed"});
  EXPECT_TRUE(sandbox::JournalOf("ConfigRestore::taskStatusGet").empty());
  EXPECT_EQ(IdsOf("ConfigRestore::taskRemove"), std::vector<std::string>{kId});
}

TEST_F(RestoreStatusTest, EmptyTaskIdIs114AndRemovalIsStillAsked) {
  const Reply reply = Poll("");
  EXPECT_EQ(reply.code, 114);
  EXPECT_EQ(reply.detail, ParseJson(R"({"detail_in_log": false, "is_redirect": false})"));
  EXPECT_TRUE(sandbox::JournalOf("ConfigRestore::taskGet").empty());
  EXPECT_EQ(IdsOf("ConfigRestore::taskRemove"), std::vector<std::string>{""});
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
