// sandboxctl is run as its own process on the test's state folder, and what it
// did is read back in this process.
#include "platform/taskmanager/task.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/state/fault_points.h"
#include "sandbox/testing/temp_state.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(fd);
  return text;
}

Outcome Sandboxctl(std::vector<std::string> args) {
  args.insert(args.begin(), SANDBOXCTL);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int fds[2];
  int errs[2];
  if (pipe(fds) != 0) return {-1, "", ""};
  if (pipe(errs) != 0) {
    close(fds[0]);
    close(fds[1]);
    return {-1, "", ""};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errs[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, errs[0]);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  close(errs[1]);
  Outcome run{-1, "", ""};
  // The messages are short: standard output is read to its end before standard error.
  run.out = ReadAll(fds[0]);
  run.err = ReadAll(errs[0]);
  int status = 0;
  if (rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  }
  return run;
}

class SandboxctlTest : public ::testing::Test {
 protected:
  sandbox::TempStateDir state_;
};

TEST_F(SandboxctlTest, FaultsAddedByTheToolReachThisProcess) {
  ASSERT_EQ(Sandboxctl({"fault", "add", "ConfigBackup::exportCfx", R"({"result": false})"}).status,
            0);
  ASSERT_EQ(Sandboxctl({"fault", "add", "VLIBCExec", R"({"result": 2})", "0"}).status, 0);
  std::vector<sandbox::PlannedFault> faults = sandbox::ListFaults();
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0].call, "ConfigBackup::exportCfx");
  EXPECT_EQ(faults[0].remaining, 1);
  EXPECT_EQ(faults[1].remaining, 0);

  std::optional<sandbox::Answer> answer = sandbox::Enter("ConfigBackup::exportCfx");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"], false);
  EXPECT_FALSE(sandbox::Enter("ConfigBackup::exportCfx"));

  Outcome list = Sandboxctl({"fault", "list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "VLIBCExec every {\"result\":2}\n");
  EXPECT_EQ(Sandboxctl({"fault", "clear"}).status, 0);
  EXPECT_TRUE(sandbox::ListFaults().empty());
}

TEST_F(SandboxctlTest, UnknownCallIsRefusedWithTheCloseNames) {
  struct Case {
    const char* call;
    const char* named;  // a close name the message offers, or "" for none
  };
  const Case cases[] = {
      {"Task::setProprety", "Task::setProperty"},
      {"task::setproperty", "Task::setProperty"},
      {"exportCfx", "ConfigBackup::exportCfx"},
      {"nothing like a call", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    Outcome add = Sandboxctl({"fault", "add", c.call, R"({"result": false})"});
    EXPECT_EQ(add.status, 2);
    EXPECT_NE(add.err.find(std::string("no platform call is named ") + c.call), std::string::npos)
        << add.err;
    if (*c.named) {
      EXPECT_NE(add.err.find(std::string("did you mean ") + c.named), std::string::npos) << add.err;
    } else {
      EXPECT_EQ(add.err.find("did you mean"), std::string::npos) << add.err;
    }
  }
  EXPECT_TRUE(sandbox::ListFaults().empty());
  // Every row can be planned, and the listing names each one.
  Outcome calls = Sandboxctl({"fault", "calls"});
  EXPECT_EQ(calls.status, 0);
  for (const sandbox::FaultPoint& point : sandbox::FaultPoints()) {
    EXPECT_NE(calls.out.find(std::string(point.call) + " "), std::string::npos) << point.call;
  }
  EXPECT_EQ(Sandboxctl({"fault", "add", "Task::setProperty", "{}"}).status, 0);
  ASSERT_EQ(sandbox::ListFaults().size(), 1u);
}

TEST_F(SandboxctlTest, MisusedCommandsChangeNothing) {
  const std::vector<std::vector<std::string>> misuses = {
      {"fault", "add", "x", "not json"},
      {"fault", "add", "x", "[1]"},
      {"fault", "add", "x", "{}", "three"},
      {"fault", "add", "x"},
      {"fault", "drop"},
      {"journal", "--all"},
      {"no-such-command"},
  };
  for (const auto& args : misuses) {
    SCOPED_TRACE(args.back());
    EXPECT_EQ(Sandboxctl(args).status, 2);
  }
  EXPECT_TRUE(sandbox::ListFaults().empty());
}

TEST_F(SandboxctlTest, JournalTasksAndInit) {
  Json::Value args;
  args["path"] = "/tmp/a";
  sandbox::Enter("exportCfx", args);
  Outcome journal = Sandboxctl({"journal"});
  EXPECT_EQ(journal.status, 0);
  EXPECT_NE(journal.out.find(" " + std::to_string(getpid()) + " exportCfx {\"path\":\"/tmp/a\"}\n"),
            std::string::npos)
      << journal.out;
  sandbox::Enter("other");
  Outcome only = Sandboxctl({"journal", "other"});
  EXPECT_EQ(only.out.find("exportCfx"), std::string::npos);
  EXPECT_NE(only.out.find(" other null\n"), std::string::npos) << only.out;

  QOR::Task("@administrators", "confbkp_bkp_1").setProperty("cfx_path", "/tmp/x");
  Outcome tasks = Sandboxctl({"tasks"});
  EXPECT_EQ(tasks.out,
            "confbkp_bkp_1 owner=@administrators pid=0 finished=no {\"cfx_path\":\"/tmp/x\"}\n");

  sandbox::AddFault("x", Json::Value(Json::objectValue), 1);
  ASSERT_EQ(Sandboxctl({"init"}).status, 0);
  EXPECT_TRUE(sandbox::ListFaults().empty());
  EXPECT_TRUE(sandbox::ReadJournal().empty());
  EXPECT_EQ(Sandboxctl({"tasks"}).out, "");

  // Switched off, calls go unrecorded, in this process as in any other.
  ASSERT_EQ(Sandboxctl({"journal", "--off"}).status, 0);
  sandbox::Enter("unrecorded");
  ASSERT_EQ(Sandboxctl({"journal", "--on"}).status, 0);
  sandbox::Enter("recorded");
  std::vector<sandbox::JournalEntry> entries = sandbox::ReadJournal();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].call, "recorded");
}

}  // namespace
