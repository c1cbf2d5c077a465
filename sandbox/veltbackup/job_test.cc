#include "platform/veltbackup/job.h"

#include "platform/veltbackup/system.h"
#include "sandbox/restore/job_store.h"
#include "sandbox/restore/restore_runner.h"
#include "sandbox/restore/session_store.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/state/json_text.h"
#include "sandbox/testing/restore_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace sandbox {
namespace {

using VELT::Backup::ConfigRestore;
using VELT::Backup::Job;
using VELT::Backup::JobController;

class JobTest : public RestoreFixture {
 protected:
  // Queues a restore of `services` on session `id`; the job's result.
  int Start(const std::string& id, const std::string& services, bool overwrite, Job& job) {
    job.setParam("cfx_id", id);
    job.setParam("services", services);
    job.setParam("overwrite", overwrite);
    job.setParam("user", "admin");
    return JobController().addJob(job);
  }

  std::unique_ptr<QOR::Task> Record(const std::string& id) {
    return std::unique_ptr<QOR::Task>(ConfigRestore::taskGet(id.c_str()));
  }

  // The runner the session's record names. The record object is gone when this
  // returns: while a reader holds it, the runner's finished mark waits.
  int RunnerOf(const std::string& id) { return Record(id)->getCreatePid(); }

  // Waits for the runner, a child of this process, to end.
  static void Reap(int pid) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
  }

  // Delays every service before its transaction, so a runner can be seen at work.
  static void SlowServices(int ms) {
    Json::Value answer(Json::objectValue);
    answer["wait_ms"] = ms;
    AddFault("restore.applyService", answer, 0);
  }

  // The document `id` as restoring it from the backup with `overwrite` leaves it.
  Json::Value Restored(const std::string& id) const {
    const ServiceInfo* info = FindService(id);
    if (!info->is_list) return backup_config_.at(id);
    std::map<std::string, Json::Value> byName;
    for (const Json::Value& item : local_config_.at(id)["items"])
      byName[item["name"].asString()] = item;
    for (const Json::Value& item : backup_config_.at(id)["items"])
      byName[item["name"].asString()] = item;
    Json::Value doc(Json::objectValue);
    doc["items"] = Json::Value(Json::arrayValue);
    for (const auto& entry : byName) doc["items"].append(entry.second);
    return doc;
  }
};

