// A child is reaped; another process is watched through a pidfd, which polls
// readable when it ends.
#include "sandbox/testing/process_end.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace sandbox {

bool WaitForEnd(pid_t pid, int* status) {
  if (pid <= 0 || pid == getpid()) return false;
  int wstatus = 0;
  pid_t reaped;
  do {
    reaped = waitpid(pid, &wstatus, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == pid) {
    if (status) *status = wstatus;
    return true;
  }
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;  // gone already
  pollfd watch = {fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&watch, 1, -1);
  } while (ready < 0 && errno == EINTR);
  close(fd);
  return ready == 1;
}

}  // namespace sandbox
