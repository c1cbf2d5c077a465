#include "module/api_table.h"

#include "config_backup/backup_api.h"
#include "config_restore/account_check.h"
#include "config_restore/conflict_list.h"
#include "config_restore/content_list.h"
#include "config_restore/restore_start.h"
#include "config_restore/restore_status.h"
#include "config_restore/session_delete.h"
#include "config_restore/upload.h"
#include "module/param_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr char kBackup[] = "VELT.Backup.Config.Backup";
constexpr char kRestore[] = "VELT.Backup.Config.Restore";

struct HandlerRow {
  const char* api;
  int version;
  const char* method;
  APIHandler handler;
};

struct CheckRow {
  const char* api;
  int version;
  const char* method;
  APIChecker check;
};

// clang-format off
const HandlerRow kHandlerOrder[] = {
    {kBackup,  1, "list",          ConfigBackupList_v1},
    {kBackup,  1, "start",         ConfigBackupStart_v1},
    {kBackup,  1, "status",        ConfigBackupStatus_v1},
    {kBackup,  1, "download",      ConfigBackupDownload_v1},
    {kRestore, 1, "upload",        ConfigRestoreUpload_v1},
    {kRestore, 1, "list",          ConfigRestoreList_v1},
    {kRestore, 2, "list",          ConfigRestoreList_v2},
    {kRestore, 1, "delete",        ConfigRestoreDelete_v1},
    {kRestore, 1, "list_conflict", ConfigRestoreListConflict_v1},
    {kRestore, 1, "check",         ConfigRestoreCheck_v1},
    {kRestore, 1, "start",         ConfigRestoreStart_v1},
    {kRestore, 1, "status",        ConfigRestoreStatus_v1},
};

const CheckRow kCheckOrder[] = {
    {kRestore, 2, "list",          ConfigRestoreListParamCheck_v2},
    {kRestore, 1, "status",        ConfigRestoreStatusParamCheck_v1},
    {kRestore, 1, "list",          ConfigRestoreListParamCheck_v1},
    {kRestore, 1, "upload",        ConfigRestoreUploadParamCheck_v1},
    {kRestore, 1, "start",         ConfigRestoreStartParamCheck_v1},
    {kRestore, 1, "list_conflict", ConfigRestoreListConflictParamCheck_v1},
    {kRestore, 1, "check",         ConfigRestoreCheckParamCheck_v1},
    {kRestore, 1, "delete",        ConfigRestoreDeleteParamCheck_v1},
    {kBackup,  1, "status",        ConfigBackupStatusParamCheck_v1},
    {kBackup,  1, "start",         ConfigBackupStartParamCheck_v1},
    {kBackup,  1, "download",      ConfigBackupDownloadParamCheck_v1},
    {kBackup,  1, "list",          ConfigBackupListParamCheck_v1},
};
// clang-format on

std::string Triple(const char* api, int version, const char* method) {
  return std::string(api ? api : "(null)") + " v" + std::to_string(version) + " " +
         (method ? method : "(null)");
}

TEST(ApiTable, HandlerTableHoldsEveryMethodInOrderThenAnAllZeroRow) {
  const APITableEntry* row = GetAPITable();
  ASSERT_EQ(row, gTable);
  EXPECT_EQ(GetAPITable(), row);
  std::size_t i = 0;
  for (; row->api != nullptr; ++row, ++i) {
    ASSERT_LT(i, std::size(kHandlerOrder))
        << "extra row " << Triple(row->api, row->version, row->method);
    const HandlerRow& want = kHandlerOrder[i];
    EXPECT_EQ(Triple(row->api, row->version, row->method),
              Triple(want.api, want.version, want.method))
        << "row " << i;
    EXPECT_EQ(row->handler, want.handler) << "row " << i;
  }
  EXPECT_EQ(i, std::size(kHandlerOrder));
  EXPECT_EQ(row->version, 0);
  EXPECT_EQ(row->method, nullptr);
  EXPECT_EQ(row->handler, nullptr);
}

TEST(ApiTable, CheckTableHoldsEveryMethodInOrderThenAnAllZeroRow) {
  const APICheckTableEntry* row = GetAPICheckTable();
  ASSERT_EQ(row, gCheckTable);
  EXPECT_EQ(GetAPICheckTable(), row);
  std::size_t i = 0;
  for (; row->api != nullptr; ++row, ++i) {
    ASSERT_LT(i, std::size(kCheckOrder))
        << "extra row " << Triple(row->api, row->version, row->method);
    const CheckRow& want = kCheckOrder[i];
    EXPECT_EQ(Triple(row->api, row->version, row->method),
              Triple(want.api, want.version, want.method))
        << "row " << i;
    EXPECT_EQ(row->check, want.check) << "row " << i;
    EXPECT_EQ(row->reserved1, 0u) << "row " << i;
    EXPECT_EQ(row->reserved2, 0u) << "row " << i;
  }
  EXPECT_EQ(i, std::size(kCheckOrder));
  EXPECT_EQ(row->version, 0);
  EXPECT_EQ(row->method, nullptr);
  EXPECT_EQ(row->check, nullptr);
  EXPECT_EQ(row->reserved1, 0u);
  EXPECT_EQ(row->reserved2, 0u);
}