TEST_F(JobTest, RestoresTheChosenServicesInItsOwnProcess) {
  const std::string id = Open(backup_file_);
  SlowServices(300);
  Job job("configbackup", Job::ACTION_CONFIG_RESTORE);
  ASSERT_EQ(JobController::RESULT_OK, Start(id, "user,network", true, job));

  // The start handler's first poll must end its wait at once.
  EXPECT_EQ(Job::STATUS_RUNNING, job.getStatus());
  const int runner = Record(id)->getCreatePid();
  EXPECT_NE(getpid(), runner);
  EXPECT_TRUE(VLIBCProcAlive(runner));
  Job polled("", Job::ACTION_NONE);
  ASSERT_EQ(JobController::RESULT_OK, JobController().getJob(job.getJobId(), polled));
  EXPECT_EQ(Job::STATUS_RUNNING, polled.getStatus());
  EXPECT_TRUE(RestoreJobRunning());
  Job::Action action = Job::ACTION_NONE;
  EXPECT_FALSE(VELT::Backup::System::canRestore(action));
  EXPECT_EQ(Job::ACTION_CONFIG_RESTORE, action);
  // One restore per session, and the session stays while its restore runs.
  EXPECT_EQ(ConfigRestore::ERR_SESSION, ConfigRestore::taskSessionCheck(id));
  EXPECT_EQ(ConfigRestore::ERR_SESSION, ConfigRestore::taskRemove(id));
  Job again("configbackup", Job::ACTION_CONFIG_RESTORE);
  EXPECT_EQ(JobController::RESULT_FAILED, Start(id, "user", true, again));
  // Nor a second restore beside it, even past the gate.
  const std::string other = Open(backup_file_);
  Job beside("configbackup", Job::ACTION_CONFIG_RESTORE);
  EXPECT_EQ(JobController::RESULT_FAILED, Start(other, "user", true, beside));
  EXPECT_EQ(0, ConfigRestore::taskSessionCheck(other));
  EXPECT_EQ(1u, ListJobs().size());

  // A poll that saw the restore unfinished asks next whether the runner lives:
  // while it holds the record, the runner stays alive and the mark unset.
  {
    std::unique_ptr<QOR::Task> poll = Record(id);
    ASSERT_TRUE(poll);
    if (!poll->isFinished()) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (sandbox::JournalOf("Task::finish").empty() &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_FALSE(sandbox::JournalOf("Task::finish").empty()) << "the runner never ended";
      EXPECT_FALSE(poll->isFinished());
      EXPECT_TRUE(VLIBCProcAlive(runner));
    }
  }

  Reap(runner);
  std::unique_ptr<QOR::Task> task = Record(id);
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->isFinished());
  EXPECT_FALSE(task->hasProperty("err_code"));
  EXPECT_EQ(2, task->getIntProperty("progress_done", -1));
  EXPECT_EQ(2, task->getIntProperty("progress_total", -1));
  EXPECT_EQ(JobController::RESULT_NOT_FOUND, JobController().getJob(job.getJobId(), polled));
  EXPECT_FALSE(RestoreJobRunning());

  Json::Value status;
  ASSERT_EQ(0, ConfigRestore::taskStatusGet(id, status));
  EXPECT_EQ("finished", status["state"].asString());
  EXPECT_EQ(2, status["progress"]["done"].asInt());
  EXPECT_TRUE(status["is_redirect"].asBool());  // the hostname and port changed

  for (const auto& [service, doc] : CurrentConfig()) {
    SCOPED_TRACE(service);
    if (service == "user" || service == "network")
      EXPECT_EQ(backup_config_.at(service), doc);
    else
      EXPECT_EQ(local_config_.at(service), doc);
  }
}

TEST_F(JobTest, FailedServiceIsLeftUntouchedAndReported) {
  const std::string id = Open(backup_file_);
  Json::Value answer(Json::objectValue);
  answer["match"]["service"] = "network";
  answer["result"] = false;
  AddFault("restore.applyService", answer, 0);
  Job job("configbackup", Job::ACTION_CONFIG_RESTORE);
  ASSERT_EQ(JobController::RESULT_OK, Start(id, "user,network,time", false, job));
  Reap(RunnerOf(id));

  std::unique_ptr<QOR::Task> task = Record(id);
  ASSERT_TRUE(task && task->isFinished());
  EXPECT_EQ(4, task->getIntProperty("err_code", 0));
  Json::Value failed(Json::arrayValue);
  failed.append("network");
  EXPECT_EQ(failed, task->getProperty("failed_services"));
  EXPECT_TRUE(task->getBoolProperty("detail_in_log", false));
  EXPECT_FALSE(task->getBoolProperty("is_redirect", true));
  EXPECT_EQ(3, task->getIntProperty("progress_done", -1));

  // Applied in the order chosen, on behalf of the user who started it.
  std::vector<std::string> applied;
  for (const JournalEntry& entry : JournalOf("restore.applyService")) {
    applied.push_back(entry.args["service"].asString());
    EXPECT_EQ("admin", entry.args["user"].asString());
  }
  EXPECT_EQ((std::vector<std::string>{"user", "network", "time"}), applied);

  const Config now = CurrentConfig();
  EXPECT_EQ(local_config_.at("network"), now.at("network"));
  EXPECT_EQ(backup_config_.at("time"), now.at("time"));
  EXPECT_EQ(Restored("user")["items"].size(), now.at("user")["items"].size());
  Json::Value status;
  ASSERT_EQ(0, ConfigRestore::taskStatusGet(id, status));
  EXPECT_EQ("failed", status["state"].asString());
}

