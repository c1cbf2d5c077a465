// The entry's template: accepts fronts, forks a request process for each,
// and tells each front how its process ended.
#include "entry/template_server.h"

#include "entry/handoff.h"
#include "entry/module_tables.h"
#include "entry/request_run.h"
#include "sandbox/backup/config_store.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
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

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

void Say(const char* format, const char* detail) {
  fprintf(stderr, "velt-entry[%d]: ", static_cast<int>(getpid()));
  fprintf(stderr, format, detail);
  fputc('\n', stderr);
}

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Sends `size` bytes as one message, with `attached` (when not negative) as a
// descriptor; false unless all of it went.
bool SendWith(int socket, const void* bytes, size_t size, int attached) {
  iovec part{const_cast<void*>(bytes), size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (attached >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &attached, sizeof attached);
  }
  ssize_t n;
  do {
    n = sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

// Sends one reply, with `attached` (when not negative) as a descriptor. A
// front that has gone is no error of the template's.
bool Reply(int conn, HandoffReplyKind kind, int value, int attached) {
  HandoffReply reply{kind, value};
  return SendWith(conn, &reply, sizeof reply, attached);
}

// --- in the child ------------------------------------------------------------

// Reads exactly `size` bytes; false at the end of the stream or on an error.
bool ReadAll(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

struct Handed {
  HandoffRequest request{};
  std::vector<Fd> fds;
  std::vector<char> environment;
};

// The front's request: its fixed part with the descriptors, then its environment.
bool ReceiveRequest(int conn, Handed& handed) {
  iovec part{&handed.request, sizeof handed.request};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * VELT_HANDOFF_FDS)];
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(conn, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      handed.fds.emplace_back(fd);
    }
  }
  if ((message.msg_flags & MSG_CTRUNC) != 0 || handed.fds.size() != VELT_HANDOFF_FDS) return false;
  char* rest = reinterpret_cast<char*>(&handed.request) + n;
  if (!ReadAll(conn, rest, sizeof handed.request - static_cast<size_t>(n))) return false;
  const HandoffRequest& r = handed.request;
  if (r.mark != VELT_HANDOFF_MARK || r.env_bytes > VELT_HANDOFF_MAX_ENV ||
      r.limit_count > VELT_HANDOFF_RLIMITS) {
    return false;
  }
  handed.environment.resize(r.env_bytes);
  return ReadAll(conn, handed.environment.data(), r.env_bytes) &&
         (r.env_bytes == 0 || handed.environment.back() == '\0');
}

rlim_t LimitOf(uint64_t value) {
  return value == VELT_HANDOFF_UNLIMITED ? RLIM_INFINITY : static_cast<rlim_t>(value);
}

// The resource limits of this process, read once while it waits as a spare.
struct Limits {
  rlimit now[RLIM_NLIMITS];
};

Limits LimitsNow() {
  Limits limits{};
  for (int i = 0; i < RLIM_NLIMITS; ++i) getrlimit(i, &limits.now[i]);
  return limits;
}

// Makes this process what the front's process was: its descriptors, working
// folder, environment, umask and limits (`mine` are this process's own).
bool BecomeTheRequest(const Handed& handed, const Limits& mine) {
  for (int i = 0; i < 3; ++i) {
    if (dup2(handed.fds[i].Get(), i) < 0) return false;
  }
  if (fchdir(handed.fds[3].Get()) != 0) return false;
  umask(static_cast<mode_t>(handed.request.umask & 0777));
  for (uint32_t i = 0; i < handed.request.limit_count && i < RLIM_NLIMITS; ++i) {
    rlimit limit{LimitOf(handed.request.limits[i].soft), LimitOf(handed.request.limits[i].hard)};
    const rlimit& own = mine.now[i];
    if (limit.rlim_cur == own.rlim_cur && limit.rlim_max == own.rlim_max) continue;
    // A hard limit above the template's own cannot be raised: the nearest
    // this process can be to the front's is that hard limit, and the soft
    // one below it.
    if (setrlimit(static_cast<int>(i), &limit) != 0) {
      rlimit nearest{std::min(limit.rlim_cur, own.rlim_max), own.rlim_max};
      setrlimit(static_cast<int>(i), &nearest);
    }
  }
  clearenv();
  const char* at = handed.environment.data();
  const char* end = at + handed.environment.size();
  while (at < end) {
    std::string variable(at);
    at += variable.size() + 1;
    size_t equals = variable.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    setenv(variable.substr(0, equals).c_str(), variable.c_str() + equals + 1, 1);
  }
  return true;
}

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

