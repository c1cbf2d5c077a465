// The source unit name that prefixes every log line of the backup API.
#pragma once

#include "common/log.h"

inline constexpr char kBackupLogUnit[] = "config_backup";

#define BACKUP_LOG_ERROR(fmt, ...) VELT_LOG_ERROR(kBackupLogUnit, fmt, ##__VA_ARGS__)
