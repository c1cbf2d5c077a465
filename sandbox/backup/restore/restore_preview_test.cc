#include "sandbox/backup/restore/restore_preview.h"

#include "sandbox/backup/appliance_settings.h"
#include "sandbox/backup/config_store.h"
#include "sandbox/backup/restore/restore_fixture.h"
#include "sandbox/state/temp_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sandbox {
namespace {

std::vector<std::string> RowNames(const Json::Value& bucket) {
  std::vector<std::string> names;
  for (const Json::Value& row : bucket["items"])
    names.push_back(row.isString() ? row.asString() : row["name"].asString());
  return names;
}

// The change of `field` in a row, or null.
Json::Value FieldChange(const Json::Value& row, const std::string& field) {
  for (const Json::Value& f : row["fields"]) {
    if (f["name"].asString() == field) return f;
  }
  return Json::Value();
}

// Sessions opened on a file made from one configuration while another is in
// place: the preview of each service as the content tree carries it.
class PreviewTest : public RestoreFixture {
 protected:
  std::map<std::string, Json::Value> PreviewsOf(const Config& backup, const Config& local) {
    WriteConfig(backup);
    const std::string file = Export("preview.cfx");
    WriteConfig(local);
    Json::Value tree;
    EXPECT_EQ(0, VELT::Backup::ConfigRestore::taskTreeGet(Open(file), false, tree));
    std::map<std::string, Json::Value> previews;
    for (const Json::Value& category : tree)
      for (const Json::Value& service : category["services"])
        previews[service["id"].asString()] = service["preview"];
    return previews;
  }
};

// A local configuration changed the way an administrator would after a backup:
// a user gone (the file brings him back), one with another uid, one only here.
TEST_F(PreviewTest, ListServicesSortAddedDifferingUnchangedAndLocalOnly) {
  const Json::Value groups = List({Group("staff", 1001), Group("users", 100)});
  auto previews = PreviewsOf({{"group", groups},
                              {"user", List({User("alice", 1025, false, {"users", "staff"}),
                                             User("bob", 1026, false, {"users"}),
                                             User("carol", 1027, false, {"users"})})}},
                             {{"group", groups},
                              {"user", List({User("alice", 1025, false, {"users", "staff"}),
                                             User("bob", 2000, false, {"users"}),
                                             User("dave", 1030, false, {"users"})})}});
  const Json::Value& u = previews["user"];
  EXPECT_EQ(u["kind"], "list");
  EXPECT_EQ(RowNames(u["added"]), std::vector<std::string>{"carol"});
  EXPECT_EQ(RowNames(u["differ"]), std::vector<std::string>{"bob"});
  EXPECT_EQ(RowNames(u["unchanged"]), std::vector<std::string>{"alice"});
  EXPECT_EQ(RowNames(u["local_only"]), std::vector<std::string>{"dave"});
  const Json::Value uid = FieldChange(u["differ"]["items"][0], "uid");
  EXPECT_EQ(uid["local"].asInt(), 2000);
  EXPECT_EQ(uid["backup"].asInt(), 1026);
  // Only the fields that differ are listed.
  EXPECT_EQ(u["differ"]["items"][0]["fields"].size(), 1u);

  // The group "users" as the file has it drops dave (only here) and brings carol.
  const Json::Value& g = previews["group"];
  EXPECT_EQ(RowNames(g["differ"]), std::vector<std::string>{"users"});
  const Json::Value members = FieldChange(g["differ"]["items"][0], "members");
  EXPECT_EQ(members["added"], Names({"carol"}));
  EXPECT_EQ(members["removed"], Names({"dave"}));
  EXPECT_EQ(members["added_count"].asInt(), 1);
  EXPECT_EQ(members["removed_count"].asInt(), 1);
  EXPECT_EQ(RowNames(g["unchanged"]), std::vector<std::string>{"staff"});
}

TEST_F(PreviewTest, SettingsShowEachValueHereAndInTheFile) {
  auto previews = PreviewsOf({{"network", Network("velt-sandbox", 5000)}},
                             {{"network", Network("renamed-nas", 5000)}});
  const Json::Value& settings = previews["network"];
  EXPECT_EQ(settings["kind"], "settings");
  std::map<std::string, Json::Value> byName;
  for (const Json::Value& s : settings["settings"]) byName[s["name"].asString()] = s;
  ASSERT_EQ(byName.size(), 3u);  // hostname, dns, web_port
  EXPECT_EQ(byName["hostname"]["local"], "renamed-nas");
  EXPECT_EQ(byName["hostname"]["backup"], "velt-sandbox");
  EXPECT_TRUE(byName["hostname"]["changed"].asBool());
  EXPECT_FALSE(byName["web_port"]["changed"].asBool());
  EXPECT_FALSE(byName["dns"]["changed"].asBool());
}

// However many items, the preview keeps the first rows and counts the rest.
TEST_F(PreviewTest, KeepsTheFirstRowsAndCountsTheRest) {
  const int n = 500;
  std::vector<Json::Value> local, backup;
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "u%04d", i);
    // Even ones exist here with another uid; odd ones are new.
    if (i % 2 == 0) local.push_back(User(name, 5000 + i, false, {}));
    backup.push_back(User(name, 10000 + i, false, {}));
  }
  // And some the same on both sides, some here only.
  for (int i = 0; i < 30; ++i) {
    char same[16], here[16];
    std::snprintf(same, sizeof same, "s%04d", i);
    std::snprintf(here, sizeof here, "x%04d", i);
    local.push_back(User(same, 20000 + i, false, {}));
    backup.push_back(User(same, 20000 + i, false, {}));
    local.push_back(User(here, 30000 + i, false, {}));
  }
  local.push_back(User("admin", 1024, true, {}));
  backup.push_back(User("admin", 1024, true, {}));
  auto previews = PreviewsOf({{"group", List({})}, {"user", List(backup)}},
                             {{"group", List({})}, {"user", List(local)}});
  const Json::Value& u = previews["user"];
  for (const char* bucket : {"added", "differ"}) {
    SCOPED_TRACE(bucket);
    EXPECT_EQ(u[bucket]["count"].asInt(), n / 2);
    EXPECT_EQ(u[bucket]["items"].size(), RestorePreview::kDefaultRows);
    EXPECT_EQ(u[bucket]["more"].asUInt64(), n / 2 - RestorePreview::kDefaultRows);
  }
  EXPECT_EQ(RowNames(u["added"])[0], "u0001");
  EXPECT_EQ(RowNames(u["differ"])[0], "u0000");
  for (const char* bucket : {"unchanged", "local_only"}) {
    SCOPED_TRACE(bucket);
    EXPECT_EQ(u[bucket]["items"].size(), RestorePreview::kDefaultRows);
  }
  EXPECT_EQ(u["unchanged"]["count"].asInt(), 31);
  EXPECT_EQ(u["unchanged"]["items"][0].asString(), "admin");
  EXPECT_EQ(u["unchanged"]["items"][1].asString(), "s0000");
  EXPECT_EQ(u["local_only"]["count"].asInt(), 30);
  EXPECT_EQ(u["local_only"]["more"].asInt(), 10);
  EXPECT_EQ(u["local_only"]["items"][0].asString(), "x0000");
}

