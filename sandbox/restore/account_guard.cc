#include "sandbox/restore/account_guard.h"

#include "sandbox/appliance/administrator.h"
#include "sandbox/appliance/appliance_settings.h"
#include "sandbox/state/state.h"

namespace sandbox {

Administrators AdministratorsNow(const std::string& user) {
  const std::string adminGroup = ReadApplianceSettings().admin_group;
  Administrators now;
  Statement row(Db(), "SELECT admin FROM cfg_user WHERE name = ?");
  row.Bind(1, user);
  if (row.Step()) {
    now.user.exists = true;
    now.user.admin = row.Integer(0) != 0;
  }
  Statement group(Db(), "SELECT 1 FROM cfg_group WHERE name = ?");
  group.Bind(1, adminGroup);
  now.user.admin_group_exists = group.Step();
  Statement member(Db(), "SELECT 1 FROM cfg_member WHERE grp = ? AND usr = ?");
  member.Bind(1, adminGroup).Bind(2, user);
  now.user.in_admin_group = member.Step();
  now.any = AnyAdministrator();
  return now;
}

AccountRuleBroken::AccountRuleBroken(AccountBreak why)
    : std::runtime_error(std::string("account rule: ") + AccountBreakName(why)), why_(why) {}

void KeepAccountRule(const Administrators& was, const std::string& user) {
  const Administrators now = AdministratorsNow(user);
  const AccountBreak why = AccountRule(was.user, now.user, was.any, now.any);
  if (why != AccountBreak::kNone) throw AccountRuleBroken(why);
}

}  // namespace sandbox
