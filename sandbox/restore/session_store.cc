#include "sandbox/restore/session_store.h"

#include "platform/veltbackup/config_restore.h"
#include "sandbox/restore/row_progress.h"
#include "sandbox/restore/session_index.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/state/fd.h"
#include "sandbox/state/json_text.h"
#include "sandbox/state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace sandbox {

const char kRestoreTaskOwner[] = "@administrators";

namespace {

using VELT::Backup::ConfigRestore;

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS restore_sessions("
    " id TEXT PRIMARY KEY,"
    " copy_path TEXT NOT NULL,"
    " cfx_version TEXT NOT NULL,"
    " summary TEXT NOT NULL,"
    " job_id INTEGER NOT NULL DEFAULT 0,"
    " opened_at INTEGER NOT NULL);";

sqlite3* SessionDb() {
  EnsureSchema("restore_sessions", kSchema);
  return Db();
}

int CodeForWriteError(int error) {
  return error == ENOSPC || error == EDQUOT ? ConfigRestore::ERR_NO_SPACE : ConfigRestore::ERR_IO;
}

// Copies every byte of `in` to `out`; 0 or the errno of the failing call.
int CopyBytes(int in, int out) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t got = read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(out, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += put;
    }
  }
}

}  // namespace

std::string SessionCopyFolder() {
  std::string folder = StateDir() + "/restore_sessions";
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot make " + folder);
  return folder;
}

int StoreSessionCopy(const std::string& source, std::string& copy,
                     const std::function<int()>& failure) {
  Fd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0) return ConfigRestore::ERR_IO;
  struct stat st;
  if (fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return ConfigRestore::ERR_IO;

  std::string path;
  try {
    path = SessionCopyFolder() + "/incoming_XXXXXX";
  } catch (const std::runtime_error&) {
    return ConfigRestore::ERR_IO;
  }
  Fd out(mkostemp(&path[0], O_CLOEXEC));
  if (out.Get() < 0) return CodeForWriteError(errno);

  int error = 0;
  try {
    if (failure) error = failure();
  } catch (const std::exception&) {
    error = EIO;  // the state database failed (a full disk, say): the copy must not stay
  }
  if (error == 0) error = CopyBytes(in.Get(), out.Get());
  if (error == 0 && fsync(out.Get()) != 0) error = errno;
  if (error != 0) {
    unlink(path.c_str());
    return CodeForWriteError(error);
  }
  copy = path;
  return 0;
}

void InsertSession(const RestoreSession& session) {
  sqlite3* db = SessionDb();
  WithTransaction([&] {
    Statement st(db,
                 "INSERT INTO restore_sessions(id, copy_path, cfx_version, summary, opened_at)"
                 " VALUES(?, ?, ?, ?, ?)");
    st.Bind(1, session.id)
        .Bind(2, session.copy_path)
        .Bind(3, session.cfx_version)
        .Bind(4, JsonText(session.summary))
        .Bind(5, static_cast<long long>(std::time(nullptr)));
    st.Run();
  });
}

void UpdateSessionSummary(const std::string& id, const Json::Value& summary) {
  sqlite3* db = SessionDb();
  WithTransaction([&] {
    // A restore's outcome, once stored, outlives the plans worked out after it.
    Json::Value merged = summary;
    if (!merged.isMember("outcome")) {
      RestoreSession stored;
      if (LoadSession(id, stored) && stored.summary.isMember("outcome"))
        merged["outcome"] = stored.summary["outcome"];
    }
    Statement st(db, "UPDATE restore_sessions SET summary = ? WHERE id = ?");
    st.Bind(1, JsonText(merged)).Bind(2, id);
    st.Run();
  });
}

void StoreSessionOutcome(const std::string& id, const Json::Value& outcome) {
  WithTransaction([&] {
    RestoreSession session;
    if (!LoadSession(id, session)) return;
    session.summary["outcome"] = outcome;
    UpdateSessionSummary(id, session.summary);
  });
}

bool LoadSession(const std::string& id, RestoreSession& session) {
  Statement st(SessionDb(),
               "SELECT id, copy_path, cfx_version, summary, job_id FROM restore_sessions"
               " WHERE id = ?");
  st.Bind(1, id);
  if (!st.Step()) return false;
  session.id = st.Text(0);
  session.copy_path = st.Text(1);
  session.cfx_version = st.Text(2);
  session.summary = ParseJson(st.Text(3));
  if (!session.summary.isObject()) session.summary = Json::Value(Json::objectValue);
  session.job_id = static_cast<int>(st.Integer(4));
  return true;
}

bool ClaimSession(const std::string& id, int jobId) {
  sqlite3* db = SessionDb();
  bool claimed = false;
  WithTransaction([&] {
    Statement st(db, "UPDATE restore_sessions SET job_id = ? WHERE id = ? AND job_id = 0");
    st.Bind(1, static_cast<long long>(jobId)).Bind(2, id);
    st.Run();
    claimed = sqlite3_changes(db) == 1;
  });
  return claimed;
}

void ReleaseSession(const std::string& id) {
  sqlite3* db = SessionDb();
  WithTransaction([&] {
    Statement st(db, "UPDATE restore_sessions SET job_id = 0 WHERE id = ?");
    st.Bind(1, id);
    st.Run();
  });
}

bool OpenSessionData(const RestoreSession& session, SessionIndex& index) {
  return access(session.copy_path.c_str(), R_OK) == 0 &&
         index.Open(SessionIndexPath(session.copy_path));
}

bool DeleteSession(const std::string& id) {
  sqlite3* db = SessionDb();
  RestoreSession session;
  bool found = false;
  WithTransaction([&] {
    found = LoadSession(id, session);
    if (!found) return;
    Statement st(db, "DELETE FROM restore_sessions WHERE id = ?");
    st.Bind(1, id);
    st.Run();
  });
  if (found) {
    unlink(session.copy_path.c_str());
    unlink(SessionIndexPath(session.copy_path).c_str());
    RemoveRowProgress(id);
  }
  return found;
}

}  // namespace sandbox
