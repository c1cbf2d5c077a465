// A restore from start to end through the handlers, on a real backup file, the
// real job runner and the sandbox's configuration.
#include "config_restore/handler_fixture.h"
#include "config_restore/restore_api.h"
#include "platform/veltcore/veltcore.h"
#include "sandbox/restore/job_store.h"
#include "sandbox/taskmanager/task_store.h"
#include "sandbox/testing/hold_point.h"
#include "sandbox/testing/process_end.h"
#include "tests/support/scoped_folder.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

namespace {

using restore_test::ParseJson;
using restore_test::Reply;

const char kSelection[] = R"(["user,group", "time"])";

class RestoreRoadTest : public restore_test::HandlerTest {
 protected:
  // Uploads a copy of the backup file as the host would store it; the session id.
  std::string Upload() {
    const std::string stored = uploads_.path() + "/upload_7f3a";
    {
      std::ifstream in(backup_file_, std::ios::binary);
      std::ofstream out(stored, std::ios::binary);
      out << in.rdbuf();
    }
    Json::Value params;
    params["cfx_file"] = "velt-sandbox_20261222.cfx";
    params["cfx_file_tmp"] = stored;
    const Reply reply = Call(ConfigRestoreUpload_v1, params);
    EXPECT_TRUE(reply.success) << reply.code;
    return reply.payload["cfx_id"].asString();
  }

  static Reply Start(const std::string& id, const char* selection) {
    Json::Value params;
    params["cfx_id"] = id;
    params["category_or_service_ids"] = ParseJson(selection);
    params["overwrite"] = true;
    return Call(ConfigRestoreStart_v1, params);
  }

  static Reply Status(const std::string& id) {
    Json::Value params;
    params["task_id"] = id;
    return Call(ConfigRestoreStatus_v1, params);
  }

  // The runner of session `id`, which the start handler's fork made.
  static pid_t RunnerOf(const std::string& id) {
    const std::optional<sandbox::TaskRecord> record = sandbox::LoadTask(id);
    EXPECT_TRUE(record);
    return record ? record->create_pid : 0;
  }

  // The status once the runner has ended: its final answer.
  static Reply StatusAtTheEnd(const std::string& id) {
    EXPECT_TRUE(sandbox::WaitForEnd(RunnerOf(id)));
    return Status(id);
  }

