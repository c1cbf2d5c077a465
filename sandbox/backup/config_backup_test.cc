#include "platform/veltbackup/config_backup.h"

#include "sandbox/backup/backup_file.h"
#include "sandbox/backup/config_store.h"
#include "sandbox/backup/sample_config.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/state/temp_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

namespace VELT {
namespace Backup {
namespace {

class ConfigBackupTest : public ::testing::Test {
 protected:
  void SetUp() override { sandbox::WriteSampleServices(); }
  sandbox::TempStateDir state_;
};

std::vector<std::string> CatalogueIds() {
  std::vector<std::string> ids;
  for (const sandbox::ServiceInfo& s : sandbox::ServiceCatalogue()) ids.push_back(s.id);
  return ids;
}

TEST_F(ConfigBackupTest, ServiceListIsTheCatalogue) {
  std::list<ConfigBackup::ConfigServiceInfo> services;
  ASSERT_TRUE(ConfigBackup::getBackupServiceList(services));
  std::vector<std::string> ids;
  for (const auto& s : services) {
    ids.push_back(s.id);
    EXPECT_EQ(sandbox::FindService(s.id)->text, s.text);
  }
  EXPECT_EQ(CatalogueIds(), ids);

  PVLIBSZLIST list = VLIBCSzListAlloc(1);
  ASSERT_NE(nullptr, list);
  ASSERT_NE(0, VLIBCSzListPush(&list, "first") + 1);
  EXPECT_NE(0, ConfigBackup::getBackupServiceList(&list));
  std::vector<std::string> pushed;
  for (int i = 1; i < list->nItem; ++i) pushed.push_back(VLIBCSzListGet(list, i));
  EXPECT_EQ(CatalogueIds(), pushed);
  EXPECT_STREQ("first", VLIBCSzListGet(list, 0));
  VLIBCSzListFree(list);
  EXPECT_EQ(0, ConfigBackup::getBackupServiceList(static_cast<PVLIBSZLIST*>(nullptr)));
}

TEST_F(ConfigBackupTest, ServiceListAnswersThePlan) {
  Json::Value planned;
  Json::Value one;
  one["id"] = "x";
  one["text"] = "";
  planned["out"]["services"].append(one);
  planned["out"]["services"].append(one);
  {
    sandbox::ScopedFault fault("ConfigBackup::getBackupServiceList", planned, 2);
    std::list<ConfigBackup::ConfigServiceInfo> services;
    ASSERT_TRUE(ConfigBackup::getBackupServiceList(services));
    ASSERT_EQ(2u, services.size());
    EXPECT_EQ("x", services.front().id);
    EXPECT_EQ("", services.front().text);
    PVLIBSZLIST list = VLIBCSzListAlloc(4);
    EXPECT_NE(0, ConfigBackup::getBackupServiceList(&list));
    EXPECT_EQ(2, list->nItem);
    VLIBCSzListFree(list);
  }
  Json::Value failing;
  failing["result"] = false;
  {
    sandbox::ScopedFault fault("ConfigBackup::getBackupServiceList", failing, 2);
    std::list<ConfigBackup::ConfigServiceInfo> services;
    EXPECT_FALSE(ConfigBackup::getBackupServiceList(services));
    EXPECT_TRUE(services.empty());
    PVLIBSZLIST list = VLIBCSzListAlloc(4);
    EXPECT_EQ(0, ConfigBackup::getBackupServiceList(&list));
    EXPECT_EQ(0, list->nItem);
    VLIBCSzListFree(list);
  }
  // A failure that leaves planned services behind delivers them anyway.
  failing["out"] = planned["out"];
  sandbox::ScopedFault fault("ConfigBackup::getBackupServiceList", failing, 2);
  std::list<ConfigBackup::ConfigServiceInfo> services;
  EXPECT_FALSE(ConfigBackup::getBackupServiceList(services));
  EXPECT_EQ(2u, services.size());
  PVLIBSZLIST list = VLIBCSzListAlloc(4);
  EXPECT_EQ(0, ConfigBackup::getBackupServiceList(&list));
  EXPECT_EQ(2, list->nItem);
  VLIBCSzListFree(list);
}

TEST_F(ConfigBackupTest, ExportWritesAReadableBackupOrNothing) {
  std::string path = state_.Path() + "/tempConfig.cfx";
  ASSERT_TRUE(ConfigBackup::exportCfx(path));
  sandbox::ServiceDocuments docs;
  sandbox::BackupFileError error;
  ASSERT_TRUE(sandbox::ReadBackupFile(path, nullptr, &docs, &error)) << error.message;
  EXPECT_EQ(sandbox::ReadService("user"), docs["user"]);

  std::string missing = state_.Path() + "/missing/tempConfig.cfx";
  EXPECT_FALSE(ConfigBackup::exportCfx(missing));
  struct stat st;
  EXPECT_NE(0, stat(missing.c_str(), &st));

  Json::Value failing;
  failing["result"] = false;
  sandbox::ScopedFault fault("ConfigBackup::exportCfx", failing);
  std::string planned = state_.Path() + "/planned.cfx";
  EXPECT_FALSE(ConfigBackup::exportCfx(planned));
  EXPECT_NE(0, stat(planned.c_str(), &st));
  std::vector<sandbox::JournalEntry> calls = sandbox::JournalOf("ConfigBackup::exportCfx");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(planned, calls.back().args["path"].asString());
}

TEST_F(ConfigBackupTest, DefaultFileNameIsHostAndDate) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char date[16];
  strftime(date, sizeof date, "%Y%m%d", &tm);
  EXPECT_EQ(std::string("velt-sandbox_") + date + ".cfx", ConfigBackup::getCfxDefaultFileName());

  Json::Value planned;
  planned["result"] = "";
  {
    sandbox::ScopedFault fault("ConfigBackup::getCfxDefaultFileName", planned);
    EXPECT_EQ("", ConfigBackup::getCfxDefaultFileName());
  }
  // A state that cannot be opened: no configuration, no name.
  setenv("VELT_SANDBOX_STATE", (state_.Path() + "/no/such/folder").c_str(), 1);
  EXPECT_EQ("", ConfigBackup::getCfxDefaultFileName());
  setenv("VELT_SANDBOX_STATE", state_.Path().c_str(), 1);
}

}  // namespace
}  // namespace Backup
}  // namespace VELT
