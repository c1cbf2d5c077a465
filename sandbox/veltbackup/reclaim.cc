// Idle items are timed from the first pass that saw them idle, so the pass
// needs no clock in any other unit; an item seen in use again starts over.
#include "sandbox/veltbackup/reclaim.h"

#include "sandbox/appliance/appliance_settings.h"
#include "sandbox/restore/job_store.h"
#include "sandbox/restore/session_store.h"
#include "sandbox/state/json_text.h"
#include "sandbox/state/log_line.h"
#include "sandbox/state/state.h"
#include "sandbox/taskmanager/task_store.h"
#include "sandbox/veltbackup/temp_folder_store.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <set>

namespace sandbox {
namespace {

const char kExportOwner[] = "@administrators";
const char kExportPrefix[] = "confbkp_bkp_";
constexpr std::time_t kCheapPassEvery = 60;

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS reclaim_idle("
    "  id TEXT PRIMARY KEY,"
    "  since INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS reclaim_pass("
    "  one INTEGER PRIMARY KEY CHECK (one = 1),"
    "  at INTEGER NOT NULL);";

sqlite3* ReclaimDb() {
  EnsureSchema("reclaim", kSchema);
  return Db();
}

// Alive as VLIBCProcAlive tells it, without journalling a platform call.
bool Alive(int pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  const std::string::size_type close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  return line[close + 2] != 'Z' && line[close + 2] != 'X';
}

bool IsExport(const TaskRecord& record) {
  return record.owner == kExportOwner && record.id.rfind(kExportPrefix, 0) == 0;
}

// The sessions' ids and jobs, read where the session store keeps them.
std::map<std::string, int> Sessions() {
  std::map<std::string, int> sessions;
  Statement exists(Db(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  exists.Bind(1, std::string("restore_sessions"));
  if (!exists.Step()) return sessions;
  Statement select(Db(), "SELECT id, job_id FROM restore_sessions");
  while (select.Step()) sessions[select.Text(0)] = static_cast<int>(select.Integer(1));
  return sessions;
}

// True when a record names `path` as its "cfx_folder" now. Asked again once the
// folder's maker is known to be gone, so a worker that stored its folder after
// the pass read the records is still seen.
bool NamedNow(const std::string& path) {
  EnsureTaskSchema();
  Statement select(Db(), "SELECT 1 FROM task_property WHERE name = 'cfx_folder' AND value = ?1");
  select.Bind(1, JsonText(Json::Value(path)));
  return select.Step();
}

void DeleteTaskRecord(const std::string& id) {
  WithTransaction([&] { Statement(Db(), "DELETE FROM task WHERE id = ?1").Bind(1, id).Run(); });
}

// The idle bookkeeping: `idle` ids are noted at `now` when new, every other id
// is forgotten; answers the ids idle since `cutoff` or before.
std::set<std::string> IdleSince(const std::set<std::string>& idle, std::time_t now,
                                std::time_t cutoff) {
  sqlite3* db = ReclaimDb();
  std::set<std::string> due;
  WithTransaction([&] {
    std::map<std::string, std::time_t> known;
    {
      Statement select(db, "SELECT id, since FROM reclaim_idle");
      while (select.Step()) known[select.Text(0)] = static_cast<std::time_t>(select.Integer(1));
    }
    for (const auto& [id, since] : known) {
      if (idle.count(id) == 0) {
        Statement(db, "DELETE FROM reclaim_idle WHERE id = ?1").Bind(1, id).Run();
      } else if (since <= cutoff) {
        due.insert(id);
      }
    }
    for (const std::string& id : idle) {
      if (known.count(id) == 0) {
        Statement(db, "INSERT INTO reclaim_idle(id, since) VALUES(?1, ?2)")
            .Bind(1, id)
            .Bind(2, static_cast<long long>(now))
            .Run();
      }
    }
  });
  return due;
}

// Removes a folder this state recorded, when it is still a folder and not a
// link put in its place.
bool RemoveRecordedFolder(const std::string& path, ReclaimReport& report) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) ForgetTempFolder(path);
    return errno == ENOENT;
  }
  if (!S_ISDIR(st.st_mode)) {
    // Not what was made here any more: forgotten, never followed.
    ForgetTempFolder(path);
    return false;
  }
  if (!RemoveTree(path)) {
    SANDBOX_LOG_ERROR("reclaim", "cannot remove export folder [%s]: %m", path.c_str());
    return false;
  }
  ForgetTempFolder(path);
  report.folders.push_back(path);
  SANDBOX_LOG_NOTICE("reclaim", "removed export folder [%s]", path.c_str());
  return true;
}

// Files (and whatever else is not a folder: nothing is followed) of the body
// folder untouched since `cutoff`.
void RemoveStaleBodies(std::time_t cutoff, ReclaimReport& report) {
  const std::string folder = ServerBodyFolder();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_mtime > cutoff) continue;
    if (unlink(path.c_str()) != 0) {
      if (errno != ENOENT)
        SANDBOX_LOG_ERROR("reclaim", "cannot remove request body [%s]: %m", path.c_str());
      continue;
    }
    report.bodies.push_back(path);
    SANDBOX_LOG_NOTICE("reclaim", "removed request body [%s]", path.c_str());
  }
}

}  // namespace

