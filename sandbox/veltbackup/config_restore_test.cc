#include "platform/veltbackup/config_restore.h"

#include "sandbox/appliance/administrator.h"
#include "sandbox/appliance/appliance_settings.h"
#include "sandbox/cfx/backup_file.h"
#include "sandbox/cfx/current_backup.h"
#include "sandbox/restore/restore_runner.h"
#include "sandbox/restore/session_store.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/state/state.h"
#include "sandbox/taskmanager/task_store.h"
#include "sandbox/testing/backup_files.h"
#include "sandbox/testing/restore_fixture.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>

namespace sandbox {
namespace {

using VELT::Backup::ConfigRestore;

long long SessionRows() {
  RestoreSession none;
  LoadSession("", none);  // makes the table when no session was ever stored
  Statement count(Db(), "SELECT COUNT(*) FROM restore_sessions");
  return count.Step() ? count.Integer(0) : -1;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A backup file whose manifest was changed by `edit`.
void WriteEdited(const std::string& path, const std::function<void(BackupManifest&)>& edit) {
  BackupManifest manifest = CurrentManifest();
  edit(manifest);
  ASSERT_TRUE(WriteBackupFile(path, manifest, [](const std::string& id, std::string* text) {
    *text = ServiceDocumentText(id);
    return true;
  }));
}

class ConfigRestoreTest : public RestoreFixture {};

TEST_F(ConfigRestoreTest, RefusedFileLeavesNoSession) {
  const std::string dir = state_.Path();
  struct Case {
    const char* name;
    std::function<std::string()> make;  // returns the path to open
    int code;
    const char* os_name;
  };
  const Case cases[] = {
      {"missing file", [&] { return dir + "/none.cfx"; }, ConfigRestore::ERR_IO, ""},
      {"folder", [&] { return dir; }, ConfigRestore::ERR_IO, ""},
      {"plain text",
       [&] {
         WriteText(dir + "/text.cfx", "not a backup at all");
         return dir + "/text.cfx";
       },
       ConfigRestore::ERR_NOT_BACKUP, ""},
      {"gzip of text",
       [&] {
         std::string path = dir + "/text.gz";
         EXPECT_EQ(0, std::system(("printf 'hello' | gzip -c > '" + path + "'").c_str()));
         return path;
       },
       ConfigRestore::ERR_NOT_BACKUP, ""},
      {"truncated",
       [&] {
         std::ifstream in(backup_file_, std::ios::binary);
         std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         WriteText(dir + "/cut.cfx", bytes.substr(0, bytes.size() / 2));
         return dir + "/cut.cfx";
       },
       ConfigRestore::ERR_DAMAGED, ""},
      {"newer format",
       [&] {
         WriteEdited(dir + "/newer.cfx", [](BackupManifest& m) { m.format_version += 1; });
         return dir + "/newer.cfx";
       },
       ConfigRestore::ERR_NEWER_FORMAT, ""},
      {"newer system version",
       [&] {
         WriteEdited(dir + "/newer-system.cfx", [](BackupManifest& m) {
           m.cfx_version = ReadApplianceSettings().cfx_version + ".1";
         });
         return dir + "/newer-system.cfx";
       },
       ConfigRestore::ERR_NEWER_FORMAT, ""},
      {"other system",
       [&] {
         WriteEdited(dir + "/other.cfx", [](BackupManifest& m) { m.os_name = "OtherOS"; });
         return dir + "/other.cfx";
       },
       ConfigRestore::ERR_OTHER_OS, "OtherOS"},
      {"no room for the copy",
       [&] {
         Json::Value answer(Json::objectValue);
         answer["errno"] = ENOSPC;
         AddFault("ConfigRestore::storeCopy", answer);
         return backup_file_;
       },
       ConfigRestore::ERR_NO_SPACE, ""},
      {"copy not writable",
       [&] {
         Json::Value answer(Json::objectValue);
         answer["errno"] = EIO;
         AddFault("ConfigRestore::storeCopy", answer);
         return backup_file_;
       },
       ConfigRestore::ERR_IO, ""},
      {"state database fails during the copy",
       [&] {
         Json::Value answer(Json::objectValue);
         answer["throw"] = "database or disk is full";
         AddFault("ConfigRestore::storeCopy", answer);
         return backup_file_;
       },
       ConfigRestore::ERR_IO, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id, osName;
    EXPECT_EQ(c.code, ConfigRestore::taskCreate(c.make(), id, osName));
    EXPECT_EQ("", id);
    EXPECT_EQ(c.os_name, osName);
    EXPECT_EQ(0, SessionRows());
    EXPECT_TRUE(FilesIn(SessionCopyFolder()).empty());
    EXPECT_TRUE(ListTasks().empty());
    ClearFaults();
  }
}

TEST_F(ConfigRestoreTest, PlannedAnswersReachTheOutParameters) {
  Json::Value otherOs(Json::objectValue);
  otherOs["result"] = ConfigRestore::ERR_OTHER_OS;
  otherOs["out"]["os_name"] = "PlannedOS";
  AddFault("ConfigRestore::taskCreate", otherOs);
  std::string id, osName;
  EXPECT_EQ(ConfigRestore::ERR_OTHER_OS, ConfigRestore::taskCreate(backup_file_, id, osName));
  EXPECT_EQ("PlannedOS", osName);
  EXPECT_EQ(0, SessionRows());

  id = Open(backup_file_);
  Json::Value limited(Json::objectValue);
  limited["result"] = 1;
  limited["out"]["limit"] = 100;
  AddFault("ConfigRestore::taskUGConflictList", limited);
  ServiceList services({"user"});
  Json::Value listing;
  int limit = 0;
  ConfigRestore::ErrorCode error = ConfigRestore::ERR_UNKNOWN;
  EXPECT_EQ(1, ConfigRestore::taskUGConflictList(id.c_str(), services.Get(), 0, true, false, false,
                                                 listing, limit, error));
  EXPECT_EQ(100, limit);

  Json::Value noRoom(Json::objectValue);
  noRoom["result"] = -1;
  noRoom["out"]["error"] = ConfigRestore::ERR_NO_SPACE;
  AddFault("ConfigRestore::taskAccountCheck", noRoom);
  EXPECT_EQ(-1, ConfigRestore::taskAccountCheck(id, "admin", services.Get(), 0, error));
  EXPECT_EQ(ConfigRestore::ERR_NO_SPACE, error);
  // Without a plan the real work answers again.
  EXPECT_EQ(0, ConfigRestore::taskAccountCheck(id, "admin", services.Get(), 0, error));
}

TEST_F(ConfigRestoreTest, AFileOfAnOlderSystemVersionOpens) {
  const std::string path = state_.Path() + "/older.cfx";
  WriteEdited(path, [](BackupManifest& m) { m.cfx_version = "0.9-1"; });
  std::string id;
  ASSERT_EQ(0, ConfigRestore::taskCreate(path, id));
  std::string version;
  EXPECT_EQ(0, ConfigRestore::taskVersionGet(id, version));
  EXPECT_EQ("0.9-1", version);
}

TEST_F(ConfigRestoreTest, SessionLivesOnItsOwnCopyUntilRemoved) {
  const std::string id = Open(backup_file_);
  ASSERT_EQ(0u, id.rfind("confbkp_rst_", 0)) << id;
  ASSERT_EQ(0, unlink(backup_file_.c_str()));  // the host removes the upload

  std::string version;
  EXPECT_EQ(0, ConfigRestore::taskVersionGet(id, version));
  EXPECT_EQ(CurrentManifest().cfx_version, version);
  Json::Value tree;
  EXPECT_EQ(0, ConfigRestore::taskTreeGet(id, false, tree));
  EXPECT_EQ(0, ConfigRestore::taskSessionCheck(id));
  Json::Value status;
  ASSERT_EQ(0, ConfigRestore::taskStatusGet(id, status));
  EXPECT_EQ("ready", status["state"].asString());
  std::unique_ptr<QOR::Task> task(ConfigRestore::taskGet(id.c_str()));
  ASSERT_TRUE(task);
  EXPECT_EQ(1u, FilesIn(SessionCopyFolder()).size());

  EXPECT_EQ(0, ConfigRestore::taskRemove(id));
  EXPECT_TRUE(FilesIn(SessionCopyFolder()).empty());
  EXPECT_EQ(nullptr, std::unique_ptr<QOR::Task>(ConfigRestore::taskGet(id.c_str())));
  EXPECT_LT(ConfigRestore::taskRemove(id), 0);
  EXPECT_EQ(ConfigRestore::ERR_SESSION, ConfigRestore::taskVersionGet(id, version));
  EXPECT_EQ(ConfigRestore::ERR_SESSION, ConfigRestore::taskTreeGet(id, false, tree));
  EXPECT_EQ(ConfigRestore::ERR_SESSION, ConfigRestore::taskSessionCheck(id));
  EXPECT_LT(ConfigRestore::taskStatusGet(id, status), 0);
}

TEST_F(ConfigRestoreTest, RemoveLeavesRecordsOfOtherKinds) {
  QOR::Task exportRecord("@administrators", "confbkp_bkp_7");
  ASSERT_TRUE(exportRecord.setProperty("cfx_path", "/tmp/config_export_x/tempConfig.cfx"));
  std::unique_ptr<QOR::Task> found(ConfigRestore::taskGet("confbkp_bkp_7"));
  EXPECT_TRUE(found);
  EXPECT_LT(ConfigRestore::taskRemove("confbkp_bkp_7"), 0);
  EXPECT_TRUE(TaskExists("confbkp_bkp_7"));
  // A restore record whose session is gone is still removed.
  QOR::Task orphan(kRestoreTaskOwner, "confbkp_rst_99");
  ASSERT_TRUE(orphan.finish(false));
  EXPECT_EQ(0, ConfigRestore::taskRemove("confbkp_rst_99"));
  EXPECT_FALSE(TaskExists("confbkp_rst_99"));
}

TEST_F(ConfigRestoreTest, SessionsAreIndependent) {
  const std::string first = Open(backup_file_);
  const std::string second = Open(backup_file_);
  EXPECT_NE(first, second);
  EXPECT_EQ(0, ConfigRestore::taskRemove(first));
  EXPECT_EQ(0, ConfigRestore::taskSessionCheck(second));
}

Json::Value Service(const char* id, const char* text, int count) {
  Json::Value v(Json::objectValue);
  v["id"] = id;
  v["text"] = text;
  v["count"] = count;
  return v;
}

Json::Value Category(const char* id, const char* text, const std::vector<Json::Value>& services) {
  Json::Value v(Json::objectValue);
  v["id"] = id;
  v["text"] = text;
  v["services"] = Json::Value(Json::arrayValue);
  for (const Json::Value& s : services) v["services"].append(s);
  return v;
}

// The tree without the restore preview, which restore_preview_test.cc covers.
Json::Value WithoutPreview(Json::Value tree) {
  for (Json::Value& category : tree) {
    category.removeMember("file");
    for (Json::Value& service : category["services"]) service.removeMember("preview");
  }
  return tree;
}

TEST_F(ConfigRestoreTest, TreeCountsItemsAndShowsSharedFoldersWhenAsked) {
  const std::string id = Open(backup_file_);
  for (bool showShared : {false, true}) {
    SCOPED_TRACE(showShared);
    Json::Value share = Service("share", "Shared folders", 3);
    if (showShared) share["shared_folders"] = Names({"docs", "media", "photos"});
    Json::Value expected(Json::arrayValue);
    expected.append(
        Category("account", "Users and groups",
                 {Service("user", "Local users", 4), Service("group", "Local groups", 3)}));
    expected.append(Category("share", "Shared folders", {share}));
    expected.append(Category("network", "Network", {Service("network", "Network settings", 1)}));
    expected.append(Category(
        "system", "System",
        {Service("time", "Time settings", 1), Service("file_service", "File services", 1)}));
    Json::Value tree(Json::arrayValue);  // replaced, whatever it held
    tree.append("stale");
    ASSERT_EQ(0, ConfigRestore::taskTreeGet(id, showShared, tree));
    EXPECT_EQ(expected, WithoutPreview(tree)) << tree.toStyledString();
  }
}

TEST_F(ConfigRestoreTest, TreeShowsOnlyTheServicesOfTheFile) {
  const std::string path = state_.Path() + "/partial.cfx";
  WriteEdited(path, [](BackupManifest& m) { m.services = {"user", "network"}; });
  const std::string id = Open(path);
  Json::Value tree;
  ASSERT_EQ(0, ConfigRestore::taskTreeGet(id, true, tree));
  Json::Value expected(Json::arrayValue);
  expected.append(Category("account", "Users and groups", {Service("user", "Local users", 3)}));
  expected.append(Category("network", "Network", {Service("network", "Network settings", 1)}));
  EXPECT_EQ(expected, WithoutPreview(tree)) << tree.toStyledString();
}

std::vector<std::string> ConflictNames(const Json::Value& conflicts) {
  std::vector<std::string> names;
  for (const Json::Value& c : conflicts) names.push_back(c["name"].asString());
  return names;
}

TEST_F(ConfigRestoreTest, ConflictsPerKindAsked) {
  const std::string id = Open(backup_file_);
  const std::vector<std::string> all = {"user",    "group", "share",
                                        "network", "time",  "file_service"};
  struct Case {
    const char* name;
    std::vector<std::string> services;
    bool user, group, share;
    int overwrite;
    std::map<std::string, std::vector<std::string>> expected;  // only the kinds asked
    bool need_overwrite;
  };
  const Case cases[] = {
      {"all kinds",
       all,
       true,
       true,
       true,
       0,
       {{"user", {"bob"}}, {"group", {"staff"}}, {"share", {"media"}}},
       true},
      {"all kinds with overwrite",
       all,
       true,
       true,
       true,
       1,
       {{"user", {"bob"}}, {"group", {"staff"}}, {"share", {"media"}}},
       false},
      {"users only", {"user"}, true, false, false, 0, {{"user", {"bob"}}}, true},
      {"kinds whose services are not chosen",
       {"group"},
       true,
       false,
       true,
       0,
       {{"user", {}}, {"share", {}}},
       false},
      {"no kind", all, false, false, false, 0, {}, false},
      {"nothing chosen",
       {},
       true,
       true,
       true,
       0,
       {{"user", {}}, {"group", {}}, {"share", {}}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceList services(c.services);
    Json::Value listing;
    int limit = 0;
    ConfigRestore::ErrorCode error = ConfigRestore::ERR_UNKNOWN;
    ASSERT_EQ(0, ConfigRestore::taskUGConflictList(id.c_str(), services.Get(), c.overwrite, c.user,
                                                   c.group, c.share, listing, limit, error));
    EXPECT_EQ(c.expected.size() + 1, listing.size()) << listing.toStyledString();
    for (const auto& [kind, names] : c.expected) {
      EXPECT_EQ(names, ConflictNames(listing[kind])) << kind;
      for (const Json::Value& conflict : listing[kind])
        EXPECT_EQ(c.overwrite == 0, conflict["need_overwrite"].asBool()) << kind;
    }
    EXPECT_EQ(c.need_overwrite, listing["need_overwrite"].asBool());
  }
}

TEST_F(ConfigRestoreTest, ConflictShowsBothSides) {
  const std::string id = Open(backup_file_);
  ServiceList services({"user", "share"});
  Json::Value listing;
  int limit = 0;
  ConfigRestore::ErrorCode error = ConfigRestore::ERR_UNKNOWN;
  ASSERT_EQ(0, ConfigRestore::taskUGConflictList(id.c_str(), services.Get(), 0, true, false, true,
                                                 listing, limit, error));
  ASSERT_EQ(1u, listing["user"].size());
  EXPECT_EQ(2002, listing["user"][0]["backup"]["uid"].asInt());
  EXPECT_EQ(1002, listing["user"][0]["local"]["uid"].asInt());
  ASSERT_EQ(1u, listing["share"].size());
  EXPECT_EQ("/volume2/media", listing["share"][0]["backup"]["path"].asString());
  EXPECT_EQ("/volume1/media", listing["share"][0]["local"]["path"].asString());
}

TEST_F(ConfigRestoreTest, AccountLimits) {
  const std::string id = Open(backup_file_);
  struct Case {
    const char* max_users;
    const char* max_groups;
    std::vector<std::string> services;
    int result;
    int limit;
  };
  // Locally 3 users and 2 groups; the backup adds one of each.
  const Case cases[] = {
      {"3", "100", {"user"}, 1, 3},        {"4", "100", {"user"}, 0, 0},
      {"100", "2", {"group"}, 2, 2},       {"100", "3", {"user", "group"}, 0, 0},
      {"3", "2", {"group", "user"}, 1, 3}, {"3", "2", {"share", "network"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.max_users) + "/" + c.max_groups);
    SetApplianceSetting("max_user_account", c.max_users);
    SetApplianceSetting("max_group_account", c.max_groups);
    ServiceList services(c.services);
    Json::Value listing;
    int limit = 0;
    ConfigRestore::ErrorCode error = ConfigRestore::ERR_UNKNOWN;
    EXPECT_EQ(c.result, ConfigRestore::taskUGConflictList(id.c_str(), services.Get(), 1, true, true,
                                                          true, listing, limit, error));
    EXPECT_EQ(c.limit, limit);
  }
}

TEST_F(ConfigRestoreTest, SelectionErrors) {
  const std::string id = Open(backup_file_);
  struct Case {
    const char* name;
    const char* id;
    std::vector<std::string> services;
    ConfigRestore::ErrorCode error;
  };
  const Case cases[] = {
      {"unknown session", "confbkp_rst_none", {"user"}, ConfigRestore::ERR_SESSION},
      {"no session id", nullptr, {"user"}, ConfigRestore::ERR_SESSION},
      {"unknown service", id.c_str(), {"user", "printer"}, ConfigRestore::ERR_UNKNOWN},
      {"empty service id", id.c_str(), {""}, ConfigRestore::ERR_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceList services(c.services);
    Json::Value listing;
    int limit = 0;
    ConfigRestore::ErrorCode error = ConfigRestore::ERR_NONE;
    EXPECT_LT(ConfigRestore::taskUGConflictList(c.id, services.Get(), 0, true, true, true, listing,
                                                limit, error),
              0);
    EXPECT_EQ(c.error, error);
    if (!c.id) continue;
    error = ConfigRestore::ERR_NONE;
    EXPECT_LT(ConfigRestore::taskAccountCheck(c.id, "admin", services.Get(), 0, error), 0);
    EXPECT_EQ(c.error, error);
  }
}

TEST_F(ConfigRestoreTest, AccountCheckPredictsTheRestore) {
  // Locally admin is an administrator by flag, alice by membership only.
  Config local = LocalSide();
  local["user"] = List({User("admin", 1024, true, {"administrators"}),
                        User("alice", 1001, false, {"administrators", "staff"}),
                        User("bob", 1002, false, {"staff"})});
  // The backup demotes both and brings dave, an administrator by flag.
  Config demoted = local;
  demoted["user"] = List({User("admin", 1024, false, {}), User("alice", 1001, false, {"staff"}),
                          User("dave", 1005, true, {})});
  WriteConfig(demoted);
  const std::string id = Open(Export("demoted.cfx"));

  struct Case {
    const char* user;
    std::vector<std::string> services;
    int overwrite;
    int result;
  };
  const Case cases[] = {
      {"admin", {"user"}, 0, 0},
      {"admin", {"user"}, 1, 1},
      {"admin", {"group"}, 1, 0},
      {"alice", {"group"}, 0, 0},
      {"alice", {"group"}, 1, 1},
      {"alice", {"user"}, 1, 1},
      {"alice", {"network"}, 1, 0},
      {"dave", {"user"}, 0, 0},
      {"dave", {}, 0, 1},
      {"ghost", {"user", "group"}, 1, 1},
      {"alice", {"user", "group"}, 0, 0},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& s : c.services) joined += (joined.empty() ? "" : ",") + s;
    SCOPED_TRACE(std::string(c.user) + " [" + joined + "] overwrite " +
                 std::to_string(c.overwrite));
    WriteConfig(local);
    const bool wasAdministrator = IsAdministrator(c.user);
    ServiceList services(c.services);
    ConfigRestore::ErrorCode error = ConfigRestore::ERR_NONE;
    EXPECT_EQ(c.result,
              ConfigRestore::taskAccountCheck(id, c.user, services.Get(), c.overwrite, error));

    // The restore itself must agree with what the check foresaw: where the
    // check refuses, the runner refuses too and the administrator stays one.
    Json::Value params(Json::objectValue);
    params["cfx_id"] = id;
    params["services"] = joined;
    params["overwrite"] = c.overwrite != 0;
    params["user"] = c.user;
    QOR::Task(kRestoreTaskOwner, id).remove();  // each case's outcome on a record of its own
    RunRestoreJob(0, params);
    std::unique_ptr<QOR::Task> task(ConfigRestore::taskGet(id.c_str()));
    ASSERT_TRUE(task && task->isFinished());
    EXPECT_EQ(c.result != 0 && wasAdministrator, task->hasProperty("err_code"));
    EXPECT_EQ(c.result == 0 || wasAdministrator, IsAdministrator(c.user));
  }
}

}  // namespace
}  // namespace sandbox
