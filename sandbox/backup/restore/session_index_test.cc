#include "sandbox/backup/restore/session_index.h"

#include "sandbox/backup/appliance_settings.h"
#include "sandbox/backup/restore/restore_fixture.h"
#include "sandbox/backup/restore/restore_runner.h"
#include "sandbox/backup/restore/session_store.h"
#include "sandbox/backup/test_archive.h"
#include "sandbox/state/json_text.h"
#include "sandbox/taskmanager/task_store.h"

#include <unistd.h>

#include <cstdio>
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
  std::string IndexFolder() const { return state_.Path() + "/restore_indexes"; }
};

TEST_F(SessionIndexTest, AnIndexLivesExactlyAsLongAsItsSession) {
  const std::string first = Open(backup_file_);
  const std::string second = Open(backup_file_);
  EXPECT_EQ(2u, FilesIn(IndexFolder()).size());
  RestoreSession session;
  ASSERT_TRUE(LoadSession(first, session));
  SessionIndex index;
  ASSERT_TRUE(index.Open(SessionIndexPath(session.copy_path)));
  EXPECT_TRUE(index.Has("user") && index.Has("network") && !index.Has("printer"));
  EXPECT_EQ(backup_config_["network"], index.Document("network"));
  std::optional<ListItem> bob = index.Find("user", "bob");
  ASSERT_TRUE(bob);
  EXPECT_EQ(2002, bob->number);
  EXPECT_EQ(std::vector<std::string>{"staff"}, bob->links);
  EXPECT_FALSE(index.Find("user", "nobody"));

  EXPECT_EQ(0, ConfigRestore::taskRemove(first));
  EXPECT_EQ(1u, FilesIn(IndexFolder()).size());
  EXPECT_FALSE(index.Open(SessionIndexPath(session.copy_path)));
  EXPECT_EQ(0, ConfigRestore::taskRemove(second));
  EXPECT_TRUE(FilesIn(IndexFolder()).empty());

  // Files refused while being indexed leave nothing behind either.
  const std::string dir = state_.Path();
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
  const std::string path = state_.Path() + "/unsorted.cfx";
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

// Items are kept in blocks of many; whatever order they come in, the index
// gives them all back in name order, finds each by name, and still catches a
// repeated name wherever it comes.
TEST_F(SessionIndexTest, BlocksOfManyItemsInAnyOrder) {
  const int n = 3000;  // several blocks
  auto user = [](int i) {
    char name[16];
    std::snprintf(name, sizeof name, "u%05d", i);
    return std::string(R"({"name":")") + name + R"(","uid":)" + std::to_string(100000 + i) +
           R"(,"description":"user )" + std::to_string(i) + R"(","groups":["g)" +
           std::to_string(i % 7) + R"(","h"],"admin":)" + (i % 5 == 0 ? "true" : "false") + "}";
  };
  auto document = [&](const std::vector<int>& order) {
    std::string items;
    for (int i : order) items += (items.empty() ? "" : ",") + user(i);
    return R"({"items":[)" + items + "]}";
  };
  std::vector<int> sorted(n);
  for (int i = 0; i < n; ++i) sorted[i] = i;
  std::vector<int> late = sorted;  // one item moved to the end, after blocks were stored
  late.erase(late.begin() + 1234);
  late.push_back(1234);
  std::vector<int> reversed(sorted.rbegin(), sorted.rend());

  const std::string dir = state_.Path();
  for (const auto& [name, order] : {std::make_pair("sorted", sorted), std::make_pair("late", late),
                                    std::make_pair("reversed", reversed)}) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name + ".cfx";
    WriteBackup(path, {{"user", document(order)}});
    const std::string id = Open(path);
    RestoreSession session;
    ASSERT_TRUE(LoadSession(id, session));
    SessionIndex index;
    ASSERT_TRUE(index.Open(SessionIndexPath(session.copy_path)));
    std::unique_ptr<ItemCursor> items = index.Items("user", true);
    ListItem item;
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(items->Next(item)) << i;
      char expected[16];
      std::snprintf(expected, sizeof expected, "u%05d", i);
      ASSERT_EQ(expected, item.name);
      ASSERT_EQ(100000 + i, item.number);
      ASSERT_EQ("user " + std::to_string(i), item.description);
      ASSERT_EQ(i % 5 == 0, item.admin);
      ASSERT_EQ((std::vector<std::string>{"g" + std::to_string(i % 7), "h"}), item.links);
    }
    EXPECT_FALSE(items->Next(item));
    std::unique_ptr<ItemCursor> identities = index.Identities("user");
    ASSERT_TRUE(identities->Next(item));
    EXPECT_EQ("u00000", item.name);
    EXPECT_EQ(100000, item.number);
    EXPECT_TRUE(item.description.empty() && item.links.empty() && !item.admin);
    for (int i : {0, 1, 1234, 1999, n - 1}) {
      std::optional<ListItem> found = index.Find("user", user(i).substr(9, 6));
      ASSERT_TRUE(found) << i;
      EXPECT_EQ(100000 + i, found->number);
    }
    EXPECT_FALSE(index.Find("user", "u"));
    EXPECT_FALSE(index.Find("user", "u01234x"));
    EXPECT_FALSE(index.Find("user", "zzz"));
    EXPECT_EQ(0, ConfigRestore::taskRemove(id));
  }

  // A name repeated right after itself, or after the items were put in order.
  std::vector<int> adjacent = sorted;
  adjacent.insert(adjacent.begin() + 2000, 1999);
  std::vector<int> afterwards = late;
  afterwards.push_back(17);
  for (const auto& order : {adjacent, afterwards}) {
    WriteBackup(dir + "/repeated.cfx", {{"user", document(order)}});
    std::string id;
    EXPECT_EQ(ConfigRestore::ERR_DAMAGED, ConfigRestore::taskCreate(dir + "/repeated.cfx", id));
    EXPECT_TRUE(FilesIn(IndexFolder()).empty());
  }
}

