// The backup library's job queue, kept in the state database: one row per job
// from the moment it is queued until its runner ends, or until whoever checks
// the queue finds that the runner was killed.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sandbox {

// One job of the queue as stored.
struct JobRow {
  int id = -1;
  std::string name;
  std::uint32_t action = 0;
  Json::Value params{Json::objectValue};
  int status = 0;      // a VELT::Backup::Job::Status value
  int owner_pid = 0;   // the process that queued the job
  int runner_pid = 0;  // the job's runner once it exists, else 0
};

// Stores a new queued job and returns its id; throws on a database error.
int InsertJob(const std::string& name, std::uint32_t action, const Json::Value& params,
              int ownerPid);
// Loads job `id` into `row`; false when the queue holds no such job.
bool LoadJob(int id, JobRow& row);
// Records the job's runner and status (one column write each, so a runner that
// already deleted the row is not brought back).
void SetJobRunner(int id, int runnerPid, int status);
// Removes job `id` from the queue; no effect when it is gone.
void DeleteJob(int id);
// Every job in the queue, oldest first.
std::vector<JobRow> ListJobs();

// True while the process that stands for the job (its runner, or the process
// that queued it until the runner exists) is alive.
bool JobAlive(const JobRow& row);

// True while a restore job is queued or running and the process behind it is
// alive; a runner that was killed does not count, and the rows of jobs whose
// process is gone are deleted on the way.
bool RestoreJobRunning();

}  // namespace sandbox
