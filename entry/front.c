/* velt-entry-front: the CGI program the web server runs for each API request.
 *
 * It hands the request (standard input, output, error, working folder,
 * environment, umask and resource limits) to a child forked from the entry's
 * template (velt-entry --serve, socket named by $VELT_ENTRY_SOCKET), which
 * runs the entry's request path as a direct run would, without paying for an
 * exec and the loading of the entry's libraries. The front then only waits
 * and exits as the child did. Without a template that answers, it runs the
 * entry itself: the same request, just slower.
 *
 * Plain C against libc alone, so that starting it costs as little as any
 * process can. */
#define _GNU_SOURCE
#include "entry/handoff.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

extern char** environ;

/* The child's pidfd, for the signal handler. */
static volatile sig_atomic_t child_pidfd = -1;

/* Runs the entry program beside this one, with this process's own request. */
static void RunDirect(char** argv) {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) {
    path[n] = '\0';
    char* slash = strrchr(path, '/');
    const char kEntry[] = "velt-entry";
    if (slash != NULL && (size_t)(slash + 1 - path) + sizeof kEntry <= sizeof path) {
      memcpy(slash + 1, kEntry, sizeof kEntry);
      char* fallback[] = {path, NULL};
      execve(path, argv[0] != NULL ? argv : fallback, environ);
    }
  }
  fprintf(stderr, "velt-entry-front[%d]: cannot run the entry: %s\n", (int)getpid(),
          strerror(errno));
  _exit(127);
}

static int Connect(const char* socket_path) {
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  size_t length = strlen(socket_path);
  if (length == 0 || length >= sizeof address.sun_path) return -1;
  memcpy(address.sun_path, socket_path, length);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* Reads one reply; the descriptor attached to it, if any, goes to *attached.
 * 1 on a whole reply, 0 at the end of the stream or on an error. */
static int ReadReply(int conn, struct HandoffReply* reply, int* attached) {
  char control[CMSG_SPACE(sizeof(int))];
  struct iovec part = {reply, sizeof *reply};
  struct msghdr message;
  memset(&message, 0, sizeof message);
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(conn, &message, MSG_CMSG_CLOEXEC | MSG_WAITALL);
  } while (n < 0 && errno == EINTR);
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); c != NULL; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len == CMSG_LEN(sizeof(int))) {
      int fd;
      memcpy(&fd, CMSG_DATA(c), sizeof fd);
      if (attached != NULL && *attached < 0) {
        *attached = fd;
      } else {
        close(fd);
      }
    }
  }
  return n == (ssize_t)sizeof *reply;
}

static uint64_t LimitValue(rlim_t value) {
  return value == RLIM_INFINITY ? VELT_HANDOFF_UNLIMITED : (uint64_t)value;
}

static int SendAll(int conn, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(conn, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    data += n;
    size -= (size_t)n;
  }
  return 1;
}

/* Sends the request: the descriptors with the fixed part, then the environment;
 * 1 when all of it went. */