// The accumulator alone, fed as any reader may feed it: a membership change
// with many names keeps the first ones and both counts.
TEST(RestorePreviewTest, LongMembershipChangesAreCutWithTheirCounts) {
  RestorePreview preview(2);
  Json::Value here = Group("users", 100), theirs = Group("users", 100);
  here["members"] = Names({"a", "b", "c"});
  theirs["members"] = Names({"c", "d", "e", "f"});
  preview.AddItem("group", theirs, &here);
  const Json::Value change = preview.ToJson()["group"]["differ"]["items"][0]["fields"][0];
  EXPECT_EQ(change["name"], "members");
  EXPECT_EQ(change["added"], Names({"d", "e"}));
  EXPECT_EQ(change["added_count"].asInt(), 3);
  EXPECT_EQ(change["removed"], Names({"a", "b"}));
  EXPECT_EQ(change["removed_count"].asInt(), 2);
}

// A field the file leaves out is restored as its default, so it differs from
// a local value that is not the default.
TEST(RestorePreviewTest, MissingFieldsCompareAsWhatTheRestoreStores) {
  RestorePreview preview;
  Json::Value here = User("alice", 1025, false, {"users"});
  here["description"] = "Alice";
  Json::Value theirs(Json::objectValue);
  theirs["name"] = "alice";
  theirs["uid"] = 1025;
  preview.AddItem("user", theirs, &here);
  const Json::Value row = preview.ToJson()["user"]["differ"]["items"][0];
  EXPECT_EQ(FieldChange(row, "description")["backup"], "");
  EXPECT_EQ(FieldChange(row, "groups")["removed"], Names({"users"}));
  EXPECT_TRUE(FieldChange(row, "admin").isNull());
}