  testsupport::ScopedFolder uploads_;
};

TEST_F(RestoreRoadTest, UploadListCheckStartAndPollRestoreTheChosenServices) {
  const std::string id = Upload();
  ASSERT_FALSE(id.empty());

  Json::Value params;
  params["cfx_id"] = id;
  const Reply list = Call(ConfigRestoreList_v1, params);
  ASSERT_TRUE(list.success);
  std::set<std::string> listed;
  for (const Json::Value& category : list.payload) {
    for (const Json::Value& service : category["services"]) listed.insert(service["id"].asString());
  }
  EXPECT_EQ(listed,
            (std::set<std::string>{"user", "group", "share", "network", "time", "file_service"}));

  params["category_or_service_ids"] = ParseJson(kSelection);
  params["types"] = ParseJson(R"(["user", "group", "share"])");
  const Reply conflicts = Call(ConfigRestoreListConflict_v1, params);
  ASSERT_TRUE(conflicts.success) << conflicts.code;
  ASSERT_EQ(conflicts.payload["user"].size(), 1u);
  EXPECT_EQ(conflicts.payload["user"][0]["name"].asString(), "bob");
  ASSERT_EQ(conflicts.payload["group"].size(), 1u);
  EXPECT_EQ(conflicts.payload["group"][0]["name"].asString(), "staff");
  EXPECT_EQ(conflicts.payload["share"].size(), 0u);  // not selected

  params["overwrite"] = true;
  const Reply check = Call(ConfigRestoreCheck_v1, params);
  EXPECT_TRUE(check.success) << check.code;

  const Reply start = Start(id, kSelection);
  ASSERT_TRUE(start.success) << start.code;
  EXPECT_EQ(start.payload["task_id"].asString(), id);

  const Reply done = StatusAtTheEnd(id);
  ASSERT_TRUE(done.success) << done.code << " " << done.detail.toStyledString();
  EXPECT_EQ(done.payload["finish"], Json::Value(true));
  EXPECT_EQ(Status(id).code, 4401);  // the final answer was given once

  const sandbox::Config now = sandbox::CurrentConfig();
  for (const char* restored : {"user", "group", "time"}) {
    EXPECT_EQ(now.at(restored), backup_config_.at(restored)) << restored;
  }
  for (const char* kept : {"share", "network", "file_service"}) {
    EXPECT_EQ(now.at(kept), local_config_.at(kept)) << kept;
  }
}

TEST_F(RestoreRoadTest, KilledRunnerLeavesServicesWholeOrUntouchedAndStatusReportsIt) {
  const std::string id = Upload();
  ASSERT_FALSE(id.empty());
  // The runner is held at the share service, to be killed there. It is held
  // before the service's transaction: a transaction held open would also hold
  // back the start handler's own polls of the queue. Killing inside the
  // transaction is shown by the job runner's own tests.
  sandbox::HoldPoint atShare;
  Json::Value hold;
  hold["match"]["service"] = "share";
  hold["hold"] = atShare.path();
  sandbox::ScopedFault fault("restore.applyService", hold);

  const Reply start = Start(id, R"(["user,group", "share", "time"])");
  ASSERT_TRUE(start.success) << start.code;
  const std::optional<sandbox::TaskRecord> record = sandbox::LoadTask(id);
  ASSERT_TRUE(record);
  const pid_t runner = record->create_pid;
  ASSERT_GT(runner, 0);
  ASSERT_NE(runner, getpid());

  // Once the runner is at the share service, it is killed there.
  atShare.WaitReached();
  ASSERT_EQ(kill(runner, SIGKILL), 0);
  ASSERT_TRUE(sandbox::WaitForEnd(runner));
  ASSERT_EQ(VLIBCProcAlive(runner), 0);

  log_.clear();
  const Reply status = Status(id);
  EXPECT_EQ(status.code, 4401);
  EXPECT_EQ(status.detail, ParseJson(R"({"detail_in_log": false, "is_redirect": false})"));
  EXPECT_TRUE(restore_test::Logged(log_, "task [" + id + "] is not alive"));
  EXPECT_FALSE(sandbox::TaskExists(id));

  const sandbox::Config now = sandbox::CurrentConfig();
  for (const char* restored : {"user", "group"}) {
    EXPECT_EQ(now.at(restored), backup_config_.at(restored)) << restored;
  }
  for (const char* untouched : {"share", "time", "network", "file_service"}) {
    EXPECT_EQ(now.at(untouched), local_config_.at(untouched)) << untouched;
  }
}

TEST_F(RestoreRoadTest, RunnerThatThrowsIsReportedFinishedAndFailedAndLeavesTheQueue) {
  const std::string id = Upload();
  ASSERT_FALSE(id.empty());
  // The share service's step throws, as the library does when its state fails.
  Json::Value boom;
  boom["match"]["service"] = "share";
  boom["throw"] = "disk I/O error";
  sandbox::ScopedFault fault("restore.applyService", boom);

  const Reply start = Start(id, R"(["user,group", "share", "time"])");
  ASSERT_TRUE(start.success) << start.code;
  const std::optional<sandbox::TaskRecord> record = sandbox::LoadTask(id);
  ASSERT_TRUE(record);
  const pid_t runner = record->create_pid;
  ASSERT_GT(runner, 0);
  ASSERT_NE(runner, getpid());

  ASSERT_TRUE(sandbox::WaitForEnd(runner));
  const Reply status = Status(id);
  EXPECT_EQ(status.code, 4438);
  EXPECT_EQ(status.detail, ParseJson(R"({"detail_in_log": true, "is_redirect": false})"));
  EXPECT_FALSE(sandbox::TaskExists(id));

  // The runner is gone and took its queue row with it.
  EXPECT_EQ(VLIBCProcAlive(runner), 0);
  EXPECT_TRUE(sandbox::ListJobs().empty());

  const sandbox::Config now = sandbox::CurrentConfig();
  for (const char* restored : {"user", "group"}) {
    EXPECT_EQ(now.at(restored), backup_config_.at(restored)) << restored;
  }
  for (const char* untouched : {"share", "time", "network", "file_service"}) {
    EXPECT_EQ(now.at(untouched), local_config_.at(untouched)) << untouched;
  }
}

}  // namespace
