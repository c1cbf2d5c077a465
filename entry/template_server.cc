// The entry's backend: a keeper that accepts lighttpd's SCGI connections and
// hands them to the template, which forks a request process for each.
#include "entry/template_server.h"

#include "entry/module_tables.h"
#include "entry/request_run.h"
#include "entry/scgi_header.h"
#include "sandbox/appliance/administrator.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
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
#include <map>
#include <string>
#include <vector>

namespace entry {
namespace {

// lighttpd sends the head at once; a peer that does not is not waited for.
constexpr int kHeadPatienceMs = 10000;
// The listening socket, as lighttpd gives it to the backends it starts.
constexpr int kListener = STDIN_FILENO;
// Spares the template keeps forked ahead, and their process name.
constexpr size_t kSpares = 4;
constexpr char kSpareName[] = "velt-spare";
// Connections handed to the template and not yet taken, at most: past that
// the template is stuck (stopped), and the rest wait in the backlog.
constexpr size_t kMostUntaken = 64;
// How long the keeper waits for what an ended template's processes took.
constexpr int kLastAcksMs = 1000;
// A template that ends sooner than this after its start is replaced only
// this much later.
constexpr int kShortestLifeMs = 100;

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) close(fd_);
      fd_ = other.Release();
    }
    return *this;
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

// One connection from the keeper, with its number; invalid at the end of
// the channel (-1) or when the message held none (-2).
Fd Receive(int channel, uint64_t* number) {
  iovec part{number, sizeof *number};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return Fd(-1);
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  if (n != sizeof *number || c == nullptr || c->cmsg_type != SCM_RIGHTS ||
      c->cmsg_len != CMSG_LEN(sizeof(int))) {
    return Fd(-2);
  }
  int conn;
  memcpy(&conn, CMSG_DATA(c), sizeof conn);
  return Fd(conn);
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

// A spare: forked before any connection comes, so that a request waits for
// no fork, it takes the next connection off the keeper's channel itself. It
// dies with the template until it has one; from then on it is the request's
// process, and tells the keeper (which then lets its copy go) and the
// template (which forks another spare) over a line of its own.
[[noreturn]] void RunSpare(pid_t template_pid, int channel, int taken) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != template_pid) _exit(0);
  // Told apart from the request processes by its name until it is one.
  prctl(PR_SET_NAME, kSpareName);
  // Nothing of the template's but the channel and the line to it: not its
  // signal descriptor, nor another spare's line.
  const int high_channel = fcntl(channel, F_DUPFD, 10), high_taken = fcntl(taken, F_DUPFD, 10);
  if (high_channel < 0 || high_taken < 0 || dup2(high_channel, 3) < 0 || dup2(high_taken, 4) < 0) {
    _exit(1);
  }
  channel = 3;
  taken = 4;
  if (syscall(SYS_close_range, 5u, ~0u, 0u) != 0) {
    for (int fd = 5; fd < 1024; ++fd) close(fd);
  }
  ResetSignals();
  OpenStateAhead();
  uint64_t number = 0;
  Fd conn = Receive(channel, &number);
  while (conn.Get() == -2) conn = Receive(channel, &number);
  if (!conn.Valid()) _exit(0);  // the keeper has ended
  prctl(PR_SET_PDEATHSIG, 0);
  // A template that ended first took this spare's claim with it: the keeper
  // hands the connection to the next template, so this process must not run it.
  if (getppid() != template_pid) _exit(0);
  if (send(channel, &number, sizeof number, MSG_NOSIGNAL) != sizeof number) _exit(0);
  prctl(PR_SET_NAME, "velt-entry");
  // A send, not a write: a template that has ended meanwhile must not end
  // this process with SIGPIPE; it forks no replacement, and needs none.
  const char mark = 1;
  send(taken, &mark, 1, MSG_NOSIGNAL);
  close(taken);
  close(channel);
  RunChild(conn.Release());
}

