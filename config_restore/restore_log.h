// Error lines of the restore unit, written under its unit name.
#pragma once

#include "module/log.h"

#define RESTORE_LOG(fmt, ...) VELT_LOG_ERROR("config_restore", fmt, ##__VA_ARGS__)
