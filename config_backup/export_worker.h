// The export worker: the forked child that writes the backup file and reports
// only through the export record.
#pragma once

#include "platform/taskmanager/task.h"

// Exports into a fresh folder, records "cfx_path" and "cfx_folder" or
// "err_code", marks `task` finished and ends the process with _exit(0); it
// never returns, not even when a library call throws.
[[noreturn]] void RunExportWorker(QOR::Task& task) noexcept;
