#include "sandbox/ctl/config_commands.h"

#include "sandbox/appliance/administrator.h"
#include "sandbox/appliance/appliance_settings.h"
#include "sandbox/appliance/config_store.h"
#include "sandbox/state/json_text.h"
#include "sandbox/state/state.h"
#include "sandbox/testing/temp_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace sandbox {
namespace {

// Runs `sandboxctl config ARGS...`; its exit status, with standard output in `out`.
int Config(std::vector<std::string> args, std::string* out = nullptr) {
  args.insert(args.begin(), "config");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  std::ostringstream captured;
  std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
  int rc = ConfigCommand(static_cast<int>(argv.size()), argv.data());
  std::cout.rdbuf(old);
  if (out != nullptr) *out = captured.str();
  return rc;
}

std::vector<std::string> Names(const std::string& service) {
  std::vector<std::string> names;
  Json::Value doc = ReadService(service);
  for (const Json::Value& item : doc["items"]) names.push_back(item["name"].asString());
  return names;
}

class ConfigCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteSampleConfiguration(); }
  TempStateDir state_;
};

TEST_F(ConfigCommandsTest, EditsReachTheConfiguration) {
  ASSERT_EQ(0, Config({"user", "add", "dave", "1100", "--admin", "--groups", "users,staff"}));
  EXPECT_TRUE(IsAdministrator("dave"));
  ASSERT_EQ(0, Config({"user", "del", "alice"}));
  EXPECT_EQ((std::vector<std::string>{"admin", "bob", "carol", "dave"}), Names("user"));
  Json::Value staff;
  Json::Value groups = ReadService("group");
  for (const Json::Value& g : groups["items"]) {
    if (g["name"] == "staff") staff = g;
  }
  Json::Value members(Json::arrayValue);
  members.append("carol");
  members.append("dave");
  EXPECT_EQ(members, staff["members"]);
  ASSERT_EQ(0, Config({"group", "add", "staff", "1500"}));
  groups = ReadService("group");
  for (const Json::Value& g : groups["items"]) {
    if (g["name"] == "staff") {
      EXPECT_EQ(members, g["members"]) << "re-adding a group kept its members";
      EXPECT_EQ(1500, g["gid"].asInt());
    }
  }
  ASSERT_EQ(0, Config({"share", "add", "backup", "/volume2", "/volume2/backup"}));
  EXPECT_EQ((std::vector<std::string>{"backup", "homes", "media", "public"}), Names("share"));
  ASSERT_EQ(0, Config({"set-service", "file_service", R"({"smb":false,"nfs":true})"}));
  EXPECT_TRUE(ReadService("file_service")["nfs"].asBool());
  ASSERT_EQ(0, Config({"set", "block_action", "0x40000000"}));
  ASSERT_EQ(0, Config({"set", "volumes", "/volume1,/volume2"}));
  EXPECT_EQ(0x40000000u, ReadApplianceSettings().block_action);
  EXPECT_EQ(2u, ReadApplianceSettings().volumes.size());
  EXPECT_EQ(24, ReadApplianceSettings().retention_hours);
  ASSERT_EQ(0, Config({"set", "retention_hours", "3"}));
  EXPECT_EQ(3, ReadApplianceSettings().retention_hours);
  EXPECT_NE(0, Config({"set", "retention_hours", "0"}));
  EXPECT_EQ(3, ReadApplianceSettings().retention_hours);
}

TEST_F(ConfigCommandsTest, ShowPrintsTheDocuments) {
  std::string out;
  ASSERT_EQ(0, Config({"show", "network"}, &out));
  EXPECT_NE(std::string::npos, out.find("\"velt-sandbox\"")) << out;
  ASSERT_EQ(0, Config({"show"}, &out));
  EXPECT_NE(std::string::npos, out.find("\"administrators\"")) << out;
  EXPECT_NE(std::string::npos, out.find("\"os_name\" : \"VeltOS\"")) << out;
}

TEST_F(ConfigCommandsTest, GenerateMakesTheAskedSizes) {
  ASSERT_EQ(0, Config({"generate", "--users", "30", "--groups", "3", "--shares", "2"}));
  EXPECT_EQ(30u, Names("user").size());
  EXPECT_EQ(3u, Names("group").size());
  EXPECT_EQ(2u, Names("share").size());
}