[[noreturn]] void RunChild(int conn, const Limits& mine) {
  timeval patience{30, 0};  // the front sends at once; a stuck one is not waited for
  setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  {
    // The front sends its request only once this confirmation reaches it; a
    // front that gave up first closes the connection, and the request is
    // read as not there.
    Fd self(PidfdOpen(getpid()));
    if (!self.Valid() || !Reply(conn, kHandoffChild, getpid(), self.Get())) _exit(1);
    Handed handed;
    if (!ReceiveRequest(conn, handed)) _exit(1);
    if (!BecomeTheRequest(handed, mine)) _exit(1);
  }  // the received copies close here
  close(conn);
  // exit, not _exit: the request ends as a direct run does (atexit work, streams flushed).
  exit(RunRequest());
}

// The state database of the template's own state folder, opened by the spare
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

// A spare: forked before any front asks, so that a request does not wait for
// a fork. It keeps only its channel to the template, and waits there for the
// connection of the front it serves.
[[noreturn]] void RunSpare(int channel, pid_t template_pid) {
  // A spare dies with its template, even one that is stopped, so that none
  // outlives it holding a connection; a request process does not.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != template_pid) _exit(0);
  if (channel != 3) {
    dup2(channel, 3);
    channel = 3;
  }
  if (syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
    for (int fd = 4; fd < 1024; ++fd) close(fd);
  }
  ResetSignals();
  const Limits mine = LimitsNow();
  OpenStateAhead();
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  char mark;
  iovec part{&mark, 1};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&message) : nullptr;
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int))) {
    _exit(0);  // the template has ended, or let it go
  }
  int conn;
  memcpy(&conn, CMSG_DATA(c), sizeof conn);
  prctl(PR_SET_PDEATHSIG, 0);
  // Taken: the template no longer counts this process as a spare that may be stuck.
  const char taken = 1;
  send(channel, &taken, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  close(channel);
  RunChild(conn, mine);
}

// --- in the template ---------------------------------------------------------

// What every request would map and relocate: bound now, once, so that a
// child finds it done. Nothing here opens a file a request uses.
void Preload() {
  sqlite3_initialize();
  const std::string module = ModulePath();
  // Kept for the template's life; a request's own dlopen of the same path finds it loaded.
  if (dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
    const char* why = dlerror();
    Say("cannot preload the module (requests load it themselves): %s", why ? why : "");
  }
}

// Says why the template cannot serve on `path`.
void CannotListen(const std::string& path, const std::string& why) {
  const std::string line = path + ": " + why;
  Say("cannot listen on %s; not started", line.c_str());
}

// The listening socket at `path`, replacing a stale socket there (never any
// other file); invalid, with the reason said, when there is none.
Fd Listen(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    CannotListen(path, "a socket path has 1 to " + std::to_string(sizeof address.sun_path - 1) +
                           " bytes, this one " + std::to_string(path.size()));
    return Fd();
  }
  memcpy(address.sun_path, path.c_str(), path.size());
  struct stat there;
  if (lstat(path.c_str(), &there) == 0) {
    if (!S_ISSOCK(there.st_mode)) {
      CannotListen(path, "a file that is not a socket is there");
      return Fd();
    }
    unlink(path.c_str());
  }
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) {
    CannotListen(path, std::string("cannot make a socket: ") + strerror(errno));
    return Fd();
  }
  mode_t old = umask(0077);
  int bound = bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  umask(old);
  if (bound != 0) {
    CannotListen(path, std::string("bind: ") + strerror(errno));
    return Fd();
  }
  if (listen(fd.Get(), 128) != 0) {
    CannotListen(path, std::string("listen: ") + strerror(errno));
    unlink(path.c_str());
    return Fd();
  }
  return fd;
}

// Only this user's processes may hand a request over: the request runs with
// this process's rights.
bool Trusted(int conn) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  if (peer.uid == getuid()) return true;
  std::string who = "uid " + std::to_string(peer.uid) + " (pid " + std::to_string(peer.pid) + ")";
  Say("refused a request from %s: not this server's user", who.c_str());
  return false;
}

// Spares kept ready: enough for the requests a browser or a few clients send
// at once; more would only cost memory.
constexpr size_t kSpares = 4;

struct Spare {
  pid_t pid;
  Fd channel;
  Fd pidfd;
};

using Clock = std::chrono::steady_clock;

// A spare given a connection that has not said yet that it took it.
struct Taking {
  pid_t pid;
  Fd channel;
  Clock::time_point deadline;
};