struct Spare {
  pid_t pid;
  Fd taken;  // readable once the spare has a connection, or has ended
};

// The template: the entry's libraries and the module loaded, it keeps
// kSpares forked spares. It dies with its keeper; it never holds the
// listening socket, so that the socket goes with the keeper at once and
// lighttpd, finding it gone, starts another keeper.
[[noreturn]] void RunTemplate(pid_t keeper, int channel, int events) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != keeper) _exit(0);
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0 || dup3(null, kListener, O_CLOEXEC) < 0) _exit(1);
  close(null);
  // Nothing else of the keeper's: not its end of the channel, nor its copies
  // of connections it has still to see taken (each must end when its
  // request's process closes it).
  const int high_channel = fcntl(channel, F_DUPFD_CLOEXEC, 10);
  const int high_events = fcntl(events, F_DUPFD_CLOEXEC, 10);
  if (high_channel < 0 || high_events < 0 || dup3(high_channel, 3, O_CLOEXEC) < 0 ||
      dup3(high_events, 4, O_CLOEXEC) < 0) {
    _exit(1);
  }
  channel = 3;
  events = 4;
  if (syscall(SYS_close_range, 5u, ~0u, 0u) != 0) {
    for (int fd = 5; fd < 1024; ++fd) close(fd);
  }
  Preload();
  std::vector<Spare> spares;
  bool refused_fork = false;
  for (;;) {
    while (spares.size() < kSpares && !refused_fork) {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        refused_fork = true;
        break;
      }
      Fd ours(pair[0]), theirs(pair[1]);
      const pid_t self = getpid();
      const pid_t pid = fork();
      if (pid == 0) {
        RunSpare(self, channel, theirs.Get());
      }
      if (pid < 0) {
        Say("cannot fork a request process: %s", strerror(errno));
        refused_fork = true;
        break;
      }
      spares.push_back(Spare{pid, std::move(ours)});
    }
    std::vector<pollfd> ready = {{events, POLLIN, 0}};
    for (const Spare& spare : spares) ready.push_back({spare.taken.Get(), POLLIN, 0});
    if (poll(ready.data(), ready.size(), refused_fork ? 1000 : -1) < 0 && errno != EINTR) {
      Say("cannot watch its spares: %s", strerror(errno));
      _exit(1);
    }
    refused_fork = false;
    if (ready[0].revents & POLLIN) {
      signalfd_siginfo info;
      while (read(events, &info, sizeof info) > 0) {
      }
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    }
    // Taken, or ended: either way no longer a spare.
    for (size_t i = ready.size(); i-- > 1;) {
      if (ready[i].revents != 0) spares.erase(spares.begin() + static_cast<long>(i - 1));
    }
  }
}

// --- in the keeper -----------------------------------------------------------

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

// Hands `conn`, numbered, to the template; false when the channel took nothing.
bool Hand(int channel, uint64_t number, int conn) {
  iovec part{&number, sizeof number};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &conn, sizeof conn);
  ssize_t n;
  do {
    n = sendmsg(channel, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == sizeof number;
}

struct Running {
  pid_t pid = -1;
  Fd channel{};
  Clock::time_point started{};
};

// Starts a template; false (said why) when it cannot.
bool StartTemplate(int events, Running& template_) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    Say("cannot make the template's channel: %s", strerror(errno));
    return false;
  }
  Fd ours(pair[0]), theirs(pair[1]);
  const pid_t keeper = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    close(ours.Release());  // the keeper's end: its end of the stream is the keeper's end
    RunTemplate(keeper, theirs.Get(), events);
  }
  if (pid < 0) {
    Say("cannot fork the template: %s", strerror(errno));
    return false;
  }
  template_.pid = pid;
  template_.channel = Fd(ours.Release());
  template_.started = Clock::now();
  return true;
}

