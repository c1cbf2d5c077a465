// A CGI wrapper for the HTTP benchmark: runs $VELT_BENCH_ENTRY with this
// request (same environment, input and output), then appends the child's peak
// resident memory in KiB to $VELT_BENCH_RSS_FILE.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {
void Ignore(int) {}
}  // namespace

int main() {
  const char* entry = getenv("VELT_BENCH_ENTRY");
  const char* out = getenv("VELT_BENCH_RSS_FILE");
  if (entry == nullptr || out == nullptr) return 1;
  // The server ends the request with SIGTERM once the response is complete;
  // the wrapper must still wait for the entry to learn its peak.
  struct sigaction action {};
  action.sa_handler = Ignore;
  sigaction(SIGTERM, &action, nullptr);
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    signal(SIGTERM, SIG_DFL);
    execl(entry, entry, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 1;
  }
  if (FILE* f = fopen(out, "a")) {
    fprintf(f, "%ld\n", usage.ru_maxrss);
    fclose(f);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