TEST(ApiTable, RowsOfOneApiShareOneNameString) {
  std::set<const char*> names;
  for (const APITableEntry* row = gTable; row->api != nullptr; ++row) names.insert(row->api);
  for (const APICheckTableEntry* row = gCheckTable; row->api != nullptr; ++row) {
    names.insert(row->api);
  }
  EXPECT_EQ(names.size(), 2u);
}

template <typename Entry>
const Entry* Find(const Entry* table, const char* api, int version, const char* method) {
  for (const Entry* row = table; row->api != nullptr; ++row) {
    if (std::string(row->api) == api && row->version == version &&
        std::string(row->method) == method) {
      return row;
    }
  }
  return nullptr;
}

TEST(ApiTable, LookupsTellVersionsAndApisApart) {
  struct Case {
    const char* api;
    int version;
    const char* method;
    APIHandler handler;  // null: no row in either table
    APIChecker check;
  };
  // clang-format off
  const Case cases[] = {
      {kRestore, 2, "list",     ConfigRestoreList_v2,  ConfigRestoreListParamCheck_v2},
      {kRestore, 1, "list",     ConfigRestoreList_v1,  ConfigRestoreListParamCheck_v1},
      {kBackup,  1, "list",     ConfigBackupList_v1,   ConfigBackupListParamCheck_v1},
      {kBackup,  1, "status",   ConfigBackupStatus_v1, ConfigBackupStatusParamCheck_v1},
      {kRestore, 1, "status",   ConfigRestoreStatus_v1, ConfigRestoreStatusParamCheck_v1},
      {kBackup,  2, "list",     nullptr, nullptr},
      {kBackup,  0, "start",    nullptr, nullptr},
      {kBackup,  2, "download", nullptr, nullptr},
      {kRestore, 2, "status",   nullptr, nullptr},
      {kRestore, 2, "upload",   nullptr, nullptr},
      {kRestore, 3, "list",     nullptr, nullptr},
      {kBackup,  1, "upload",   nullptr, nullptr},
      {kBackup,  1, "List",     nullptr, nullptr},
      {"VELT.Backup.Config",  1, "list", nullptr, nullptr},
  };
  // clang-format on
  for (const Case& c : cases) {
    const APITableEntry* handler = Find(GetAPITable(), c.api, c.version, c.method);
    const APICheckTableEntry* check = Find(GetAPICheckTable(), c.api, c.version, c.method);
    const std::string what = Triple(c.api, c.version, c.method);
    EXPECT_EQ(handler ? handler->handler : nullptr, c.handler) << what;
    EXPECT_EQ(check ? check->check : nullptr, c.check) << what;
  }
}

// Runs `command` and returns its standard output.
std::string RunCommand(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return "";
  std::string out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

TEST(ModuleLibrary, ExportsExactlyTheTablesAndTheHandlers) {
  // "ADDRESS TYPE NAME", the name demangled (it may hold spaces).
  std::set<std::string> exported;
  for (const std::string& line :
       Lines(RunCommand(std::string("nm -D --defined-only -C '") + VELT_MODULE_LIBRARY + "'"))) {
    const std::size_t type = line.find(' ');
    if (type == std::string::npos || line.size() < type + 3) continue;
    exported.insert(line.substr(type + 3));
  }
  const std::string handlerArgs = "(VELT::APIRequest*, VELT::APIResponse*)";
  std::set<std::string> expected = {"GetAPITable", "GetAPICheckTable", "gTable", "gCheckTable"};
  for (const char* name :
       {"ConfigBackupList_v1", "ConfigBackupStart_v1", "ConfigBackupStatus_v1",
        "ConfigBackupDownload_v1", "ConfigRestoreUpload_v1", "ConfigRestoreList_v1",
        "ConfigRestoreList_v2", "ConfigRestoreDelete_v1", "ConfigRestoreListConflict_v1",
        "ConfigRestoreCheck_v1", "ConfigRestoreStart_v1", "ConfigRestoreStatus_v1"}) {
    expected.insert(name + handlerArgs);
  }
  EXPECT_EQ(exported, expected);
}

TEST(ModuleLibrary, NeedsThePlatformLibrariesByTheirApplianceNames) {
  std::set<std::string> needed;
  for (const std::string& line :
       Lines(RunCommand(std::string("readelf -d '") + VELT_MODULE_LIBRARY + "'"))) {
    const std::size_t open = line.find("Shared library: [");
    if (open == std::string::npos) continue;
    const std::size_t start = open + 17;
    needed.insert(line.substr(start, line.find(']', start) - start));
  }
  for (const char* lib :
       {"libwebapi-QOR5.so", "libtaskmanager.so.6", "libveltbackup-si.so.6",
        "libveltbackup-util.so.1", "libveltconf-backup.so.6", "libveltcore.so.6"}) {
    EXPECT_EQ(needed.count(lib), 1u) << lib;
  }
  for (const std::string& lib : needed) {
    EXPECT_EQ(lib.find("sandbox"), std::string::npos) << lib;
  }
}

}  // namespace