// Forgets the connections the template's processes say they took; with
// `patience_ms`, reads until the channel's end (every process of an ended
// template gone), waiting at most that long.
void TakeAcks(int channel, std::map<uint64_t, Fd>& untaken, int patience_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(patience_ms);
  for (;;) {
    uint64_t taken;
    ssize_t n = recv(channel, &taken, sizeof taken, MSG_DONTWAIT);
    if (n == sizeof taken) {
      untaken.erase(taken);
      continue;
    }
    if (n == 0 || patience_ms == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready{channel, POLLIN, 0};
    if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) == 0) return;
  }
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
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child_ended, nullptr);
  Fd events(signalfd(-1, &child_ended, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!events.Valid()) {
    Say("cannot watch its children: %s; not started", strerror(errno));
    return 1;
  }
  // This process holds the listening socket and keeps a template: while one
  // is replaced, or busy, connections wait in the backlog rather than being
  // refused; a template that ends is replaced at once, and is handed again
  // what the one before had not taken.
  Running template_;
  std::map<uint64_t, Fd> untaken;  // handed (or to hand) and not yet taken, by number
  uint64_t numbered = 0;
  Clock::time_point next_start = Clock::now();
  for (;;) {
    if (template_.pid < 0 && Clock::now() >= next_start) {
      if (StartTemplate(events.Get(), template_)) {
        for (const auto& [number, conn] : untaken) {
          Hand(template_.channel.Get(), number, conn.Get());
        }
      } else {
        next_start = Clock::now() + std::chrono::seconds(1);
      }
    }
    int timeout = -1;
    if (template_.pid < 0) {
      timeout = static_cast<int>(std::max<long long>(
          0, std::chrono::ceil<std::chrono::milliseconds>(next_start - Clock::now()).count()));
    }
    // A connection is taken only when the template can be handed it (a
    // stopped one takes none), else it waits in the backlog.
    bool room = false;
    if (template_.pid >= 0 && untaken.size() < kMostUntaken) {
      pollfd channel{template_.channel.Get(), POLLOUT, 0};
      room = poll(&channel, 1, 0) == 1 && channel.revents == POLLOUT;
    }
    const int channel = template_.pid >= 0 ? template_.channel.Get() : -1;
    pollfd ready[] = {
        {events.Get(), POLLIN, 0}, {channel, POLLIN, 0}, {room ? kListener : -1, POLLIN, 0}};
    if (poll(ready, 3, timeout) < 0) {
      if (errno == EINTR) continue;
      Say("cannot wait for connections: %s", strerror(errno));
      return 1;
    }
    // What the template's processes took, first: a connection taken must
    // never be handed again.
    if (ready[1].revents & POLLIN) TakeAcks(channel, untaken, 0);
    if (ready[0].revents & POLLIN) {
      signalfd_siginfo info;
      while (read(events.Get(), &info, sizeof info) > 0) {
      }
      int status = 0;
      pid_t ended;
      while ((ended = waitpid(-1, &status, WNOHANG)) > 0) {
        if (ended != template_.pid) continue;
        const std::string how = HowItEnded(ended, status);
        Say("the template (pid %s; starting another", how.c_str());
        // Every process that could still say it took one ends soon (dies with
        // the template, or closes the channel once it has said so).
        TakeAcks(template_.channel.Get(), untaken, kLastAcksMs);
        // One that cannot live is not started again in a loop that takes a core.
        next_start = Clock::now() - template_.started < std::chrono::milliseconds(kShortestLifeMs)
                         ? Clock::now() + std::chrono::milliseconds(kShortestLifeMs)
                         : Clock::now();
        template_ = Running();
      }
      continue;
    }
    if (!room || (ready[2].revents & POLLIN) == 0) continue;
    // Only this process accepts, and only once the socket is readable.
    Fd conn(accept4(kListener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.Valid() || !Trusted(conn.Get())) continue;
    // One the template cannot take now goes to the next template.
    Hand(template_.channel.Get(), ++numbered, conn.Get());
    untaken.emplace(numbered, std::move(conn));
  }
}

}  // namespace entry
