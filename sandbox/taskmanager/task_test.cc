#include "platform/taskmanager/task.h"

#include "sandbox/state/fault_plan.h"
#include "sandbox/taskmanager/task_store.h"
#include "sandbox/testing/hold_point.h"
#include "sandbox/testing/temp_state.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

namespace {

const char kOwner[] = "@administrators";

class TaskTest : public ::testing::Test {
 protected:
  sandbox::TempStateDir state_;
};

bool ExitedCleanly(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(TaskTest, AHandleAloneCreatesNothingAndReadsDefaults) {
  {
    QOR::Task task(kOwner, "t1");
    EXPECT_FALSE(task.isFinished());
    EXPECT_EQ(task.getCreatePid(), 0);
    EXPECT_FALSE(task.hasProperty("x"));
    EXPECT_EQ(task.getIntProperty("x", 7), 7);
    EXPECT_TRUE(task.getProperty("x").isNull());
    EXPECT_FALSE(task.remove());
  }
  EXPECT_FALSE(sandbox::TaskExists("t1"));
}

TEST_F(TaskTest, WritesCreateTheRecordAndRemoveDeletesIt) {
  {
    QOR::Task task(kOwner, "t1");
    EXPECT_TRUE(task.setCreatePid(1234));
    EXPECT_TRUE(task.setProperty("cfx_path", "/tmp/a"));
    EXPECT_TRUE(task.setProperty("cfx_path", "/tmp/b"));  // a second write replaces
    EXPECT_TRUE(task.finish(false));
  }
  std::optional<sandbox::TaskRecord> record = sandbox::LoadTask("t1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->owner, kOwner);
  EXPECT_EQ(record->create_pid, 1234);
  EXPECT_TRUE(record->finished);
  EXPECT_EQ(record->properties["cfx_path"], "/tmp/b");

  QOR::Task other(kOwner, "t1");  // another handle, as another process would have
  EXPECT_TRUE(other.isFinished());
  EXPECT_EQ(other.getStringProperty("cfx_path", ""), "/tmp/b");
  EXPECT_TRUE(other.remove());
  EXPECT_FALSE(sandbox::TaskExists("t1"));
  EXPECT_FALSE(other.hasProperty("cfx_path"));
  EXPECT_TRUE(sandbox::ListTasks().empty());
}

TEST_F(TaskTest, TypedReadersNeverCoerce) {
  QOR::Task task(kOwner, "t1");
  task.setProperty("int", 4401);
  task.setProperty("bool", true);
  task.setProperty("string", "text");
  task.setProperty("number_text", "12");
  task.setProperty("real", 2.5);
  Json::Value list(Json::arrayValue);
  list.append("a");
  task.setProperty("list", list);

  struct Case {
    const char* name;
    int as_int;
    bool as_bool;
    std::string as_string;
  } cases[] = {
      {"int", 4401, false, "-"},        {"bool", -1, true, "-"},  {"string", -1, false, "text"},
      {"number_text", -1, false, "12"}, {"real", -1, false, "-"}, {"list", -1, false, "-"},
      {"absent", -1, false, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(task.getIntProperty(c.name, -1), c.as_int);
    EXPECT_EQ(task.getBoolProperty(c.name, false), c.as_bool);
    EXPECT_EQ(task.getStringProperty(c.name, "-"), c.as_string);
    EXPECT_EQ(task.hasProperty(c.name), std::string(c.name) != "absent");
  }
  EXPECT_EQ(task.getProperty("list"), list);
}

TEST_F(TaskTest, ParentAndChildWritesOfOneRecordAllSurvive) {
  constexpr int kWrites = 500;
  QOR::Task task(kOwner, "shared");
  pid_t child = fork();
  if (child == 0) {
    bool ok = true;
    for (int i = 0; i < kWrites; ++i) ok = task.setProperty("c_" + std::to_string(i), i) && ok;
    ok = task.finish(false) && ok;
    _exit(ok ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_TRUE(task.setCreatePid(child));
    EXPECT_TRUE(task.setProperty("p_" + std::to_string(i), i));
  }
  ASSERT_TRUE(ExitedCleanly(child));

  std::optional<sandbox::TaskRecord> record = sandbox::LoadTask("shared");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->create_pid, child);
  EXPECT_TRUE(record->finished);
  EXPECT_EQ(record->properties.size(), 2u * kWrites);
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_EQ(record->properties["p_" + std::to_string(i)], i);
    EXPECT_EQ(record->properties["c_" + std::to_string(i)], i);
  }
}

TEST_F(TaskTest, AReaderThatSawTheRecordUnfinishedSeesItSoUntilItHasAnswered) {
  // A status poll reads the error code and the finished mark in turn, then asks
  // whether the creator lives; the creator meanwhile stores an error and marks
  // the record finished, as an export worker that fails does.
  QOR::Task task(kOwner, "own");
  // The creator is seen at its mark, and let go on to it under the poll.
  sandbox::HoldPoint atMark;
  Json::Value hold;
  hold["hold"] = atMark.path();
  sandbox::AddFault("Task::finish", hold);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    char go = 0;
    close(ready[1]);
    const bool read = ::read(ready[0], &go, 1) == 1;  // the poll has begun
    const bool stored = task.setProperty("err_code", 4436);
    _exit(read && stored && task.finish(false) ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  close(ready[0]);
  ASSERT_TRUE(task.setCreatePid(child));
  {
    QOR::Task poll(kOwner, "own");
    ASSERT_FALSE(poll.hasProperty("err_code"));
    ASSERT_EQ(write(ready[1], "g", 1), 1);
    close(ready[1]);
    // The creator has stored its error and is at its mark.
    atMark.WaitReached();
    atMark.Release();
    EXPECT_TRUE(sandbox::LoadTask("own")->properties.isMember("err_code"));
    EXPECT_FALSE(poll.isFinished()) << "no error code read, then the mark read set";
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0) << "the creator ended under a poll";
    EXPECT_EQ(poll.getCreatePid(), child);
    EXPECT_FALSE(sandbox::LoadTask("own")->finished);
  }
  // The poll has answered: the mark follows.
  ASSERT_TRUE(ExitedCleanly(child));
  EXPECT_TRUE(sandbox::LoadTask("own")->finished);
  QOR::Task next(kOwner, "own");
  EXPECT_TRUE(next.hasProperty("err_code"));
  EXPECT_TRUE(next.isFinished());
}

TEST_F(TaskTest, UniqueIdsNeverRepeatAcrossProcessesOrRemoval) {
  constexpr int kChildren = 4;
  constexpr int kEach = 25;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  for (int c = 0; c < kChildren; ++c) {
    if (fork() == 0) {
      close(fds[0]);
      for (int i = 0; i < kEach; ++i) {
        std::string id = QOR::TaskUtil::getUniqueID(kOwner, "confbkp_bkp_") + "\n";
        if (write(fds[1], id.data(), id.size()) != static_cast<ssize_t>(id.size())) _exit(1);
      }
      _exit(0);
    }
  }
  close(fds[1]);
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) all.append(buffer, n);
  close(fds[0]);
  for (int c = 0; c < kChildren; ++c) {
    int status = 0;
    wait(&status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> ids;
  size_t lines = 0;
  for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string id = all.substr(start, end - start);
    EXPECT_EQ(id.rfind("confbkp_bkp_", 0), 0u) << id;
    ids.insert(id);
    ++lines;
  }
  EXPECT_EQ(lines, size_t{kChildren * kEach});
  EXPECT_EQ(ids.size(), lines);

  // A removed record's id is not given again, nor an id a record already holds.
  std::string id = QOR::TaskUtil::getUniqueID(kOwner, "p_");
  QOR::Task(kOwner, id).setCreatePid(1);
  QOR::Task(kOwner, id).remove();
  std::string next = QOR::TaskUtil::getUniqueID(kOwner, "p_");
  EXPECT_NE(next, id);
  QOR::Task(kOwner, "p_" + std::to_string(std::stoi(next.substr(2)) + 1)).setCreatePid(1);
  std::string after = QOR::TaskUtil::getUniqueID(kOwner, "p_");
  EXPECT_EQ(after, "p_" + std::to_string(std::stoi(next.substr(2)) + 2));
}

TEST_F(TaskTest, PlannedAnswersReplaceTheRealWork) {
  Json::Value refuse;
  refuse["result"] = false;
  refuse["match"]["name"] = "cfx_folder";
  sandbox::ScopedFault fault("Task::setProperty", refuse, 1);
  Json::Value pid;
  pid["result"] = 99;
  sandbox::AddFault("Task::getCreatePid", pid, 1);
  sandbox::AddFault("TaskUtil::getUniqueID", Json::Value(Json::objectValue), 0);

  QOR::Task task(kOwner, "t1");
  EXPECT_TRUE(task.setProperty("cfx_path", "/tmp/a"));
  EXPECT_FALSE(task.setProperty("cfx_folder", "/tmp"));
  EXPECT_FALSE(task.hasProperty("cfx_folder"));
  EXPECT_TRUE(task.hasProperty("cfx_path"));
  EXPECT_EQ(task.getCreatePid(), 99);
  EXPECT_EQ(task.getCreatePid(), 0);
  EXPECT_EQ(QOR::TaskUtil::getUniqueID(kOwner, "x_"), "");

  std::vector<sandbox::JournalEntry> writes = sandbox::JournalOf("Task::setProperty");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].args["name"], "cfx_folder");
  EXPECT_EQ(writes[1].args["value"], "/tmp");
  EXPECT_EQ(writes[1].args["id"], "t1");
  EXPECT_EQ(sandbox::JournalOf("Task::Task").size(), 1u);
}

}  // namespace
