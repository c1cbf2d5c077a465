// Settings of the sandbox appliance itself (system name and version, backup
// format, account limits, volumes, gates), kept in the state database.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sandbox {

// The backup format version this build writes and the newest it reads by default.
constexpr int kBackupFormatVersion = 1;

// Settings of the appliance itself.
struct ApplianceSettings {
  std::string os_name;               // "os_name", default "VeltOS"
  std::string cfx_version;           // "version": the system version written into backups
  int format_version;                // "format_version": the backup format written and accepted
  int max_user_account;              // "max_user_account"
  int max_group_account;             // "max_group_account"
  std::string admin_group;           // "admin_group", default "administrators"
  std::vector<std::string> volumes;  // "volumes": mount paths usable for temporary data
  std::uint32_t block_action;        // "block_action": when non-zero, both gates refuse with it
  int retention_hours;  // "retention_hours": idle exports and sessions kept, default 24
};
// The current settings (defaults for those never set).
ApplianceSettings ReadApplianceSettings();
// Sets one setting by its key above from text ("volumes": paths joined by ",",
// empty for none). Throws std::invalid_argument for an unknown key or a bad value.
void SetApplianceSetting(const std::string& key, const std::string& value);

}  // namespace sandbox
