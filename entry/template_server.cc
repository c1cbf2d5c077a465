// The entry's backend, pre-forked: a keeper that holds lighttpd's listening
// socket and keeps a template alive, and the template's spares, each of
// which accepts a connection itself and becomes that request's process.
#include "entry/template_server.h"

#include "entry/module_tables.h"
#include "entry/request_run.h"
#include "entry/scgi_header.h"
#include "sandbox/appliance/administrator.h"
#include "sandbox/state/fd.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace entry {
namespace {

using sandbox::Fd;

// lighttpd sends the head at once; a peer that does not is not waited for.
constexpr int kHeadPatienceMs = 10000;
// The listening socket, as lighttpd gives it to the backends it starts; the
// keeper, the template and its spares all hold it, and only spares accept.
constexpr int kListener = STDIN_FILENO;
// Spares the template keeps forked ahead, and their process name.
constexpr size_t kSpares = 4;
constexpr char kSpareName[] = "velt-spare";
constexpr char kTemplateName[] = "velt-template";
// A template that ends sooner than this after its start is replaced only
// this much later.
constexpr int kShortestLifeMs = 100;

using Clock = std::chrono::steady_clock;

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
// Holds no descriptor of the template's by then (RunSpare).
[[noreturn]] void RunChild(int conn) {
  if (dup2(conn, STDIN_FILENO) < 0 || dup2(conn, STDOUT_FILENO) < 0) _exit(1);
  close(conn);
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

// The state database of the backend's own state folder, opened by the spare
// itself (so no connection crosses a fork) with its schema read, as a
// request's login check would open it: a request for that state folder finds
// it open; one for another folder closes it and opens its own. A state that
// does not exist yet is left for the request to make.
void OpenStateAhead() {
  const char* dir = getenv("VELT_SANDBOX_STATE");
  struct stat database;
  if (dir == nullptr || *dir == '\0' ||
      stat((std::string(dir) + "/sandbox.db").c_str(), &database) != 0) {
    return;
  }
  try {
    sandbox::IsAdministrator("");
  } catch (const std::exception&) {
    // The request opens it again and meets the fault itself.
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

// A spare: forked before any connection comes, so that a request waits for
// no fork, it accepts the next connection itself. It never keeps the
// listening socket: it waits on the template's watch of it and takes the
// keeper's descriptor only to accept (pidfd_getfd), so that the keeper's own
// is all but always the socket's only one, and the keeper's end closes the
// socket in the same step. lighttpd, the moment it reaps its backend, looks
// whether the socket still answers; one still held by a process that is
// ending it takes for a backend that lives, and it never starts another.
// The spare is the keeper's child (the template forks it as a sibling) and,
// while it waits, dies with the keeper; it ends with the template too, so a
// connection it has not accepted stays in the backlog for the next
// template's spares. One it has accepted it serves to the end, whatever
// happens to the keeper or the template, and it says so on its line so that
// the template forks another spare.
[[noreturn]] void RunSpare(pid_t keeper, int taken, int watch, int keeper_fd) {
  // Told apart from the request processes by its name until it is one.
  prctl(PR_SET_NAME, kSpareName);
  // Nothing of the template's but its line, the watch and the keeper's
  // process descriptor: not another spare's line.
  const int high[] = {fcntl(taken, F_DUPFD, 10), fcntl(watch, F_DUPFD, 10),
                      fcntl(keeper_fd, F_DUPFD, 10)};
  for (int i = 0; i < 3; ++i) {
    if (high[i] < 0 || dup2(high[i], 3 + i) < 0) _exit(1);
  }
  taken = 3;
  watch = 4;
  keeper_fd = 5;
  if (syscall(SYS_close_range, 6u, ~0u, 0u) != 0) {
    for (int fd = 6; fd < 1024; ++fd) close(fd);
  }
  ResetSignals();
  OpenStateAhead();
  for (;;) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != keeper) _exit(0);
    // The line's write end reports an error once its reader, the template,
    // has gone; a spare stopped meanwhile sees it on waking.
    pollfd ready[] = {{taken, 0, 0}, {watch, POLLIN, 0}};
    if (poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    if (ready[0].revents != 0) _exit(0);
    if ((ready[1].revents & POLLIN) == 0) continue;
    // No signal may take an accepted connection: the keeper's end is looked
    // at once more instead (its descriptor cannot be had once it has ended).
    prctl(PR_SET_PDEATHSIG, 0);
    if (getppid() != keeper) _exit(0);
    Fd listener(static_cast<int>(syscall(SYS_pidfd_getfd, keeper_fd, kListener, 0u)));
    if (!listener.Valid()) _exit(0);
    // Non-blocking (the keeper made it so): every spare wakes, one wins.
    Fd conn(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Closed at once: while a spare has it, the keeper's end would leave the
    // socket open for a moment.
    listener.CloseNow();
    if (!conn.Valid() || !Trusted(conn.Get())) continue;
    prctl(PR_SET_NAME, "velt-entry");
    // A send, not a write: a template that has ended meanwhile must not end
    // this process with SIGPIPE; it forks no replacement, and needs none.
    const char mark = 1;
    send(taken, &mark, 1, MSG_NOSIGNAL);
    close(taken);
    close(watch);
    close(keeper_fd);
    RunChild(conn.Release());
  }
}

// A process forked as the caller's sibling, the child of its parent; like
// fork() otherwise (0 in the new process, -1 when refused).
pid_t ForkSibling() {
  return static_cast<pid_t>(syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0));
}

struct Spare {
  Fd taken;  // readable once the spare has a connection; hung up once it has ended
};

// The template: the entry's libraries and the module loaded, it keeps
// kSpares spares forked and accepts nothing itself. It dies with its keeper,
// as its spares do (RunSpare).
[[noreturn]] void RunTemplate(pid_t keeper) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != keeper) _exit(0);
  prctl(PR_SET_NAME, kTemplateName);
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    for (int fd = 3; fd < 1024; ++fd) close(fd);
  }
  // The spares' watch of the listening socket (an epoll instance, which does
  // not keep the socket open), and the keeper's process descriptor, through
  // which a spare takes the socket to accept; then the template's own copy
  // goes, leaving the keeper's alone.
  const int watch = epoll_create1(EPOLL_CLOEXEC);
  epoll_event readable{};
  readable.events = EPOLLIN;
  const int keeper_fd = static_cast<int>(syscall(SYS_pidfd_open, keeper, 0u));
  if (watch < 0 || epoll_ctl(watch, EPOLL_CTL_ADD, kListener, &readable) != 0 || keeper_fd < 0) {
    Say("cannot watch the listening socket: %s", strerror(errno));
    _exit(1);
  }
  // What each spare will do to accept, tried once here: where the system
  // refuses it (ptrace rules), no spare could ever accept, and saying so
  // beats forking spares that end at once.
  {
    Fd probe(static_cast<int>(syscall(SYS_pidfd_getfd, keeper_fd, kListener, 0u)));
    if (!probe.Valid()) {
      Say("cannot take the keeper's listening socket (pidfd_getfd): %s", strerror(errno));
      _exit(1);
    }
  }
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0 || dup3(null, kListener, O_CLOEXEC) < 0) _exit(1);
  close(null);
  Preload();
  std::vector<Spare> spares;
  bool refused_fork = false;
  for (;;) {
    while (spares.size() < kSpares && !refused_fork) {
      int line[2];
      if (pipe2(line, O_CLOEXEC) != 0) {
        refused_fork = true;
        break;
      }
      Fd ours(line[0]), theirs(line[1]);
      const pid_t pid = ForkSibling();
      if (pid == 0) {
        close(ours.Release());  // the spare must not be its own line's reader
        RunSpare(keeper, theirs.Get(), watch, keeper_fd);
      }
      if (pid < 0) {
        Say("cannot fork a request process: %s", strerror(errno));
        refused_fork = true;
        break;
      }
      spares.push_back(Spare{std::move(ours)});
    }
    std::vector<pollfd> ready;
    for (const Spare& spare : spares) ready.push_back({spare.taken.Get(), POLLIN, 0});
    if (poll(ready.data(), ready.size(), refused_fork ? 1000 : -1) < 0 && errno != EINTR) {
      Say("cannot watch its spares: %s", strerror(errno));
      _exit(1);
    }
    refused_fork = false;
    // Taken, or ended: either way no longer a spare.
    for (size_t i = ready.size(); i-- > 0;) {
      if (ready[i].revents != 0) spares.erase(spares.begin() + static_cast<long>(i));
    }
  }
}

