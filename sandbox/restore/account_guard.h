// The account rule where a restore writes: inside a service's transaction,
// the runner reads who is an administrator before and after its writes and
// rolls the service back when the rule is broken (restore_plan.h, AccountRule).
#pragma once

#include "sandbox/restore/restore_plan.h"

#include <stdexcept>
#include <string>

namespace sandbox {

// Who is an administrator in the configuration as it stands on this
// process's connection (a transaction's own writes included).
struct Administrators {
  AccountState user;  // the user who restores
  bool any = false;   // any local user
};
// Point reads: the administrators group may have a million members.
Administrators AdministratorsNow(const std::string& user);

// Thrown from a service's transaction whose writes break the account rule.
class AccountRuleBroken : public std::runtime_error {
 public:
  explicit AccountRuleBroken(AccountBreak why);
  AccountBreak Why() const { return why_; }

 private:
  AccountBreak why_;
};

// Throws AccountRuleBroken when the configuration now, against `was` read
// before the writes, breaks the account rule for `user`.
void KeepAccountRule(const Administrators& was, const std::string& user);

}  // namespace sandbox