class FileFactsTest : public ::testing::Test {
 protected:
  TempStateDir state_;
};

TEST(SystemVersionTest, ComparesNumbersInTurn) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"7.2-64570", "7.2-64570", 0}, {"7.2-64571", "7.2-64570", 1}, {"7.10-1", "7.9-1", 1},
      {"7.2", "7.2-1", -1},          {"6.2-99999", "7.0-1", -1},    {"", "", 0},
  };
  for (const Case& c : cases) {
    const int got = CompareSystemVersions(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST_F(FileFactsTest, NameHostVersionAndItsRelation) {
  SetApplianceSetting("version", "7.2-64570");
  ServiceDocuments docs;
  docs["network"] = Network("office-nas", 5000);
  BackupManifest manifest;
  manifest.created = "2026-12-22T16:52:32Z";
  manifest.cfx_version = "7.3-1";
  Json::Value facts = FileFactsOf(manifest, docs);
  EXPECT_EQ(facts["created"], "2026-12-22T16:52:32Z");
  EXPECT_EQ(facts["hostname"], "office-nas");
  EXPECT_EQ(facts["system_version"], "7.2-64570");
  EXPECT_EQ(facts["relation"], "newer");
  manifest.cfx_version = "7.1-9";
  EXPECT_EQ(FileFactsOf(manifest, {})["relation"], "older");
  EXPECT_EQ(FileFactsOf(manifest, {})["hostname"], "");
}

// The content tree of a session carries the preview worked out when it opened.
class TreePreviewTest : public RestoreFixture {};

TEST_F(TreePreviewTest, SessionTreeCarriesEachServicesPreviewAndTheFileFacts) {
  const std::string id = Open(backup_file_);
  Json::Value tree;
  ASSERT_EQ(0, VELT::Backup::ConfigRestore::taskTreeGet(id, true, tree));
  std::map<std::string, Json::Value> services;
  for (const Json::Value& category : tree)
    for (const Json::Value& service : category["services"])
      services[service["id"].asString()] = service["preview"];
  ASSERT_EQ(services.size(), 6u);
  EXPECT_EQ(RowNames(services["user"]["added"]), std::vector<std::string>{"carol"});
  EXPECT_EQ(RowNames(services["user"]["differ"]), std::vector<std::string>{"bob"});
  EXPECT_EQ(RowNames(services["share"]["differ"]), std::vector<std::string>{"media"});
  EXPECT_EQ(services["network"]["kind"], "settings");
  EXPECT_EQ(tree[0]["file"]["hostname"], "backup-host");
  EXPECT_EQ(tree[0]["file"]["relation"], "same");
}

}  // namespace
}  // namespace sandbox
