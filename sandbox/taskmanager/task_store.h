// The task manager's records as the rest of the sandbox sees them: lookups that
// are not platform calls (no journal, no fault plan).
#pragma once

#include <json/value.h>

#include <optional>
#include <string>
#include <vector>

namespace sandbox {

struct TaskRecord {
  std::string id;
  std::string owner;
  int create_pid = 0;
  bool finished = false;
  Json::Value properties;  // an object: name -> value
};

// Creates the task tables when this process has not yet.
void EnsureTaskSchema();
// True when a record of `id` exists.
bool TaskExists(const std::string& id);
// The record of `id` with its properties, or nothing.
std::optional<TaskRecord> LoadTask(const std::string& id);
// Every record with its properties, by id.
std::vector<TaskRecord> ListTasks();
// Deletes every record; the id counters stay, so ids still never repeat.
void ClearTasks();

}  // namespace sandbox
