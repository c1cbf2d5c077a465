// The reply code for a restore refused by the backup library's restore gate.
#pragma once

#include "platform/veltbackup/job.h"

// The code for the job kind `action` that stands in the way of a restore.
int ConfigRestoreGateCode(VELT::Backup::Job::Action action);
