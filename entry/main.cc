// velt-entry: the CGI program lighttpd runs for each request to /webapi/entry.
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>

#include "entry/dispatch.h"
#include "entry/envelope.h"
#include "entry/module_tables.h"
#include "entry/request_reader.h"
#include "sandbox/state/state.h"

namespace {

void WriteAll(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away; nothing else to do
    done += static_cast<size_t>(n);
  }
}

entry::Dispatched Serve() {
  using entry::Refusal;
  const entry::CgiRequest cgi = entry::CgiRequestFromEnvironment();
  if (cgi.request_method != "GET" && cgi.request_method != "POST" && cgi.request_method != "HEAD") {
    return {Refusal({entry::kHttpMethodNotAllowed, "use GET or POST"}), true};
  }
  // Who is asking is settled before the body is read, so nobody else's
  // upload ever reaches the disk.
  if (auto refused = entry::Authorize(cgi.remote_user)) return {Refusal(*refused), true};

  entry::Call call;
  if (auto refused = entry::ReadCall(cgi, STDIN_FILENO, entry::LimitsFromEnvironment(),
                                     sandbox::StateDir() + "/uploads", call)) {
    return {Refusal(*refused), true};
  }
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

int main() {
  // The module logs through syslog; LOG_PERROR copies each line to standard
  // error, which lighttpd writes to its error log.
  openlog("velt-entry", LOG_PID | LOG_PERROR, LOG_USER);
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
  closelog();
  return 0;
}
