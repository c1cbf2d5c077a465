// Waiting for a process to end, for tests: on its end, never on a time.
#pragma once

#include <sys/types.h>

namespace sandbox {

// Returns once process `pid` has ended: reaps it when it is a child of this
// process (its wait status then in `*status`, when given), else waits on a
// process descriptor until it is gone. False when `pid` names no process
// that could be waited for.
bool WaitForEnd(pid_t pid, int* status = nullptr);

}  // namespace sandbox
