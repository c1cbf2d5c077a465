// The entry's template: accepts lighttpd's SCGI connections and forks a
// request process for each.
#include "entry/template_server.h"

#include "entry/module_tables.h"
#include "entry/request_run.h"
#include "entry/scgi_header.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace entry {
namespace {

// lighttpd sends the head at once; a peer that does not is not waited for.
constexpr int kHeadPatienceMs = 10000;
// The listening socket, as lighttpd gives it to the backends it starts.
constexpr int kListener = STDIN_FILENO;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

void Say(const char* format, const char* detail) {
  fprintf(stderr, "velt-entry[%d]: ", static_cast<int>(getpid()));
  fprintf(stderr, format, detail);
  fputc('\n', stderr);
}

// --- in the child ------------------------------------------------------------

// Programs the module runs inherit the mask and dispositions; the template's
// (SIGCHLD blocked, whatever lighttpd left ignored) are no request's.
void ResetSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The connection becomes standard input and output, the head's variables the
// whole environment: the process is then what a CGI run of the entry is.
[[noreturn]] void RunChild(int conn) {
  // The listener (standard input) goes first: a template that has ended
  // leaves no socket that still accepts.
  if (dup2(conn, STDIN_FILENO) < 0 || dup2(conn, STDOUT_FILENO) < 0) _exit(1);
  // Nothing else of the template's: the accepted copy, its signal descriptor.
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    for (int fd = 3; fd < 1024; ++fd) close(fd);
  }
  ResetSignals();
  std::string why;
  auto variables = ReadScgiHead(STDIN_FILENO, kHeadPatienceMs, &why);
  if (!variables) {
    // No request to answer: lighttpd answers the client itself.
    Say("a connection without a request head: %s", why.c_str());
    _exit(1);
  }
  clearenv();
  for (const auto& [name, value] : *variables) setenv(name.c_str(), value.c_str(), 1);
  // exit, not _exit: the request ends as a direct run does (atexit work, streams flushed).
  exit(RunRequest());
}

// --- in the template ---------------------------------------------------------

// What every request would map and relocate: bound now, once, so that a
// child finds it done. Nothing here opens a file a request uses: an SQLite
// connection must never cross a fork.
void Preload() {
  sqlite3_initialize();
  const std::string module = ModulePath();
  // Kept for the template's life; a request's own dlopen of the same path finds it loaded.
  if (dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
    const char* why = dlerror();
    Say("cannot preload the module (requests load it themselves): %s", why ? why : "");
  }
}

// A request runs with this process's rights: only its own user may ask.
bool Trusted(int conn) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  if (peer.uid == getuid()) return true;
  const std::string who =
      std::to_string(peer.uid) + " (pid " + std::to_string(peer.pid) + "): not this server's user";
  Say("refused a request from uid %s", who.c_str());
  return false;
}

bool IsListeningSocket(int fd) {
  int listening = 0;
  socklen_t size = sizeof listening;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

// Forks the process of one accepted connection.
void Fork(int conn) {
  pid_t pid = fork();
  if (pid == 0) RunChild(conn);
  if (pid < 0) {
    // The connection closes unanswered; lighttpd answers the client with a 5xx.
    Say("cannot fork a request process: %s", strerror(errno));
  }
}

}  // namespace

int ServeTemplate() {
  // It ends with the web server, which starts another with itself.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) {
    Say("%s", "not started: the process that started it has ended");
    return 1;
  }
  if (!IsListeningSocket(kListener)) {
    Say("%s", "not started: standard input is not a listening socket");
    return 1;
  }
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child_ended, nullptr);
  Fd events(signalfd(-1, &child_ended, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!events.Valid()) {
    Say("cannot watch its children: %s; not started", strerror(errno));
    return 1;
  }
  Preload();
  for (;;) {
    pollfd ready[] = {{kListener, POLLIN, 0}, {events.Get(), POLLIN, 0}};
    if (poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Say("cannot wait for connections: %s", strerror(errno));
      return 1;
    }
    if (ready[1].revents & POLLIN) {
      signalfd_siginfo info;
      while (read(events.Get(), &info, sizeof info) > 0) {
      }
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    }
    if (ready[0].revents & POLLIN) {
      Fd conn(accept4(kListener, nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.Valid() || !Trusted(conn.Get())) continue;
      Fork(conn.Get());
    }
  }
}

}  // namespace entry
