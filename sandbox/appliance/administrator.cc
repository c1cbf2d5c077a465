// Reads the configuration store's user and membership tables.
#include "sandbox/appliance/administrator.h"

#include "sandbox/appliance/appliance_settings.h"
#include "sandbox/appliance/config_store.h"
#include "sandbox/state/state.h"

namespace sandbox {

bool IsAdministrator(const std::string& user) {
  EnsureConfigSchema();
  Statement q(Db(), "SELECT admin FROM cfg_user WHERE name = ?");
  q.Bind(1, user);
  if (!q.Step()) return false;
  if (q.Integer(0) != 0) return true;
  Statement m(Db(), "SELECT 1 FROM cfg_member WHERE grp = ? AND usr = ?");
  m.Bind(1, ReadApplianceSettings().admin_group).Bind(2, user);
  return m.Step();
}

bool AnyAdministrator() {
  EnsureConfigSchema();
  Statement q(Db(),
              "SELECT EXISTS(SELECT 1 FROM cfg_user WHERE admin <> 0) OR "
              "EXISTS(SELECT 1 FROM cfg_member m JOIN cfg_user u ON u.name = m.usr "
              "WHERE m.grp = ?)");
  q.Bind(1, ReadApplianceSettings().admin_group);
  return q.Step() && q.Integer(0) != 0;
}

}  // namespace sandbox
