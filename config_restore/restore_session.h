// Opening a restore session from a backup file's server-side path, and the
// session a request works on when it names either a session or a path.
#pragma once

#include "platform/webapi/api.h"

#include <string>

// Opens a session on the request's "cfx_path" into `id` (empty on entry); 0 on
// success, -1 on failure with `*code` set to the mapped library code (left as
// it was when the request has no "cfx_path"). A failure leaves no session behind.
int ConfigRestoreOpenSession(VELT::APIRequest* request, std::string& id, int* code);

namespace config_restore {

// The owner of a session a request opened: removes it when the owner ends,
// unless it was kept. The one place a request's session is removed on its way out.
class OwnedSession {
 public:
  OwnedSession() = default;
  // A removal that throws is swallowed: its result is ignored anyway, and a
  // destructor that throws would end the process without a reply.
  ~OwnedSession();
  OwnedSession(const OwnedSession&) = delete;
  OwnedSession& operator=(const OwnedSession&) = delete;

  // The id, to be filled by the call that opens the session.
  std::string& id() { return id_; }
  const std::string& id() const { return id_; }
  // Leaves the session in place when the owner ends.
  void Keep() { kept_ = true; }

 private:
  std::string id_;
  bool kept_ = false;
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

 private:
  OwnedSession session_;
  bool ok_ = true;
};

}  // namespace config_restore
