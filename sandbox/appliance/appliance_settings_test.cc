#include "sandbox/appliance/appliance_settings.h"

#include "sandbox/testing/temp_state.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace sandbox {
namespace {

TEST(ApplianceSettingsTest, DefaultsThenSetValues) {
  TempStateDir state;
  ApplianceSettings d = ReadApplianceSettings();
  EXPECT_EQ("VeltOS", d.os_name);
  EXPECT_EQ("7.2-64570", d.cfx_version);
  EXPECT_EQ(kBackupFormatVersion, d.format_version);
  EXPECT_EQ("administrators", d.admin_group);
  EXPECT_TRUE(d.volumes.empty());
  EXPECT_EQ(0u, d.block_action);

  SetApplianceSetting("os_name", "OtherOS");
  SetApplianceSetting("version", "8.0-1");
  SetApplianceSetting("format_version", "3");
  SetApplianceSetting("max_user_account", "10");
  SetApplianceSetting("max_group_account", "5");
  SetApplianceSetting("admin_group", "wheel");
  SetApplianceSetting("volumes", "/volume2,/volume1");
  SetApplianceSetting("block_action", "0x20000000");
  ApplianceSettings s = ReadApplianceSettings();
  EXPECT_EQ("OtherOS", s.os_name);
  EXPECT_EQ("8.0-1", s.cfx_version);
  EXPECT_EQ(3, s.format_version);
  EXPECT_EQ(10, s.max_user_account);
  EXPECT_EQ(5, s.max_group_account);
  EXPECT_EQ("wheel", s.admin_group);
  EXPECT_EQ((std::vector<std::string>{"/volume2", "/volume1"}), s.volumes);
  EXPECT_EQ(0x20000000u, s.block_action);

  SetApplianceSetting("volumes", "");
  SetApplianceSetting("block_action", "0");
  s = ReadApplianceSettings();
  EXPECT_TRUE(s.volumes.empty());
  EXPECT_EQ(0u, s.block_action);
}

TEST(ApplianceSettingsTest, BadValuesAreRefusedAndChangeNothing) {
  TempStateDir state;
  struct Case {
    const char* key;
    const char* value;
  };
  // clang-format off
  const Case cases[] = {
      {"no_such_key",       "1"},
      {"os_name",           ""},
      {"format_version",    "0"},
      {"format_version",    "-1"},
      {"max_user_account",  "ten"},
      {"max_user_account",  "10x"},
      {"block_action",      "0x100000000"},
      {"volumes",           "volume1"},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_THROW(SetApplianceSetting(c.key, c.value), std::invalid_argument)
        << c.key << "=" << c.value;
  }
  ApplianceSettings s = ReadApplianceSettings();
  EXPECT_EQ("VeltOS", s.os_name);
  EXPECT_EQ(kBackupFormatVersion, s.format_version);
  EXPECT_EQ(2048, s.max_user_account);
  EXPECT_EQ(0u, s.block_action);
  EXPECT_TRUE(s.volumes.empty());
}

}  // namespace
}  // namespace sandbox
