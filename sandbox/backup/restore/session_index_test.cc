#include "sandbox/backup/restore/session_index.h"

#include "sandbox/backup/appliance_settings.h"
#include "sandbox/backup/restore/restore_fixture.h"
#include "sandbox/backup/restore/restore_runner.h"
#include "sandbox/backup/restore/session_store.h"
#include "sandbox/backup/test_archive.h"
#include "sandbox/taskmanager/task_store.h"

#include <unistd.h>

#include <memory>
#include <utility>

namespace sandbox {
namespace {

using VELT::Backup::ConfigRestore;

// A backup archive of the given service documents, made without the writer
// under test, so that its items can be in any order.
void WriteBackup(const std::string& path,
                 const std::vector<std::pair<std::string, std::string>>& docs) {
  std::string services;
  for (const auto& doc : docs) services += (services.empty() ? "\"" : ",\"") + doc.first + "\"";
  ArchiveEntries entries = {
      {"manifest.json",
       "{\"format_version\":1,\"cfx_version\":\"7.2-64570\",\"os_name\":\"VeltOS\","
       "\"created\":\"2026-01-01T00:00:00Z\",\"services\":[" +
           services + "]}"}};
  for (const auto& doc : docs) entries.push_back({"services/" + doc.first + ".json", doc.second});
  WriteTestArchive(path, entries);
}

class SessionIndexTest : public RestoreFixture {
 protected:
  std::string IndexFolder() const { return state_.path() + "/restore_indexes"; }
};

TEST_F(SessionIndexTest, AnIndexLivesExactlyAsLongAsItsSession) {
  const std::string first = Open(backupFile_);
  const std::string second = Open(backupFile_);
  EXPECT_EQ(2u, FilesIn(IndexFolder()).size());
  RestoreSession session;
  ASSERT_TRUE(LoadSession(first, session));
  SessionIndex index;
  ASSERT_TRUE(index.open(SessionIndexPath(session.copyPath)));
  EXPECT_TRUE(index.has("user") && index.has("network") && !index.has("printer"));
  EXPECT_EQ(backupConfig_["network"], index.document("network"));
  std::optional<ListItem> bob = index.find("user", "bob");
  ASSERT_TRUE(bob);
  EXPECT_EQ(2002, bob->number);
  EXPECT_EQ(std::vector<std::string>{"staff"}, bob->links);
  EXPECT_FALSE(index.find("user", "nobody"));

  EXPECT_EQ(0, ConfigRestore::taskRemove(first));
  EXPECT_EQ(1u, FilesIn(IndexFolder()).size());
  EXPECT_FALSE(index.open(SessionIndexPath(session.copyPath)));
  EXPECT_EQ(0, ConfigRestore::taskRemove(second));
  EXPECT_TRUE(FilesIn(IndexFolder()).empty());

  // Files refused while being indexed leave nothing behind either.
  const std::string dir = state_.path();
  WriteBackup(
      dir + "/repeated.cfx",
      {{"user", R"({"items":[{"name":"b","uid":2},{"name":"a","uid":1},{"name":"b","uid":3}]})"}});
  WriteBackup(dir + "/bad_item.cfx",
              {{"share", R"({"items":[{"name":"a","volume":"v","path":"/p"}]})"}});
  for (const char* name : {"/repeated.cfx", "/bad_item.cfx"}) {
    SCOPED_TRACE(name);
    std::string id;
    EXPECT_EQ(ConfigRestore::ERR_DAMAGED, ConfigRestore::taskCreate(dir + name, id));
    EXPECT_TRUE(FilesIn(IndexFolder()).empty());
    EXPECT_TRUE(FilesIn(SessionCopyFolder()).empty());
    EXPECT_TRUE(ListTasks().empty());
  }
}

// A hand-made file need not be sorted: the index puts its items in name order
// for the listing and the restore alike.
TEST_F(SessionIndexTest, UnsortedFileListsAndRestoresByName) {
  const std::string path = state_.path() + "/unsorted.cfx";
  WriteBackup(path, {{"user", R"({"items":[
      {"name":"zed","uid":3000,"groups":["staff"]},
      {"name":"bob","uid":2002,"admin":true},
      {"name":"admin","uid":1024,"admin":true,"groups":["administrators"]},
      {"name":"alice","uid":9001,"description":"moved"}]})"}});
  const std::string id = Open(path);
  PVLIBSZLIST list = VLIBCSzListAlloc(2);
  VLIBCSzListPush(&list, "user");
  Json::Value listing;
  int limit = 0;
  ConfigRestore::ErrorCode error = ConfigRestore::ERR_NONE;
  EXPECT_EQ(0, ConfigRestore::taskUGConflictList(id.c_str(), list, 1, true, false, false, listing,
                                                 limit, error));
  ASSERT_EQ(2u, listing["user"].size()) << listing.toStyledString();
  EXPECT_EQ("alice", listing["user"][0]["name"].asString());
  EXPECT_EQ(9001, listing["user"][0]["backup"]["uid"].asInt());
  EXPECT_EQ(1001, listing["user"][0]["local"]["uid"].asInt());
  EXPECT_EQ("bob", listing["user"][1]["name"].asString());
  // 3 local users and one new name: 4 after the restore.
  SetApplianceSetting("max_user_account", "3");
  EXPECT_EQ(1, ConfigRestore::taskUGConflictList(id.c_str(), list, 1, true, false, false, listing,
                                                 limit, error));
  EXPECT_EQ(3, limit);
  SetApplianceSetting("max_user_account", "4");
  EXPECT_EQ(0, ConfigRestore::taskUGConflictList(id.c_str(), list, 1, false, false, false, listing,
                                                 limit, error));
  VLIBCSzListFree(list);

  Json::Value params(Json::objectValue);
  params["cfx_id"] = id;
  params["services"] = "user";
  params["overwrite"] = true;
  params["user"] = "admin";
  RunRestoreJob(0, params);
  std::unique_ptr<QOR::Task> task(ConfigRestore::taskGet(id.c_str()));
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->isFinished());
  EXPECT_FALSE(task->hasProperty("err_code"));
  const Json::Value users = ReadService("user");
  ASSERT_EQ(4u, users["items"].size());
  EXPECT_EQ("alice", users["items"][1]["name"].asString());
  EXPECT_EQ(9001, users["items"][1]["uid"].asInt());
  EXPECT_EQ("moved", users["items"][1]["description"].asString());
  EXPECT_TRUE(users["items"][2]["admin"].asBool());  // bob, replaced
  EXPECT_EQ(Names({}), users["items"][2]["groups"]);
  EXPECT_EQ("zed", users["items"][3]["name"].asString());
  EXPECT_EQ(Names({"staff"}), users["items"][3]["groups"]);
}

// Losing the index is losing the session's contents, as losing its copy is.
TEST_F(SessionIndexTest, ALostIndexFailsTheCallsThatNeedIt) {
  const std::string id = Open(backupFile_);
  RestoreSession session;
  ASSERT_TRUE(LoadSession(id, session));
  ASSERT_EQ(0, unlink(SessionIndexPath(session.copyPath).c_str()));
  PVLIBSZLIST list = VLIBCSzListAlloc(2);
  VLIBCSzListPush(&list, "user");
  Json::Value listing;
  int limit = 0;
  ConfigRestore::ErrorCode error = ConfigRestore::ERR_NONE;
  EXPECT_EQ(-1, ConfigRestore::taskUGConflictList(id.c_str(), list, 0, true, true, true, listing,
                                                  limit, error));
  EXPECT_EQ(ConfigRestore::ERR_IO, error);
  error = ConfigRestore::ERR_NONE;
  EXPECT_EQ(-1, ConfigRestore::taskAccountCheck(id, "admin", list, 0, error));
  EXPECT_EQ(ConfigRestore::ERR_IO, error);
  VLIBCSzListFree(list);
  Json::Value tree;
  EXPECT_EQ(0, ConfigRestore::taskTreeGet(id, false, tree));  // counts are kept with the session
  EXPECT_NE(0, ConfigRestore::taskTreeGet(id, true, tree));

  Json::Value params(Json::objectValue);
  params["cfx_id"] = id;
  params["services"] = "user,share";
  params["overwrite"] = true;
  params["user"] = "admin";
  RunRestoreJob(0, params);
  std::unique_ptr<QOR::Task> task(ConfigRestore::taskGet(id.c_str()));
  ASSERT_TRUE(task);
  EXPECT_EQ(2, task->getIntProperty("err_code", 0));
  EXPECT_EQ(localConfig_, CurrentConfig());
}

}  // namespace
}  // namespace sandbox
