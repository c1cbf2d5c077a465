// Jobs of the backup library's job queue (libveltbackup-si.so.6).
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

namespace VELT {
namespace Backup {

class JobController;

class Job {
 public:
  // Kinds of job; also what a gate reports as the job that stands in the way.
  enum Action : std::uint32_t {
    ACTION_NONE = 0,
    ACTION_CONFIG_RESTORE = 0x2,
    ACTION_CONFIG_BACKUP = 0x4,
    ACTION_DATA_BACKUP = 0x8,
    ACTION_DATA_RESTORE = 0x40,
    ACTION_SYSTEM_UPDATE = 0x10000000,
    ACTION_VOLUME_REPAIR = 0x20000000,
    ACTION_VOLUME_EXPAND = 0x40000000,
  };
  // Where a queued job is; a job that has ended is no longer in the queue.
  enum Status {
    STATUS_NONE = 0,
    STATUS_QUEUED = 1,
    STATUS_RUNNING = 2,
  };

  Job(const std::string& name, Action action);
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Sets one parameter of the job (before it is queued).
  bool setParam(const std::string& key, const Json::Value& value);
  // The queue's id for the job, once addJob or getJob has set it; else -1.
  int getJobId() const;
  // The status that addJob or getJob last saw.
  int getStatus() const;

 private:
  friend class JobController;
  struct Impl;
  Impl* impl_;
};

class JobController {
 public:
  // Results of the controller's operations.
  enum { RESULT_OK = 200, RESULT_NOT_FOUND = 404, RESULT_FAILED = 500 };

  JobController();
  ~JobController();
  JobController(const JobController&) = delete;
  JobController& operator=(const JobController&) = delete;

  // Queues the job and starts its runner; RESULT_OK when queued.
  int addJob(Job& job);
  // Loads the current state of job `id` into `job`; RESULT_OK when found.
  int getJob(int id, Job& job);
};

}  // namespace Backup
}  // namespace VELT
