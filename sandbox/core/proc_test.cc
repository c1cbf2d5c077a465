#include "platform/veltcore/veltcore.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/state/temp_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace {

class ProcTest : public ::testing::Test {
 protected:
  sandbox::TempStateDir state_;

  std::string File(const std::string& name, const std::string& content) {
    std::string path = state_.Path() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
};

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

pid_t SleepingChild() {
  pid_t pid = fork();
  if (pid == 0) {
    pause();
    _exit(0);
  }
  return pid;
}

TEST_F(ProcTest, AliveTellsRunningFromGone) {
  EXPECT_EQ(VLIBCProcAlive(0), 0);
  EXPECT_EQ(VLIBCProcAlive(-1), 0);
  EXPECT_NE(VLIBCProcAlive(getpid()), 0);
  EXPECT_NE(VLIBCProcAlive(1), 0);

  pid_t running = SleepingChild();
  EXPECT_NE(VLIBCProcAlive(running), 0);

  // Killed but not reaped: a zombie counts as gone.
  ASSERT_EQ(kill(running, SIGKILL), 0);
  siginfo_t info;
  ASSERT_EQ(waitid(P_PID, running, &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(VLIBCProcAlive(running), 0);

  ASSERT_EQ(waitpid(running, nullptr, 0), running);
  EXPECT_EQ(VLIBCProcAlive(running), 0);
}

// Runs `body` in a child made by VLIBCProcFork and returns its exit status.
template <typename Body>
int InForkedChild(Body body) {
  pid_t pid = VLIBCProcFork();
  if (pid == 0) _exit(body());
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool IsDevNull(int fd) {
  struct stat null, st;
  return stat("/dev/null", &null) == 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
         st.st_rdev == null.st_rdev;
}

TEST_F(ProcTest, ForkedChildKeepsStandardErrorAndDropsInputAndOutput) {
  // Standard error on a log file, as the web server gives it to the request.
  std::string log = state_.Path() + "/error.log";
  fflush(stderr);
  int saved = dup(2);
  int file = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  ASSERT_GE(file, 0);
  dup2(file, 2);
  close(file);
  int status = InForkedChild([] {
    if (!IsDevNull(0) || !IsDevNull(1) || IsDevNull(2)) return 1;
    return write(2, "child line\n", 11) == 11 ? 0 : 2;
  });
  dup2(saved, 2);
  close(saved);
  EXPECT_EQ(status, 0);
  std::ifstream in(log);
  std::string line;
  EXPECT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "child line");
  EXPECT_EQ(sandbox::JournalOf("VLIBCProcFork").size(), 1u);
}

TEST_F(ProcTest, ForkedChildOfAProcessWithoutStandardErrorGetsDevNull) {
  sandbox::Enter("open");  // the database's files take descriptors above 2 first
  fflush(stderr);
  int saved = dup(2);
  close(2);
  int status = InForkedChild([] { return IsDevNull(0) && IsDevNull(1) && IsDevNull(2) ? 0 : 1; });
  dup2(saved, 2);
  close(saved);
  EXPECT_EQ(status, 0);
}

TEST_F(ProcTest, PlannedForkFailureSetsTheLastError) {
  Json::Value fail;
  fail["errno"] = EAGAIN;
  sandbox::ScopedFault fault("VLIBCProcFork", fail, 1);
  EXPECT_EQ(VLIBCProcFork(), -1);
  EXPECT_EQ(VLIBCErrGet(), EAGAIN);
  EXPECT_STREQ(VLIBCErrorGetFile(), "proc.cc");
  EXPECT_GT(VLIBCErrorGetLine(), 0);
}

TEST_F(ProcTest, ExecReturnsTheExitStatus) {
  std::string plain = File("plain.txt", std::string(100000, 'x'));
  std::string notGzip = File("not.gz", "hello");
  std::string trailing = File("trailing.gz", "");
  std::string gzipped = plain + ".gz";
  ASSERT_EQ(VLIBCExec("/bin/gzip", "-k", plain.c_str(), nullptr, nullptr), 0);
  {  // gzip data followed by garbage: gunzip warns with status 2
    std::ifstream in(gzipped, std::ios::binary);
    std::ofstream out(trailing, std::ios::binary);
    out << in.rdbuf() << "garbage";
  }

  struct Case {
    const char* program;
    const char* arg1;
    const char* arg2;
    int status;
  } cases[] = {
      {"/bin/true", nullptr, nullptr, 0},         {"/bin/false", nullptr, nullptr, 1},
      {"/bin/gunzip", "-t", gzipped.c_str(), 0},  {"/bin/gunzip", "-t", notGzip.c_str(), 1},
      {"/bin/gunzip", "-t", trailing.c_str(), 2}, {"/no/such/program", nullptr, nullptr, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + std::string(" ") + (c.arg2 ? c.arg2 : ""));
    EXPECT_EQ(VLIBCExec(c.program, c.arg1, c.arg2, nullptr, nullptr), c.status);
  }
  EXPECT_EQ(VLIBCErrGet(), ENOENT);
}

TEST_F(ProcTest, ExecPassesArgumentsWithoutAShell) {
  std::string odd = File("a file; rm -rf x", "data");
  EXPECT_EQ(VLIBCExec("/bin/gzip", nullptr, odd.c_str(), nullptr, nullptr), 0);
  EXPECT_TRUE(Exists(odd + ".gz"));
  EXPECT_FALSE(Exists(odd));

  std::vector<sandbox::JournalEntry> runs = sandbox::JournalOf("VLIBCExec");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args["program"], "/bin/gzip");
  ASSERT_EQ(runs[0].args["args"].size(), 1u);
  EXPECT_EQ(runs[0].args["args"][0], odd);
}

TEST_F(ProcTest, ExecKeepsTheProgramsOutputOffStandardOutput) {
  std::string captured = state_.Path() + "/stdout";
  fflush(stdout);
  int saved = dup(1);
  int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  dup2(file, 1);
  close(file);
  int status = VLIBCExec("/bin/echo", "leak", nullptr, nullptr, nullptr);
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(status, 0);
  struct stat st;
  ASSERT_EQ(stat(captured.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(ProcTest, ExecRunsWithoutStandardStreams) {
  std::string plain = File("plain.txt", "data");
  pid_t pid = fork();
  if (pid == 0) {
    sandbox::Enter("open");  // the database's files take descriptors above 2 first
    for (int fd = 0; fd <= 2; ++fd) close(fd);
    _exit(VLIBCExec("/bin/gzip", plain.c_str(), nullptr, nullptr, nullptr) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(Exists(plain + ".gz"));
}

TEST_F(ProcTest, ExecOfAKilledProgramIsNotSuccess) {
  EXPECT_EQ(VLIBCExec("/bin/sh", "-c", "kill -9 $$", nullptr, nullptr), 128 + SIGKILL);
}

TEST_F(ProcTest, PlannedExecStatusRunsNothing) {
  std::string plain = File("plain.txt", "data");
  Json::Value answer;
  answer["result"] = 2;
  answer["match"]["program"] = "/bin/gzip";
  sandbox::ScopedFault fault("VLIBCExec", answer, 1);
  EXPECT_EQ(VLIBCExec("/bin/true", nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(VLIBCExec("/bin/gzip", plain.c_str(), nullptr, nullptr, nullptr), 2);
  EXPECT_TRUE(Exists(plain));
  EXPECT_FALSE(Exists(plain + ".gz"));
}

}  // namespace