// --- in the keeper -----------------------------------------------------------

bool IsListeningSocket(int fd) {
  int listening = 0;
  socklen_t size = sizeof listening;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

struct Running {
  pid_t pid = -1;
  Clock::time_point started{};
};

// Starts a template; false (said why) when it cannot.
bool StartTemplate(Running& template_) {
  const pid_t keeper = getpid();
  const pid_t pid = fork();
  if (pid == 0) RunTemplate(keeper);
  if (pid < 0) {
    Say("cannot fork the template: %s", strerror(errno));
    return false;
  }
  template_.pid = pid;
  template_.started = Clock::now();
  return true;
}

std::string HowItEnded(pid_t pid, int status) {
  return std::to_string(pid) + ") " +
         (WIFSIGNALED(status) ? "was killed by signal " + std::to_string(WTERMSIG(status))
                              : "ended with status " + std::to_string(WEXITSTATUS(status)));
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
  // Where ptrace reaches only a process's own descendants (Yama's scope 1),
  // the spares, this process's children, still may take its listening socket;
  // where no such rule is in force the call fails and changes nothing.
  prctl(PR_SET_PTRACER, getpid(), 0, 0, 0);
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child_ended, nullptr);
  Fd events(signalfd(-1, &child_ended, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!events.Valid()) {
    Say("cannot watch its children: %s; not started", strerror(errno));
    return 1;
  }
  // Spares wait for it side by side, and each must see its template's end
  // between two tries: none may sleep in accept.
  const int flags = fcntl(kListener, F_GETFL);
  if (flags < 0 || fcntl(kListener, F_SETFL, flags | O_NONBLOCK) != 0) {
    Say("cannot make the listening socket non-blocking: %s; not started", strerror(errno));
    return 1;
  }
  // This process holds the listening socket and keeps a template, and
  // accepts nothing: while a template is replaced, or its spares are all
  // busy, connections wait in the backlog rather than being refused, and a
  // connection is either in the backlog or accepted by the one process that
  // answers it. A template that ends is replaced at once.
  Running template_;
  Clock::time_point next_start = Clock::now();
  for (;;) {
    if (template_.pid < 0 && Clock::now() >= next_start) {
      if (!StartTemplate(template_)) {
        next_start = Clock::now() + std::chrono::seconds(1);
      }
    }
    int timeout = -1;
    if (template_.pid < 0) {
      timeout = static_cast<int>(std::max<long long>(
          0, std::chrono::ceil<std::chrono::milliseconds>(next_start - Clock::now()).count()));
    }
    pollfd ready{events.Get(), POLLIN, 0};
    if (poll(&ready, 1, timeout) < 0) {
      if (errno == EINTR) continue;
      Say("cannot watch the template: %s", strerror(errno));
      return 1;
    }
    if ((ready.revents & POLLIN) == 0) continue;
    signalfd_siginfo info;
    while (read(events.Get(), &info, sizeof info) > 0) {
    }
    int status = 0;
    pid_t ended;
    while ((ended = waitpid(-1, &status, WNOHANG)) > 0) {
      if (ended != template_.pid) continue;
      const std::string how = HowItEnded(ended, status);
      Say("the template (pid %s; starting another", how.c_str());
      // One that cannot live is not started again in a loop that takes a core.
      next_start = Clock::now() - template_.started < std::chrono::milliseconds(kShortestLifeMs)
                       ? Clock::now() + std::chrono::milliseconds(kShortestLifeMs)
                       : Clock::now();
      template_ = Running();
    }
  }
}

}  // namespace entry