std::string ServerBodyFolder() { return StateDir() + "/lighttpd-tmp"; }

ReclaimReport Reclaim(std::time_t now) {
  ReclaimReport report;
  const std::time_t cutoff =
      now - static_cast<std::time_t>(ReadApplianceSettings().retention_hours) * 3600;
  const std::vector<TaskRecord> records = ListTasks();
  const std::map<std::string, int> sessions = Sessions();
  std::map<std::string, TempFolderRow> folders;
  for (const TempFolderRow& row : ListTempFolders()) folders[row.path] = row;

  // Which folders the export records name, and which records are idle.
  std::map<std::string, std::string> folderOf;  // export id -> its recorded folder
  std::set<std::string> named;
  std::set<std::string> idle;
  for (const TaskRecord& record : records) {
    if (!IsExport(record)) continue;
    const Json::Value& folder = record.properties["cfx_folder"];
    if (folder.isString()) {
      named.insert(folder.asString());
      if (folders.count(folder.asString())) folderOf[record.id] = folder.asString();
    }
    const bool working = !record.finished && Alive(record.create_pid);
    if (!working) idle.insert(record.id);
  }
  for (const auto& [id, jobId] : sessions) {
    JobRow job;
    const bool restoring = jobId > 0 && LoadJob(jobId, job) && JobAlive(job);
    if (!restoring) idle.insert(id);
  }

  // Folders of makers that are gone and that no record names: nobody can reach them.
  for (const auto& [path, row] : folders) {
    if (named.count(path) || Alive(row.pid) || NamedNow(path)) continue;
    RemoveRecordedFolder(path, report);
  }

  for (const std::string& id : IdleSince(idle, now, cutoff)) {
    if (sessions.count(id)) {
      if (DeleteSession(id)) {
        report.sessions.push_back(id);
        SANDBOX_LOG_NOTICE("reclaim", "removed restore session [%s]", id.c_str());
      }
      DeleteTaskRecord(id);
      continue;
    }
    auto folder = folderOf.find(id);
    // A folder that cannot be removed keeps its record, so a later pass tries again.
    if (folder != folderOf.end() && !RemoveRecordedFolder(folder->second, report) &&
        access(folder->second.c_str(), F_OK) == 0)
      continue;
    DeleteTaskRecord(id);
    report.exports.push_back(id);
    SANDBOX_LOG_NOTICE("reclaim", "removed export record [%s]", id.c_str());
  }
  RemoveStaleBodies(now - kServerBodyAge, report);
  return report;
}

void ReclaimCheaply(std::time_t now) {
  try {
    sqlite3* db = ReclaimDb();
    bool due = false;
    WithTransaction([&] {
      Statement select(db, "SELECT at FROM reclaim_pass WHERE one = 1");
      due = !select.Step() ||
            now - static_cast<std::time_t>(select.Integer(0)) >= kCheapPassEvery ||
            static_cast<std::time_t>(select.Integer(0)) > now;
      select.Reset();
      if (due) {
        Statement(db, "INSERT OR REPLACE INTO reclaim_pass(one, at) VALUES(1, ?1)")
            .Bind(1, static_cast<long long>(now))
            .Run();
      }
    });
    if (due) Reclaim(now);
  } catch (const std::exception& e) {
    SANDBOX_LOG_ERROR("reclaim", "reclaiming failed: %s", e.what());
  }
}

}  // namespace sandbox
