#include "sandbox/restore/restore_outcome.h"

#include <gtest/gtest.h>

#include <string>

namespace sandbox {
namespace {

ListItem Item(const std::string& name, long long number) {
  ListItem item;
  item.name = name;
  item.number = number;
  return item;
}

TEST(ServiceOutcomeTest, CountsEachItemByWhatWasWrittenAndKeepsTheFirstNames) {
  ServiceOutcome outcome("user", true);
  std::vector<ListItem> items;
  for (int i = 0; i < 12; ++i) items.push_back(Item("u" + std::to_string(10 + i), 2000 + i));
  for (const ListItem& item : items) {
    PlanItem p;
    p.state = PlanState::kAdded;
    p.backup = &item;
    outcome.Item(p);
  }
  const ListItem bob = Item("bob", 1026);
  PlanItem clash;
  clash.state = PlanState::kClash;
  clash.backup = &bob;
  clash.holder = "bobby";
  outcome.Item(clash);
  outcome.Link(true);
  outcome.Link(false);
  outcome.AddKept(3);

  const Json::Value e = outcome.Json("restored");
  EXPECT_EQ("user", e["id"].asString());
  EXPECT_TRUE(e["replanned"].asBool());
  EXPECT_EQ(12, e["added"].asInt());
  EXPECT_EQ(kOutcomeSample, e["added_sample"].size());
  EXPECT_EQ("u10", e["added_sample"][0].asString());
  EXPECT_EQ(3, e["kept"].asInt());
  EXPECT_EQ(1, e["links_added"].asInt());
  EXPECT_EQ(1, e["links_removed"].asInt());
  EXPECT_EQ(1, e["not_restored"].asInt());
  Json::Value sample(Json::objectValue);
  sample["name"] = "bob";
  sample["holder"] = "bobby";
  sample["field"] = "uid";
  sample["value"] = 1026;
  EXPECT_EQ(sample, e["not_restored_sample"][0]);
  EXPECT_TRUE(outcome.Wrote());

  // A service rolled back wrote nothing, whatever it counted first.
  const Json::Value failed = outcome.Json("failed", "no_admin_left");
  EXPECT_EQ("no_admin_left", failed["cause"].asString());
  for (const char* figure :
       {"added", "replaced", "kept", "links_added", "links_removed", "not_restored"})
    EXPECT_EQ(0, failed[figure].asInt()) << figure;
  EXPECT_TRUE(failed["added_sample"].empty());
}

TEST(ServiceOutcomeTest, ASharedFolderNotRestoredNamesItsPath) {
  ServiceOutcome outcome("share", false);
  ListItem photos;
  photos.name = "photos";
  photos.volume = "/volume1";
  photos.path = "/volume1/photos";
  outcome.NotRestored("share", photos, "pictures");
  const Json::Value s = outcome.Json("unchanged")["not_restored_sample"][0];
  EXPECT_EQ("path", s["field"].asString());
  EXPECT_EQ("/volume1/photos", s["value"].asString());
  EXPECT_EQ("/volume1", s["volume"].asString());
  EXPECT_EQ("pictures", s["holder"].asString());
  EXPECT_FALSE(outcome.Wrote());
}

TEST(ServiceOutcomeTest, SettingsWrittenAreNamed) {
  ServiceOutcome outcome("network", false);
  EXPECT_FALSE(outcome.Wrote());
  outcome.Setting("hostname");
  EXPECT_TRUE(outcome.Wrote());
  EXPECT_EQ("hostname", outcome.Json("restored")["settings_changed"][0].asString());
}

}  // namespace
}  // namespace sandbox
