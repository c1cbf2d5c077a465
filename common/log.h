// Error lines of the module in the system log. The caller names its source unit
// ("config_backup" or "config_restore"); the log itself is the host's to open.
#pragma once

#include <syslog.h>

// Writes one LOG_ERR line "UNIT:LINE text"; `fmt` must be a string literal and
// is checked against the arguments at compile time (glibc's syslog carries the
// printf format attribute).
#define VELT_LOG_ERROR(unit, fmt, ...) syslog(LOG_ERR, "%s:%d " fmt, unit, __LINE__, ##__VA_ARGS__)
