#include "sandbox/backup/restore/job_store.h"

#include "platform/veltbackup/job.h"
#include "sandbox/state/json_text.h"
#include "sandbox/state/state.h"
#include "sandbox/taskmanager/task_store.h"

#include <signal.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>

namespace sandbox {
namespace {

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS backup_jobs("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " name TEXT NOT NULL,"
    " action INTEGER NOT NULL,"
    " params TEXT NOT NULL,"
    " status INTEGER NOT NULL,"
    " owner_pid INTEGER NOT NULL DEFAULT 0,"
    " runner_pid INTEGER NOT NULL DEFAULT 0,"
    " queued_at INTEGER NOT NULL);";

sqlite3* JobDb() {
  EnsureSchema("backup_jobs", kSchema);
  return Db();
}

JobRow RowOf(const Statement& st) {
  JobRow row;
  row.id = static_cast<int>(st.Integer(0));
  row.name = st.Text(1);
  row.action = static_cast<std::uint32_t>(st.Integer(2));
  if (!TryParseJson(st.Text(3), row.params) || !row.params.isObject())
    row.params = Json::Value(Json::objectValue);
  row.status = static_cast<int>(st.Integer(4));
  row.owner_pid = static_cast<int>(st.Integer(5));
  row.runner_pid = static_cast<int>(st.Integer(6));
  return row;
}

// A zombie has ended its work, so it counts as gone like a reaped process.
bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::string::size_type paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return true;
  const char state = line[paren + 2];
  return state != 'Z' && state != 'X';
}

const char kSelect[] =
    "SELECT id, name, action, params, status, owner_pid, runner_pid FROM backup_jobs";

}  // namespace

int InsertJob(const std::string& name, std::uint32_t action, const Json::Value& params,
              int ownerPid) {
  sqlite3* db = JobDb();
  int id = -1;
  WithTransaction([&] {
    Statement st(db,
                 "INSERT INTO backup_jobs(name, action, params, status, owner_pid, queued_at)"
                 " VALUES(?, ?, ?, ?, ?, ?)");
    st.Bind(1, name)
        .Bind(2, static_cast<long long>(action))
        .Bind(3, JsonText(params))
        .Bind(4, static_cast<long long>(VELT::Backup::Job::STATUS_QUEUED))
        .Bind(5, static_cast<long long>(ownerPid))
        .Bind(6, static_cast<long long>(std::time(nullptr)));
    st.Run();
    id = static_cast<int>(sqlite3_last_insert_rowid(db));
  });
  return id;
}

bool LoadJob(int id, JobRow& row) {
  Statement st(JobDb(), (std::string(kSelect) + " WHERE id = ?").c_str());
  st.Bind(1, static_cast<long long>(id));
  if (!st.Step()) return false;
  row = RowOf(st);
  return true;
}

void SetJobRunner(int id, int runnerPid, int status) {
  sqlite3* db = JobDb();
  WithTransaction([&] {
    Statement st(db, "UPDATE backup_jobs SET runner_pid = ?, status = ? WHERE id = ?");
    st.Bind(1, static_cast<long long>(runnerPid))
        .Bind(2, static_cast<long long>(status))
        .Bind(3, static_cast<long long>(id));
    st.Run();
  });
}

void DeleteJob(int id) {
  sqlite3* db = JobDb();
  WithTransaction([&] {
    Statement st(db, "DELETE FROM backup_jobs WHERE id = ?");
    st.Bind(1, static_cast<long long>(id));
    st.Run();
  });
}

std::vector<JobRow> ListJobs() {
  std::vector<JobRow> rows;
  Statement st(JobDb(), (std::string(kSelect) + " ORDER BY id").c_str());
  while (st.Step()) rows.push_back(RowOf(st));
  return rows;
}

bool JobAlive(const JobRow& row) {
  return ProcessAlive(row.runner_pid > 0 ? row.runner_pid : row.owner_pid);
}

bool RestoreJobRunning() {
  for (const JobRow& row : ListJobs()) {
    if (!JobAlive(row)) {
      // A killed runner leaves its row; gone now, its pid can never be taken
      // for a later process's.
      DeleteJob(row.id);
      continue;
    }
    if (row.action != VELT::Backup::Job::ACTION_CONFIG_RESTORE) continue;
    // A restore whose outcome is stored (or whose record is gone) has ended,
    // though its runner may still be about to leave the queue.
    const Json::Value& cfxId = row.params["cfx_id"];
    const std::optional<TaskRecord> record =
        cfxId.isString() ? LoadTask(cfxId.asString()) : std::nullopt;
    if (record && !record->finished) return true;
  }
  return false;
}

}  // namespace sandbox
