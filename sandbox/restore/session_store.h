// Restore sessions as stored: a row in the state database and the session's own
// copy of the backup file under the state folder, kept until the session ends.
#pragma once

#include <json/value.h>

#include <functional>
#include <string>

namespace sandbox {

class SessionIndex;

// The owner of every restore session's task record.
extern const char kRestoreTaskOwner[];

// One restore session as stored.
struct RestoreSession {
  std::string id;
  std::string copy_path;  // the session's copy of the backup file
  std::string cfx_version;
  // What the content tree shows: {"services": [{"id", "count"}], "preview",
  // "file", "generations", and "outcome" once its restore ended}; the preview
  // is worked out again for services whose local side changed since
  // (docs/restore-sessions.md).
  Json::Value summary{Json::objectValue};
  int job_id = 0;  // the restore job claimed for it; 0 while none was queued
};

// The folder that holds the sessions' copies (made, mode 0700, when missing).
std::string SessionCopyFolder();

// Copies the file at `source` to a new file in SessionCopyFolder(), synced.
// 0 with `copy` set, or ERR_IO (source unreadable, copy not writable) or
// ERR_NO_SPACE (no room for the copy); nothing is left behind on failure.
// `failure`, when given, is asked once the copy is open: an errno fails the
// copy as a disk would, 0 lets it go on, and a throw counts as EIO.
int StoreSessionCopy(const std::string& source, std::string& copy,
                     const std::function<int()>& failure = nullptr);

// Stores a new session; throws on a database error.
void InsertSession(const RestoreSession& session);
// Replaces the stored summary of session `id`.
void UpdateSessionSummary(const std::string& id, const Json::Value& summary);
// Keeps what the session's restore did ({"services": [...], ...}) in its
// summary as "outcome", so that the tree tells it after the record is gone;
// later summary updates keep it. Nothing when there is no such session.
void StoreSessionOutcome(const std::string& id, const Json::Value& outcome);
// Loads session `id`; false when there is none.
bool LoadSession(const std::string& id, RestoreSession& session);
// Marks the session as taken by restore job `jobId` when no job took it before,
// within the caller's transaction or one of its own; true when it was taken now.
bool ClaimSession(const std::string& id, int jobId);
// Frees a session whose job could not be started.
void ReleaseSession(const std::string& id);
// Opens the session's index, once its copy is there too; false when either is
// missing or unreadable.
bool OpenSessionData(const RestoreSession& session, SessionIndex& index);
// Deletes the session's row, its copy and its index; false when there was no row.
bool DeleteSession(const std::string& id);

}  // namespace sandbox