TEST_F(JobTest, FailedRestoreThatMovedTheNetworkAsksForReload) {
  const std::string id = Open(backup_file_);
  Json::Value answer(Json::objectValue);
  answer["match"]["service"] = "time";
  answer["result"] = false;
  AddFault("restore.applyService", answer, 0);
  Job job("configbackup", Job::ACTION_CONFIG_RESTORE);
  ASSERT_EQ(JobController::RESULT_OK, Start(id, "network,time", false, job));
  Reap(RunnerOf(id));

  std::unique_ptr<QOR::Task> task = Record(id);
  ASSERT_TRUE(task && task->isFinished());
  EXPECT_EQ(4, task->getIntProperty("err_code", 0));
  EXPECT_TRUE(task->getBoolProperty("is_redirect", false));
  EXPECT_EQ(backup_config_.at("network"), ReadService("network"));
  EXPECT_EQ(local_config_.at("time"), ReadService("time"));
}

TEST_F(JobTest, KilledRunnerLeavesEveryServiceWholeOrUntouched) {
  const std::string id = Open(backup_file_);
  // The group service's transaction stays open long enough to be killed in it.
  Json::Value slow(Json::objectValue);
  slow["match"]["service"] = "group";
  slow["wait_ms"] = 300;  // time for the reads below before it begins
  slow["sleep_ms"] = 5000;
  AddFault("restore.applyService", slow, 0);
  Job job("configbackup", Job::ACTION_CONFIG_RESTORE);
  ASSERT_EQ(JobController::RESULT_OK, Start(id, "user,group,share", true, job));
  JobRow row;
  ASSERT_TRUE(LoadJob(job.getJobId(), row));
  const int runner = row.runner_pid;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(0, kill(runner, SIGKILL));
  Reap(runner);

  const Config now = CurrentConfig();
  EXPECT_EQ(Restored("user"), now.at("user"));
  // The group service was killed in its transaction, the share service never began.
  EXPECT_EQ(local_config_.at("group"), now.at("group"));
  EXPECT_EQ(local_config_.at("share"), now.at("share"));
  std::unique_ptr<QOR::Task> task = Record(id);
  EXPECT_EQ(1, task->getIntProperty("progress_done", 0));
  EXPECT_FALSE(task->isFinished());
  EXPECT_FALSE(VLIBCProcAlive(task->getCreatePid()));
  // The dead runner's row stays until the queue is checked, which finds it
  // dead and removes it.
  ASSERT_TRUE(LoadJob(job.getJobId(), row));
  EXPECT_FALSE(RestoreJobRunning());
  EXPECT_FALSE(LoadJob(job.getJobId(), row));
  Job polled("", Job::ACTION_NONE);
  EXPECT_EQ(JobController::RESULT_NOT_FOUND, JobController().getJob(job.getJobId(), polled));
  EXPECT_FALSE(LoadJob(job.getJobId(), row));
  EXPECT_TRUE(ListJobs().empty());

  // The next restore is not held up by the dead one.
  ClearFaults();
  EXPECT_EQ(0, ConfigRestore::taskRemove(id));
  Job::Action action = Job::ACTION_NONE;
  EXPECT_TRUE(VELT::Backup::System::canRestore(action));
  const std::string next = Open(backup_file_);
  Job retry("configbackup", Job::ACTION_CONFIG_RESTORE);
  ASSERT_EQ(JobController::RESULT_OK, Start(next, "group,share", true, retry));
  Reap(RunnerOf(next));
  EXPECT_FALSE(Record(next)->hasProperty("err_code"));
  EXPECT_EQ(Restored("group"), ReadService("group"));
  EXPECT_EQ(Restored("share"), ReadService("share"));
}

