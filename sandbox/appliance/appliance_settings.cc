// Settings live in a key/value table; volumes in a table of their own, in the
// order they were given.
#include "sandbox/appliance/appliance_settings.h"

#include "sandbox/state/state.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace sandbox {
namespace {

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS appliance_setting("
    "  key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS appliance_volume("
    "  position INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE);";

enum class Kind { kText, kPositive, kAction, kVolumes };

struct SettingRow {
  const char* key;
  Kind kind;
  const char* fallback;
};

// clang-format off
const SettingRow kSettings[] = {
    // key                 kind             default
    {"os_name",            Kind::kText,     "VeltOS"},
    {"version",            Kind::kText,     "7.2-64570"},
    {"format_version",     Kind::kPositive, "1"},
    {"max_user_account",   Kind::kPositive, "2048"},
    {"max_group_account",  Kind::kPositive, "256"},
    {"admin_group",        Kind::kText,     "administrators"},
    {"volumes",            Kind::kVolumes,  ""},
    {"block_action",       Kind::kAction,   "0"},
    {"retention_hours",    Kind::kPositive, "24"},
};
// clang-format on

void Ensure() { EnsureSchema("appliance_settings", kSchema); }

const SettingRow* FindSetting(const std::string& key) {
  for (const SettingRow& row : kSettings) {
    if (key == row.key) return &row;
  }
  return nullptr;
}

// Whole-string unsigned parse in [min, max], decimal or 0x hexadecimal.
bool ParseNumber(const std::string& text, unsigned long long min, unsigned long long max,
                 unsigned long long* out) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

std::string Stored(const SettingRow& row) {
  Statement q(Db(), "SELECT value FROM appliance_setting WHERE key = ?");
  q.Bind(1, std::string(row.key));
  return q.Step() ? q.Text(0) : std::string(row.fallback);
}

int StoredInt(const char* key) {
  unsigned long long v = 0;
  const SettingRow* row = FindSetting(key);
  if (!ParseNumber(Stored(*row), 1, std::numeric_limits<int>::max(), &v)) {
    ParseNumber(row->fallback, 1, std::numeric_limits<int>::max(), &v);
  }
  return static_cast<int>(v);
}

std::vector<std::string> SplitVolumes(const std::string& text) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  while (start <= text.size()) {
    std::string::size_type comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string part = text.substr(start, comma - start);
    if (!part.empty()) out.push_back(part);
    start = comma + 1;
  }
  return out;
}

}  // namespace

ApplianceSettings ReadApplianceSettings() {
  Ensure();
  ApplianceSettings s;
  s.os_name = Stored(*FindSetting("os_name"));
  s.cfx_version = Stored(*FindSetting("version"));
  s.format_version = StoredInt("format_version");
  s.max_user_account = StoredInt("max_user_account");
  s.max_group_account = StoredInt("max_group_account");
  s.admin_group = Stored(*FindSetting("admin_group"));
  s.retention_hours = StoredInt("retention_hours");
  unsigned long long action = 0;
  s.block_action = ParseNumber(Stored(*FindSetting("block_action")), 0,
                               std::numeric_limits<std::uint32_t>::max(), &action)
                       ? static_cast<std::uint32_t>(action)
                       : 0;
  Statement q(Db(), "SELECT path FROM appliance_volume ORDER BY position");
  while (q.Step()) s.volumes.push_back(q.Text(0));
  return s;
}

void SetApplianceSetting(const std::string& key, const std::string& value) {
  const SettingRow* row = FindSetting(key);
  if (row == nullptr) throw std::invalid_argument("unknown setting: " + key);
  unsigned long long number = 0;
  switch (row->kind) {
    case Kind::kText:
      if (value.empty()) throw std::invalid_argument(key + " must not be empty");
      break;
    case Kind::kPositive:
      if (!ParseNumber(value, 1, std::numeric_limits<int>::max(), &number)) {
        throw std::invalid_argument(key + " must be a positive number");
      }
      break;
    case Kind::kAction:
      if (!ParseNumber(value, 0, std::numeric_limits<std::uint32_t>::max(), &number)) {
        throw std::invalid_argument(key + " must be a 32-bit number");
      }
      break;
    case Kind::kVolumes:
      for (const std::string& path : SplitVolumes(value)) {
        if (path[0] != '/') throw std::invalid_argument("volume paths must be absolute: " + path);
      }
      break;
  }
  Ensure();
  WithTransaction([&] {
    if (row->kind == Kind::kVolumes) {
      Statement(Db(), "DELETE FROM appliance_volume").Run();
      long long position = 0;
      for (const std::string& path : SplitVolumes(value)) {
        Statement add(Db(), "INSERT OR IGNORE INTO appliance_volume(position, path) VALUES(?, ?)");
        add.Bind(1, position++).Bind(2, path).Run();
      }
      return;
    }
    Statement set(Db(), "INSERT OR REPLACE INTO appliance_setting(key, value) VALUES(?, ?)");
    set.Bind(1, key).Bind(2, row->kind == Kind::kText ? value : std::to_string(number)).Run();
  });
}

}  // namespace sandbox