// Forks a spare; false when the system refuses.
bool AddSpare(std::vector<Spare>& spares) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  Fd ours(pair[0]), theirs(pair[1]);
  const pid_t template_pid = getpid();
  pid_t pid = fork();
  if (pid == 0) RunSpare(theirs.Get(), template_pid);
  if (pid < 0) {
    Say("cannot fork a request process: %s", strerror(errno));
    return false;
  }
  spares.push_back(Spare{pid, std::move(ours), Fd(PidfdOpen(pid))});
  return true;
}

// Gives the connection to a spare; false when it could not be given.
bool Hand(const Spare& spare, int conn) {
  if (!spare.pidfd.Valid()) return false;
  const char mark = 1;
  return SendWith(spare.channel.Get(), &mark, 1, conn);
}

}  // namespace

int ServeTemplate(const std::string& socket_path, pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) {
    Say("%s", "not started: the process that started it has ended");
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
  Fd listener = Listen(socket_path);
  if (!listener.Valid()) return 1;

  std::vector<Spare> spares;
  std::vector<Taking> taking;
  std::map<pid_t, Fd> fronts;  // each busy child's front
  bool refused_fork = false;
  for (;;) {
    // A spare that has not taken its connection in time is stuck (stopped,
    // or starved): it goes, and its front, told how it ended, runs the
    // request itself. A spare forked afresh takes its place.
    const Clock::time_point now = Clock::now();
    for (auto t = taking.begin(); t != taking.end();) {
      pollfd said{t->channel.Get(), POLLIN, 0};
      if (t->deadline > now || poll(&said, 1, 0) != 0) {
        // Not late yet, or it took the connection while this loop was busy.
        ++t;
        continue;
      }
      kill(t->pid, SIGKILL);
      const std::string pid = std::to_string(t->pid);
      Say("request process %s did not take its request in time; killed it", pid.c_str());
      t = taking.erase(t);
    }
    // Waiting fronts before new spares: a replacement is forked only when
    // no connection or ended child is waiting.
    bool short_of_spares = spares.size() < kSpares && !refused_fork;
    int timeout = short_of_spares ? 0 : refused_fork ? 1000 : -1;
    for (const Taking& t : taking) {
      auto left = std::max<long long>(
          0, std::chrono::ceil<std::chrono::milliseconds>(t.deadline - now).count());
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
    }
    std::vector<pollfd> ready = {{listener.Get(), POLLIN, 0}, {events.Get(), POLLIN, 0}};
    for (const Taking& t : taking) ready.push_back({t.channel.Get(), POLLIN, 0});
    int events_ready = poll(ready.data(), ready.size(), timeout);
    if (events_ready < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (events_ready == 0) {
      if (short_of_spares) refused_fork = !AddSpare(spares);
      continue;
    }
    // Taken, or ended (then it is reaped below): either way no longer in doubt.
    for (size_t i = ready.size(); i-- > 2;) {
      if (ready[i].revents != 0) taking.erase(taking.begin() + static_cast<long>(i - 2));
    }
    if (ready[1].revents & POLLIN) {
      signalfd_siginfo info;
      while (read(events.Get(), &info, sizeof info) > 0) {
      }
      int status = 0;
      pid_t pid;
      while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        auto front = fronts.find(pid);
        if (front != fronts.end()) {
          Reply(front->second.Get(), kHandoffStatus, status, -1);
          fronts.erase(front);
        }
        for (auto spare = spares.begin(); spare != spares.end(); ++spare) {
          if (spare->pid == pid) {
            spares.erase(spare);
            break;
          }
        }
        for (auto t = taking.begin(); t != taking.end(); ++t) {
          if (t->pid == pid) {
            taking.erase(t);
            break;
          }
        }
      }
    }
    if (ready[0].revents & POLLIN) {
      Fd conn(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.Valid() || !Trusted(conn.Get())) continue;
      // The oldest spare first: it has had the most time to warm up. One
      // that cannot take the connection goes (and is reaped with the others).
      bool handed = false;
      for (int attempt = 0; attempt < 3 && !handed; ++attempt) {
        if (spares.empty() && !AddSpare(spares)) break;
        handed = Hand(spares.front(), conn.Get());
        if (!handed) {
          kill(spares.front().pid, SIGKILL);
          spares.erase(spares.begin());
        }
      }
      if (!handed) continue;  // the front runs the request itself
      Spare taken = std::move(spares.front());
      spares.erase(spares.begin());
      taking.push_back(
          Taking{taken.pid, std::move(taken.channel),
                 Clock::now() + std::chrono::milliseconds(VELT_HANDOFF_SPARE_PATIENCE_MS)});
      fronts.emplace(taken.pid, std::move(conn));
    }
  }
}

}  // namespace entry