// The preview worked out while the items stream in (in name order) is the
// one worked out from the index afterwards (any other order).
TEST_F(SessionIndexTest, ThePreviewIsTheSameInAnyOrder) {
  Config docs = backup_config_;
  for (int i = 0; i < 50; ++i)  // more than the rows a preview keeps
    docs["user"]["items"].append(User("u" + std::to_string(100 + i), 5000 + i, false, {"staff"}));
  std::vector<std::pair<std::string, std::string>> sorted, reversed;
  for (const ServiceInfo& info : ServiceCatalogue()) {
    Json::Value doc = docs[info.id];
    sorted.emplace_back(info.id, JsonText(doc));
    if (info.is_list) {
      Json::Value back(Json::arrayValue);
      for (Json::ArrayIndex i = doc["items"].size(); i-- > 0;) back.append(doc["items"][i]);
      doc["items"] = back;
    }
    reversed.emplace_back(info.id, JsonText(doc));
  }
  const std::string dir = state_.Path();
  WriteBackup(dir + "/sorted.cfx", sorted);
  WriteBackup(dir + "/reversed.cfx", reversed);
  Json::Value inOrder, outOfOrder;
  ASSERT_EQ(0, ConfigRestore::taskTreeGet(Open(dir + "/sorted.cfx"), true, inOrder));
  ASSERT_EQ(0, ConfigRestore::taskTreeGet(Open(dir + "/reversed.cfx"), true, outOfOrder));
  EXPECT_EQ(inOrder, outOfOrder);
  const Json::Value& users = inOrder[0]["services"][0]["preview"];
  EXPECT_EQ(51, users["added"]["count"].asInt()) << JsonText(users);  // carol and the fifty
  EXPECT_EQ(1, users["differ"]["count"].asInt());                     // bob
  EXPECT_EQ(2, users["unchanged"]["count"].asInt());                  // admin and alice
}

// Losing the index is losing the session's contents, as losing its copy is.
TEST_F(SessionIndexTest, ALostIndexFailsTheCallsThatNeedIt) {
  const std::string id = Open(backup_file_);
  RestoreSession session;
  ASSERT_TRUE(LoadSession(id, session));
  ASSERT_EQ(0, unlink(SessionIndexPath(session.copy_path).c_str()));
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
  EXPECT_EQ(local_config_, CurrentConfig());
}

}  // namespace
}  // namespace sandbox
