// The restore job's runner: applies the selected services of a session's copy
// of its backup file and reports progress and outcome in the session's task record.
#pragma once

#include <json/value.h>

namespace sandbox {

// Runs restore job `jobId` with its parameters ("cfx_id", "services",
// "overwrite", "user") in this process: each service is applied in one
// transaction, the outcome is stored, then the job leaves the queue.
void RunRestoreJob(int jobId, const Json::Value& params);

// The body of a forked runner that has left the request's session (the
// queue's fork does that first): runs the job and ends the process; never
// returns into the caller's code.
[[noreturn]] void RestoreRunnerMain(int jobId, const Json::Value& params);

}  // namespace sandbox
