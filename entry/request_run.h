// The entry's request path: what one process does for one API request.
#pragma once

namespace entry {

// Serves the request this process was started for, as a CGI program: the
// request in the environment and on standard input, the response on standard
// output, log lines to the system log and standard error. Returns the exit
// code. Run once per process: its signal set-up lasts for the process.
int RunRequest();

}  // namespace entry
