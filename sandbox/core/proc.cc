// Processes: fork with a clean break from the request, liveness, and running a
// program without a shell.
#include "platform/veltcore/veltcore.h"
#include "sandbox/core/last_error.h"
#include "sandbox/state/fault_plan.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Puts standard input and output on /dev/null, so that whoever reads this
// process's output (the web server) sees it end when the parent ends. Standard
// error stays where it was (the server's error log), so the child's log lines
// are kept; only a closed one is filled with /dev/null, so that no file the
// child opens later lands on descriptor 2.
void DetachStandardStreams() {
  int null = open("/dev/null", O_RDWR);
  if (null < 0) return;
  dup2(null, 0);
  dup2(null, 1);
  if (fcntl(2, F_GETFD) < 0) dup2(null, 2);
  if (null > 2) close(null);
}

// The state letter of /proc/<pid>/stat, or 0 when it cannot be read.
char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The command name is in parentheses and may itself hold ") ".
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

}  // namespace

extern "C" {

pid_t VLIBCProcFork(void) {
  if (std::optional<sandbox::Answer> answer = sandbox::Enter("VLIBCProcFork")) {
    int result = answer->get("result", -1).asInt();
    if (result < 0) VELT_SET_ERROR_FROM(*answer, EAGAIN);
    return result;
  }
  pid_t pid = fork();
  if (pid < 0) {
    VELT_SET_ERROR(errno);
    return -1;
  }
  if (pid == 0) DetachStandardStreams();
  return pid;
}

int VLIBCProcAlive(pid_t pid) {
  Json::Value args;
  args["pid"] = pid;
  if (std::optional<sandbox::Answer> answer = sandbox::Enter("VLIBCProcAlive", args)) {
    return answer->get("result", 0).asInt();
  }
  if (pid <= 0) return 0;
  if (kill(pid, 0) != 0 && errno == ESRCH) return 0;
  // EPERM: someone else's process, but it runs. A zombie has ended already.
  char state = ProcessState(pid);
  if (state == 'Z' || state == 'X') return 0;
  return 1;
}

// Runs through posix_spawn, which forks and execs without a shell and reports
// a program that could not be started. The program's standard input is
// /dev/null and its standard output goes to standard error, so that nothing it
// prints can mix into the response this process writes.
int VLIBCExec(const char* program, const char* arg1, const char* arg2, const char* arg3,
              const char* arg4) {
  std::vector<const char*> argv;
  argv.push_back(program);
  Json::Value args;
  args["program"] = program ? Json::Value(program) : Json::Value();
  args["args"] = Json::Value(Json::arrayValue);
  for (const char* arg : {arg1, arg2, arg3, arg4}) {
    if (!arg) continue;
    argv.push_back(arg);
    args["args"].append(arg);
  }
  argv.push_back(nullptr);
  if (std::optional<sandbox::Answer> answer = sandbox::Enter("VLIBCExec", args)) {
    int result = answer->get("result", -1).asInt();
    if (result < 0) VELT_SET_ERROR_FROM(*answer, ENOENT);
    return result;
  }
  if (!program || !*program) {
    VELT_SET_ERROR(EINVAL);
    return -1;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (fcntl(2, F_GETFD) >= 0) {
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  } else {  // no standard error to send it to
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  int rc =
      posix_spawn(&pid, program, &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    VELT_SET_ERROR(rc);
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      VELT_SET_ERROR(errno);
      return -1;
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Killed by a signal: the shell's convention, so it never reads as success.
  return 128 + WTERMSIG(status);
}

}  // extern "C"
