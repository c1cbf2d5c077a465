// One request, from the CGI variables and standard input to the response.
#include "entry/request_run.h"

#include "entry/cross_site.h"
#include "entry/dispatch.h"
#include "entry/envelope.h"
#include "entry/module_tables.h"
#include "entry/request_reader.h"
#include "sandbox/state/state.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace entry {
namespace {

// A client that went away gets nothing more; its request is finished all
// the same, and the log says once that the answer was not delivered.
void WriteAll(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      syslog(LOG_WARNING, "the answer was not sent: %s",
             n < 0 ? strerror(errno) : "nothing written");
      return;
    }
    done += static_cast<size_t>(n);
  }
}

// Points `fd` at /dev/null.
void ToNull(int fd) {
  int null = open("/dev/null", O_RDWR);
  if (null < 0 || null == fd) return;
  dup2(null, fd);
  close(null);
}

// The body has been read (or refused): on an SCGI connection, standard input
// is the response's stream too, and a download ends the response by closing
// standard output, which must then be the connection's last descriptor.
void BodyRead() { ToNull(STDIN_FILENO); }

// The answer is whole: the web server may end the response now, not after
// this process's exit work (library destructors, the log's checkpoint). A
// download has closed standard output already. On a connection the end is
// said outright, whichever process still holds a copy of it.
void EndResponse() {
  fflush(nullptr);
  shutdown(STDOUT_FILENO, SHUT_WR);
  ToNull(STDOUT_FILENO);
}

void NoteSignal(int) {}

void RestoreDefaultSignals() {
  signal(SIGTERM, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
}

// lighttpd sends SIGTERM to the entry as soon as the response is complete,
// which after a download is while the handler still cleans up (its folder, its
// record); and a client that leaves mid-download closes the pipe. Neither may
// cut the request short. Children (the export worker, programs the module
// runs) get the default actions back.
void OutliveTheResponse() {
  struct sigaction action {};
  action.sa_handler = NoteSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  // A handler, not SIG_IGN: exec resets handlers, so programs run by the
  // module start with the default actions, whatever spawns them.
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGPIPE, &action, nullptr);
  pthread_atfork(nullptr, nullptr, RestoreDefaultSignals);
}

entry::Dispatched Serve() {
  using entry::Refusal;
  // A browser adds the cached login to requests another site's page makes;
  // those are refused before anything else is looked at.
  if (auto refused = entry::RefuseCrossSite(entry::RequestSiteFromEnvironment())) {
    return {Refusal(*refused), true};
  }
  const entry::CgiRequest cgi = entry::CgiRequestFromEnvironment();
  if (cgi.request_method != "GET" && cgi.request_method != "POST" && cgi.request_method != "HEAD") {
    return {Refusal({entry::kHttpMethodNotAllowed, "use GET or POST"}), true};
  }
  // Who is asking is settled before the body is read, so nobody else's
  // upload ever reaches the disk.
  if (auto refused = entry::Authorize(cgi.remote_user)) return {Refusal(*refused), true};

  entry::Call call;
  auto refused = entry::ReadCall(cgi, STDIN_FILENO, entry::LimitsFromEnvironment(),
                                 sandbox::StateDir() + "/uploads", call);
  BodyRead();
  if (refused) return {Refusal(*refused), true};
  std::string error;
  auto module = entry::ModuleTables::Load(entry::ModulePath(), &error);
  if (!module) {
    syslog(LOG_ERR, "%s", error.c_str());
    return {Refusal({entry::kInternalError, "the module cannot be loaded"}), true};
  }
  // The stored upload (in `call`) outlives the handler and goes with `call`.
  return entry::Dispatch(*module, call.api, call.version, call.method, call.params,
                         cgi.remote_user);
}

}  // namespace

int RunRequest() {
  // The module logs through syslog; LOG_PERROR copies each line to standard
  // error, which lighttpd writes to its error log.
  openlog("velt-entry", LOG_PID | LOG_PERROR, LOG_USER);
  OutliveTheResponse();
  entry::Dispatched answer;
  try {
    answer = Serve();
  } catch (const std::exception& e) {
    syslog(LOG_ERR, "request failed: %s", e.what());
    answer = {entry::Refusal({entry::kInternalError, "the request failed"}), true};
  } catch (...) {
    syslog(LOG_ERR, "request failed with an unknown exception");
    answer = {entry::Refusal({entry::kInternalError, "the request failed"}), true};
  }
  if (answer.output_enabled) WriteAll(entry::CgiResponse(answer.outcome));
  EndResponse();
  closelog();
  return 0;
}

}  // namespace entry
