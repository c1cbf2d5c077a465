#include "sandbox/state/default_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Restores VELT_SANDBOX_STATE as it was when the test began.
class StateVariable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("VELT_SANDBOX_STATE")) saved_ = v, had_ = true;
  }
  void TearDown() override {
    if (had_)
      setenv("VELT_SANDBOX_STATE", saved_.c_str(), 1);
    else
      unsetenv("VELT_SANDBOX_STATE");
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST_F(StateVariable, FallbackFillsAnUnsetOrEmptyVariable) {
  for (const char* before : {static_cast<const char*>(nullptr), ""}) {
    if (before)
      setenv("VELT_SANDBOX_STATE", before, 1);
    else
      unsetenv("VELT_SANDBOX_STATE");
    EXPECT_EQ(sandbox::UseStateFolderOr("/checkout/state"), "/checkout/state");
    EXPECT_STREQ(std::getenv("VELT_SANDBOX_STATE"), "/checkout/state");
  }
}

TEST_F(StateVariable, VariableOverridesTheFallback) {
  setenv("VELT_SANDBOX_STATE", "/elsewhere", 1);
  EXPECT_EQ(sandbox::UseStateFolderOr("/checkout/state"), "/elsewhere");
  EXPECT_STREQ(std::getenv("VELT_SANDBOX_STATE"), "/elsewhere");
}

// Field 22 of /proc/PID/stat, as tools/run.sh records it.
std::string StartTimeOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line.substr(line.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return field;
}

class RunRecords : public StateVariable {
 protected:
  void SetUp() override {
    StateVariable::SetUp();
    char pattern[] = "/tmp/velt-run-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    unsetenv("VELT_SANDBOX_STATE");
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    StateVariable::TearDown();
  }
  void Record(const std::string& pid, const std::string& started, const std::string& state) {
    std::ofstream(dir_ + "/" + pid) << started << "\n" << state << "\n";
  }
  std::string dir_;
};

TEST_F(RunRecords, OnlyRecordsOfProcessesThatStillRunCount) {
  const std::string self = std::to_string(getpid());
  Record(self, StartTimeOf(getpid()), "/states/running");
  Record(self + "0", StartTimeOf(getpid()), "/states/no-such-process");  // a pid nobody has, likely
  Record("1", "1", "/states/pid-reused");  // pid 1 runs, but did not start then
  Record("not-a-pid", StartTimeOf(getpid()), "/states/odd-name");
  EXPECT_EQ(sandbox::RunningStates(dir_), std::vector<std::string>{"/states/running"});

  sandbox::ToolState chosen = sandbox::ChooseToolState(dir_, "/checkout/state");
  EXPECT_EQ(chosen.folder, "/states/running");
  EXPECT_FALSE(chosen.why.empty());
  EXPECT_STREQ(std::getenv("VELT_SANDBOX_STATE"), "/states/running");
}

TEST_F(RunRecords, ANamedStateWinsAndSeveralAppliancesAreNotGuessedAmong) {
  const std::string self = std::to_string(getpid());
  Record(self, StartTimeOf(getpid()), "/states/a");
  Record(std::to_string(getppid()), StartTimeOf(getppid()), "/states/b");
  EXPECT_THROW(sandbox::ChooseToolState(dir_, "/checkout/state"), std::runtime_error);

  setenv("VELT_SANDBOX_STATE", "/named", 1);
  sandbox::ToolState chosen = sandbox::ChooseToolState(dir_, "/checkout/state");
  EXPECT_EQ(chosen.folder, "/named");
  EXPECT_TRUE(chosen.why.empty());
}

TEST_F(RunRecords, NoneRunsOrTheFolderIsNotPrivate) {
  Record(std::to_string(getpid()), StartTimeOf(getpid()), "/states/a");
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // another user could have planted it
  EXPECT_TRUE(sandbox::RunningStates(dir_).empty());
  sandbox::ToolState chosen = sandbox::ChooseToolState(dir_, "/checkout/state");
  EXPECT_EQ(chosen.folder, "/checkout/state");
  EXPECT_FALSE(chosen.why.empty());
  EXPECT_TRUE(sandbox::RunningStates(dir_ + "/missing").empty());
}

}  // namespace