TEST_F(JobTest, WhoeverChecksTheQueueRemovesTheRowOfARunnerThatIsGone) {
  // A pid that no process has any more.
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  Reap(gone);
  const std::string id = Open(backup_file_);
  struct Checker {
    const char* name;
    std::function<void(int)> check;  // given the dead runner's job id
  };
  const Checker checkers[] = {
      {"poll",
       [](int jobId) {
         Job polled("", Job::ACTION_NONE);
         EXPECT_EQ(JobController::RESULT_NOT_FOUND, JobController().getJob(jobId, polled));
       }},
      {"gate",
       [](int) {
         Job::Action action = Job::ACTION_NONE;
         EXPECT_TRUE(VELT::Backup::System::canRestore(action));
       }},
      {"queue",
       [&](int) {
         Job next("configbackup", Job::ACTION_CONFIG_RESTORE);
         EXPECT_EQ(JobController::RESULT_OK, Start(id, "", false, next));
         Reap(RunnerOf(id));
       }},
  };
  for (const Checker& c : checkers) {
    SCOPED_TRACE(c.name);
    Json::Value params(Json::objectValue);
    params["cfx_id"] = "confbkp_rst_gone";
    const int jobId = InsertJob("configbackup", Job::ACTION_CONFIG_RESTORE, params, gone);
    SetJobRunner(jobId, gone, Job::STATUS_RUNNING);
    JobRow row;
    ASSERT_TRUE(LoadJob(jobId, row));
    c.check(jobId);
    EXPECT_FALSE(LoadJob(jobId, row));
  }
  EXPECT_TRUE(ListJobs().empty());
}

TEST_F(JobTest, PollReadsEachQueuedJobAsStored) {
  Json::Value params(Json::objectValue);
  params["cfx_id"] = "confbkp_rst_9";
  std::vector<int> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back(InsertJob("configbackup", Job::ACTION_CONFIG_RESTORE, params, getpid()));
  SetJobRunner(ids[1], getpid(), Job::STATUS_RUNNING);
  for (int id : ids) {
    SCOPED_TRACE(id);
    Job polled("", Job::ACTION_NONE);
    ASSERT_EQ(JobController::RESULT_OK, JobController().getJob(id, polled));
    EXPECT_EQ(id, polled.getJobId());
    EXPECT_EQ(id == ids[1] ? Job::STATUS_RUNNING : Job::STATUS_QUEUED, polled.getStatus());
  }
  EXPECT_EQ(3u, ListJobs().size());
}

