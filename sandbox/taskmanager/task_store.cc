// The task tables and the lookups of whole records.
#include "sandbox/taskmanager/task_store.h"

#include "sandbox/state/json_text.h"
#include "sandbox/state/state.h"

namespace sandbox {
namespace {

const char kTaskSchema[] =
    "CREATE TABLE IF NOT EXISTS task("
    "  id TEXT PRIMARY KEY,"
    "  owner TEXT NOT NULL,"
    "  create_pid INTEGER NOT NULL DEFAULT 0,"
    "  finished INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS task_property("
    "  task_id TEXT NOT NULL REFERENCES task(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL,"
    "  value TEXT NOT NULL,"
    "  PRIMARY KEY(task_id, name));"
    "CREATE TABLE IF NOT EXISTS task_counter("
    "  prefix TEXT PRIMARY KEY,"
    "  last INTEGER NOT NULL);";

void LoadProperties(TaskRecord& record) {
  Statement select(Db(), "SELECT name, value FROM task_property WHERE task_id = ?1 ORDER BY name");
  select.Bind(1, record.id);
  record.properties = Json::Value(Json::objectValue);
  while (select.Step()) record.properties[select.Text(0)] = ParseJson(select.Text(1));
}

TaskRecord FromRow(const Statement& row) {
  TaskRecord record;
  record.id = row.Text(0);
  record.owner = row.Text(1);
  record.create_pid = static_cast<int>(row.Integer(2));
  record.finished = row.Integer(3) != 0;
  return record;
}

}  // namespace

void EnsureTaskSchema() { EnsureSchema("tasks", kTaskSchema); }

bool TaskExists(const std::string& id) {
  EnsureTaskSchema();
  Statement select(Db(), "SELECT 1 FROM task WHERE id = ?1");
  select.Bind(1, id);
  return select.Step();
}

std::optional<TaskRecord> LoadTask(const std::string& id) {
  EnsureTaskSchema();
  std::optional<TaskRecord> record;
  // One read transaction, so the record and its properties are one snapshot.
  WithTransaction([&] {
    Statement select(Db(), "SELECT id, owner, create_pid, finished FROM task WHERE id = ?1");
    select.Bind(1, id);
    if (!select.Step()) return;
    record = FromRow(select);
    LoadProperties(*record);
  });
  return record;
}

std::vector<TaskRecord> ListTasks() {
  EnsureTaskSchema();
  std::vector<TaskRecord> records;
  WithTransaction([&] {
    Statement select(Db(), "SELECT id, owner, create_pid, finished FROM task ORDER BY id");
    while (select.Step()) records.push_back(FromRow(select));
    for (TaskRecord& record : records) LoadProperties(record);
  });
  return records;
}

void ClearTasks() {
  EnsureTaskSchema();
  WithTransaction([] { Statement(Db(), "DELETE FROM task").Run(); });
}

}  // namespace sandbox
