// The sandbox's own lines in the system log, in the module's form
// "UNIT:LINE text", so that a line in the server's error log leads to the
// place that wrote it whichever side of the platform it came from.
#pragma once

#include <syslog.h>

// Writes one line "UNIT:LINE text" at `priority`; `fmt` must be a string
// literal and is checked against the arguments at compile time (glibc's syslog
// carries the printf format attribute, %m included).
#define SANDBOX_LOG(priority, unit, fmt, ...) \
  syslog(priority, "%s:%d " fmt, unit, __LINE__, ##__VA_ARGS__)

// A failure the sandbox recovers from or reports to its caller.
#define SANDBOX_LOG_ERROR(unit, fmt, ...) SANDBOX_LOG(LOG_ERR, unit, fmt, ##__VA_ARGS__)

// Work done on nobody's request (what a reclaiming pass removed).
#define SANDBOX_LOG_NOTICE(unit, fmt, ...) SANDBOX_LOG(LOG_NOTICE, unit, fmt, ##__VA_ARGS__)