static int SendRequest(int conn) {
  struct HandoffRequest request;
  memset(&request, 0, sizeof request);
  request.mark = VELT_HANDOFF_MARK;
  mode_t mask = umask(0);
  umask(mask);
  request.umask = (uint32_t)mask;
  request.limit_count = RLIM_NLIMITS < VELT_HANDOFF_RLIMITS ? RLIM_NLIMITS : VELT_HANDOFF_RLIMITS;
  for (uint32_t i = 0; i < request.limit_count; ++i) {
    struct rlimit limit;
    if (getrlimit((int)i, &limit) != 0) {
      limit.rlim_cur = limit.rlim_max = RLIM_INFINITY;
    }
    request.limits[i].soft = LimitValue(limit.rlim_cur);
    request.limits[i].hard = LimitValue(limit.rlim_max);
  }
  size_t env_bytes = 0;
  for (char** v = environ; *v != NULL; ++v) env_bytes += strlen(*v) + 1;
  if (env_bytes > VELT_HANDOFF_MAX_ENV) return 0;
  request.env_bytes = (uint32_t)env_bytes;

  // One message: the fixed part and the environment together, so that the
  // child wakes once to read it.
  size_t size = sizeof request + env_bytes;
  char* whole = malloc(size);
  if (whole == NULL) return 0;
  memcpy(whole, &request, sizeof request);
  char* at = whole + sizeof request;
  for (char** v = environ; *v != NULL; ++v) {
    size_t length = strlen(*v) + 1;
    memcpy(at, *v, length);
    at += length;
  }
  int cwd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (cwd < 0) {
    free(whole);
    return 0;
  }
  int fds[VELT_HANDOFF_FDS] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, cwd};
  union {
    char buffer[CMSG_SPACE(sizeof fds)];
    struct cmsghdr align;
  } control;
  memset(&control, 0, sizeof control);
  struct iovec part = {whole, size};
  struct msghdr message;
  memset(&message, 0, sizeof message);
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control.buffer;
  message.msg_controllen = sizeof control.buffer;
  struct cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fds);
  memcpy(CMSG_DATA(c), fds, sizeof fds);
  ssize_t n;
  do {
    n = sendmsg(conn, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  close(cwd);
  int sent = n >= 0 && SendAll(conn, whole + n, size - (size_t)n);
  free(whole);
  return sent;
}

/* The web server ends a request with a signal (a timeout, an aborted
 * client): it goes to the child, which a direct run would have received. */
static void Forward(int signal_number) {
  int saved = errno;
  if (child_pidfd >= 0) syscall(SYS_pidfd_send_signal, (int)child_pidfd, signal_number, NULL, 0);
  errno = saved;
}

/* Ends this process as the child ended. */
static void ExitAs(int status) {
  if (WIFSIGNALED(status)) {
    int signal_number = WTERMSIG(status);
    signal(signal_number, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    sigprocmask(SIG_UNBLOCK, &set, NULL);
    raise(signal_number);
    _exit(128 + signal_number);
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

/* Waits up to `ms` for one reply; 1 when a whole one came. */
static int AwaitReply(int conn, int ms, struct HandoffReply* reply, int* attached) {
  struct timeval patience = {ms / 1000, (ms % 1000) * 1000};
  setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  int got = ReadReply(conn, reply, attached);
  struct timeval forever = {0, 0};
  setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof forever);
  return got;
}

/* velt-entry-front --check SOCKET: 0 when the template serving SOCKET gives
 * a connection to a child (or tells how one ended) within a second, so that
 * whoever started it can tell a stuck template from a working one. The
 * child reads the end of the stream and ends without doing anything. */
static int Check(const char* socket_path) {
  int conn = Connect(socket_path);
  if (conn < 0) return 1;
  struct HandoffReply reply;
  int pidfd = -1;
  int answered = AwaitReply(conn, 1000, &reply, &pidfd);
  if (pidfd >= 0) close(pidfd);
  close(conn);
  return answered ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--check") == 0) return Check(argv[2]);
  const char* socket_path = getenv("VELT_ENTRY_SOCKET");
  int conn = socket_path != NULL ? Connect(socket_path) : -1;
  if (conn < 0) RunDirect(argv);

  // Nothing of the request goes before a child has confirmed: without that
  // (a refused peer, a template that is gone or stuck, a spare that ended)
  // the descriptors never left this process, and the request runs here. A
  // child that confirms after the wait reads the end of the stream and ends.
  struct HandoffReply reply;
  int pidfd = -1;
  if (!AwaitReply(conn, VELT_HANDOFF_PATIENCE_MS, &reply, &pidfd) || reply.kind != kHandoffChild ||
      pidfd < 0) {
    if (pidfd >= 0) close(pidfd);
    close(conn);
    RunDirect(argv);
  }
  const int child_pid = reply.value;

  // A signal of the web server's that arrives while the request is being
  // sent goes to whichever process ends up with the request.
  sigset_t forwarded, before;
  sigemptyset(&forwarded);
  sigaddset(&forwarded, SIGTERM);
  sigaddset(&forwarded, SIGINT);
  sigaddset(&forwarded, SIGHUP);
  sigprocmask(SIG_BLOCK, &forwarded, &before);
  if (!SendRequest(conn)) {
    // The child cannot run a request it did not get whole; the end of the
    // stream tells it so at once.
    shutdown(conn, SHUT_RDWR);
    close(conn);
    close(pidfd);
    sigprocmask(SIG_SETMASK, &before, NULL);
    RunDirect(argv);
  }
  child_pidfd = pidfd;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = Forward;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGHUP, &action, NULL);
  sigprocmask(SIG_SETMASK, &before, NULL);

  // The child holds the response now: the web server sees its end exactly
  // when the child closes standard output (a download does, before it cleans up).
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    if (null_fd > STDERR_FILENO) close(null_fd);
  } else {
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
  }

  while (ReadReply(conn, &reply, NULL)) {
    if (reply.kind == kHandoffStatus) ExitAs(reply.value);
  }
  // The template went away before the child ended: wait for the child itself.
  struct pollfd wait_for = {pidfd, POLLIN, 0};
  while (poll(&wait_for, 1, -1) < 0 && errno == EINTR) {
  }
  fprintf(stderr,
          "velt-entry-front[%d]: the entry's template ended before request process %d;"
          " its exit status is unknown\n",
          (int)getpid(), child_pid);
  return 1;
}