TEST_F(JobTest, RefusedJobsQueueNothing) {
  const std::string id = Open(backup_file_);
  struct Case {
    const char* name;
    const char* job;
    Job::Action action;
    Json::Value cfx_id;
  };
  const Case cases[] = {
      {"other job name", "databackup", Job::ACTION_CONFIG_RESTORE, id},
      {"other action", "configbackup", Job::ACTION_CONFIG_BACKUP, id},
      {"no session id", "configbackup", Job::ACTION_CONFIG_RESTORE, Json::Value()},
      {"unknown session", "configbackup", Job::ACTION_CONFIG_RESTORE, "confbkp_rst_none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job(c.job, c.action);
    if (!c.cfx_id.isNull()) job.setParam("cfx_id", c.cfx_id);
    job.setParam("services", "user");
    EXPECT_EQ(JobController::RESULT_FAILED, JobController().addJob(job));
    EXPECT_TRUE(ListJobs().empty());
  }
  EXPECT_EQ(0, ConfigRestore::taskSessionCheck(id));

  // A runner that cannot be started gives the session back.
  Json::Value answer(Json::objectValue);
  answer["result"] = -1;
  ScopedFault noFork("VLIBCProcFork", answer);
  Job job("configbackup", Job::ACTION_CONFIG_RESTORE);
  EXPECT_EQ(JobController::RESULT_FAILED, Start(id, "user", false, job));
  EXPECT_TRUE(ListJobs().empty());
  EXPECT_EQ(0, ConfigRestore::taskSessionCheck(id));
  EXPECT_FALSE(VLIBCProcAlive(Record(id)->getCreatePid()));
}

TEST_F(JobTest, PlannedAnswersReplaceTheQueue) {
  const std::string id = Open(backup_file_);
  Json::Value refused(Json::objectValue);
  refused["result"] = JobController::RESULT_FAILED;
  AddFault("JobController::addJob", refused);
  Job job("configbackup", Job::ACTION_CONFIG_RESTORE);
  EXPECT_EQ(JobController::RESULT_FAILED, Start(id, "user", false, job));
  EXPECT_TRUE(ListJobs().empty());

  Json::Value queued(Json::objectValue);
  queued["result"] = JobController::RESULT_OK;
  queued["out"]["status"] = Job::STATUS_QUEUED;
  AddFault("JobController::getJob", queued);
  Job polled("", Job::ACTION_NONE);
  EXPECT_EQ(JobController::RESULT_OK, JobController().getJob(7, polled));
  EXPECT_EQ(Job::STATUS_QUEUED, polled.getStatus());
  EXPECT_EQ(0, ConfigRestore::taskSessionCheck(id));
}

TEST_F(JobTest, RunnerOutcomes) {
  struct Case {
    const char* name;
    std::string services;
    bool drop_session;
    bool drop_copy;
    int err_code;               // 0: finished well
    const char* throwing = "";  // a call of the run that throws
  };
  const Case cases[] = {
      {"nothing chosen", "", false, false, 0},
      {"session gone", "user", true, false, 2},
      {"copy gone", "user", false, true, 2},
      {"unknown service", "user,printer", false, false, 3},
      {"a service throws", "user,group", false, false, 3, "restore.applyService"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = Open(backup_file_);
    RestoreSession session;
    ASSERT_TRUE(LoadSession(id, session));
    if (c.drop_session) DeleteSession(id);
    if (c.drop_copy) unlink(session.copy_path.c_str());
    Json::Value params(Json::objectValue);
    params["cfx_id"] = id;
    params["services"] = c.services;
    params["overwrite"] = true;
    params["user"] = "admin";
    const int jobId = InsertJob("configbackup", Job::ACTION_CONFIG_RESTORE, params, getpid());
    if (*c.throwing != '\0') AddFault(c.throwing, ParseJson(R"({"throw": "disk I/O error"})"));
    RunRestoreJob(jobId, params);
    ClearFaults();

    JobRow row;
    EXPECT_FALSE(LoadJob(jobId, row));
    std::unique_ptr<QOR::Task> task = Record(id);
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->isFinished());
    EXPECT_EQ(c.err_code != 0, task->hasProperty("err_code"));
    EXPECT_EQ(c.err_code, task->getIntProperty("err_code", 0));
    EXPECT_EQ(c.err_code != 0, task->getBoolProperty("detail_in_log", false));
    EXPECT_EQ(local_config_, CurrentConfig());
    ConfigRestore::taskRemove(id);
  }
}

TEST_F(JobTest, RunnerThatCannotEvenStoreItsFailureStillLeavesTheQueue) {
  const std::string id = Open(backup_file_);
  Json::Value params(Json::objectValue);
  params["cfx_id"] = id;
  params["services"] = "user";
  params["user"] = "admin";
  const int jobId = InsertJob("configbackup", Job::ACTION_CONFIG_RESTORE, params, getpid());
  // The task record cannot be written at all: neither progress nor the failure.
  AddFault("Task::setProperty", ParseJson(R"({"throw": "disk I/O error"})"), 0);
  RunRestoreJob(jobId, params);
  ClearFaults();
  JobRow row;
  EXPECT_FALSE(LoadJob(jobId, row));
  EXPECT_FALSE(Record(id)->isFinished());
  EXPECT_EQ(local_config_, CurrentConfig());
}

}  // namespace
}  // namespace sandbox
