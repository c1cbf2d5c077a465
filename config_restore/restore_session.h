// Opening a restore session from a backup file's server-side path, and the
// session a request works on when it names either a session or a path.
#pragma once

#include "platform/webapi/api.h"

#include <string>

// Opens a session on the request's "cfx_path" into `id` (empty on entry); 0 on
// success, -1 on failure with `*code` set to the mapped library code (left as
// it was when the request has no "cfx_path"). A failure leaves no session behind;
// when that removal throws, `id` is cleared so that nobody tries it again, and
// the exception passes on.
int ConfigRestoreOpenSession(VELT::APIRequest* request, std::string& id, int* code);

namespace config_restore {

// The owner of a session a request opened: the one place a request's session
// is removed on its way out. Every normal path calls Release() (or Keep())
// before its reply is built, so that a removal that throws passes to the host
// with no reply sent; the destructor removes a session still held only while
// another exception unwinds, and swallows what that removal throws, since a
// second exception would end the process.
class OwnedSession {
 public:
  OwnedSession() = default;
  ~OwnedSession();
  OwnedSession(const OwnedSession&) = delete;
  OwnedSession& operator=(const OwnedSession&) = delete;

  // The id, to be filled by the call that opens the session.
  std::string& id() { return id_; }
  const std::string& id() const { return id_; }
  // Leaves the session in place.
  void Keep() { done_ = true; }
  // Removes the session now, once, unless it was kept; what the removal throws
  // passes on, and the session counts as released either way.
  void Release();

 private:
  std::string id_;
  bool done_ = false;
};

// The session named by `cfx_id`, or, when that is empty, one opened from the
// request's "cfx_path" for the lifetime of the lease and removed with it.
class SessionLease {
 public:
  // On failure ok() is false and `*code` holds the code to reply with.
  SessionLease(VELT::APIRequest* request, const std::string& cfxId, int* code);

  // True when id() names a session.
  bool ok() const { return ok_; }
  const std::string& id() const { return session_.id(); }
  // Removes a session opened here (OwnedSession::Release); nothing for the client's.
  void Release() { session_.Release(); }

 private:
  OwnedSession session_;
  bool ok_ = true;
};

}  // namespace config_restore