TEST_F(ConfigCommandsTest, BadCommandsFailAndChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    int rc;
  };
  // clang-format off
  const Case cases[] = {
      {{},                                                                         2},
      {{"bogus"},                                                                  2},
      {{"show", "printer"},                                                        2},
      {{"user", "add", "eve"},                                                     2},
      {{"user", "add", "eve", "x12"},                                              2},
      {{"user", "add", "eve", "12", "--root"},                                     2},
      {{"user", "del", "nobody"},                                                  1},
      {{"set-service", "printer", "{}"},                                           2},
      {{"set-service", "network", "{not json"},                                    1},
      {{"set-service", "network", R"({"hostname":"a b","dns":[],"web_port":1})"},  1},
      {{"set", "no_such_key", "1"},                                                1},
      {{"set", "max_user_account", "-3"},                                          1},
      {{"generate", "--users"},                                                    2},
  };
  // clang-format on
  Json::Value users = ReadService("user"), network = ReadService("network");
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    EXPECT_EQ(c.rc, Config(c.args)) << joined;
  }
  EXPECT_EQ(users, ReadService("user"));
  EXPECT_EQ(network, ReadService("network"));
  EXPECT_EQ(2048, ReadApplianceSettings().max_user_account);
}

// Runs `sandboxctl config ARGS...`; its exit status, with standard error in `err`.
int ConfigErr(std::vector<std::string> args, std::string* err) {
  std::ostringstream captured;
  std::streambuf* old = std::cerr.rdbuf(captured.rdbuf());
  int rc = Config(std::move(args));
  std::cerr.rdbuf(old);
  *err = captured.str();
  return rc;
}

TEST_F(ConfigCommandsTest, SetRefusesValuesTheApplianceCouldNotServeWith) {
  struct Case {
    const char* key;
    const char* value;
    const char* accepted;  // what the one line says is accepted
  };
  // clang-format off
  const Case cases[] = {
      {"volumes",     "/data",                "/volumeN paths"},
      {"volumes",     "/volume1,/mnt/disk",   "/volumeN paths"},
      {"volumes",     "/volume",              "/volumeN paths"},
      {"volumes",     "/volume1/",            "/volumeN paths"},
      {"volumes",     "/volume1x",            "/volumeN paths"},
      {"volumes",     "volume1",              "/volumeN paths"},
      {"version",     "latest",               "as 7.2-64570"},
      {"version",     "7.2-",                 "as 7.2-64570"},
      {"version",     "",                     "as 7.2-64570"},
      {"admin_group", "wheel",                "(administrators, "},
      {"os_name",     "Velt\nOS",             "printable characters"},
  };
  // clang-format on
  SetApplianceSetting("volumes", "/volume1");
  const ApplianceSettings before = ReadApplianceSettings();
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(1, ConfigErr({"set", c.key, c.value}, &err)) << c.key << " " << c.value;
    EXPECT_NE(std::string::npos, err.find(c.accepted)) << err;
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << "one line: " << err;
  }
  const ApplianceSettings after = ReadApplianceSettings();
  EXPECT_EQ(before.volumes, after.volumes);
  EXPECT_EQ(before.cfx_version, after.cfx_version);
  EXPECT_EQ(before.admin_group, after.admin_group);
  EXPECT_EQ(before.os_name, after.os_name);
}

TEST_F(ConfigCommandsTest, SetWritesTheVersionsAClientReads) {
  ASSERT_EQ(0, Config({"set", "version", "8.1-2"}));
  ASSERT_EQ(0, Config({"set", "format_version", "3"}));
  const std::string path = StateDir() + "/appliance.json";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  Json::Value facts;
  ASSERT_TRUE(TryParseJson(text.str(), facts, nullptr)) << text.str();
  EXPECT_EQ("8.1-2", facts["version"].asString());
  EXPECT_EQ(3, facts["format_version"].asInt());
  EXPECT_EQ("VeltOS", facts["os_name"].asString());
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
  // A refused value leaves the file as it was.
  ASSERT_EQ(1, Config({"set", "version", "newest"}));
  ASSERT_EQ(0, Config({"facts"}));
  std::ifstream again(path);
  std::stringstream after;
  after << again.rdbuf();
  EXPECT_EQ(text.str(), after.str());
}

TEST_F(ConfigCommandsTest, SetTakesUsableValues) {
  // clang-format off
  const std::vector<std::vector<std::string>> cases = {
      {"set", "volumes",     "/volume1,/volume12"},
      {"set", "volumes",     ""},
      {"set", "version",     "8"},
      {"set", "version",     "7.3.1-2"},
      {"set", "admin_group", "users"},
      {"set", "os_name",     "Other OS"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(0, Config(c)) << c[1] << " " << c[2];
  EXPECT_EQ("7.3.1-2", ReadApplianceSettings().cfx_version);
  EXPECT_EQ("users", ReadApplianceSettings().admin_group);
}

}  // namespace
}  // namespace sandbox
