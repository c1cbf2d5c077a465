#include "config_restore/service_list.h"

#include "platform/veltbackup/config_backup.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/state/temp_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/module_call.h"

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using config_restore::ServiceIdList;
using testsupport::ParseJson;

std::vector<std::string> Items(PVLIBSZLIST list) {
  std::vector<std::string> items;
  for (int i = 0; i < list->nItem; ++i) items.push_back(VLIBCSzListGet(list, i));
  return items;
}

// Every service id the backup library offers, in its order.
std::vector<std::string> AllServices() {
  ServiceIdList list;
  EXPECT_NE(VELT::Backup::ConfigBackup::getBackupServiceList(list.address()), 0);
  return Items(list.get());
}

class ServiceListTest : public ::testing::Test {
 protected:
  sandbox::TempStateDir state_;
  testsupport::LogCapture log_;
};

TEST_F(ServiceListTest, ElementsBecomeItemsInOrderWithoutTrimmingOrCompression) {
  struct Case {
    const char* selection;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {R"(["x"])", {"x"}},
      {R"(["a,b", "c"])", {"a", "b", "c"}},
      {R"(["a,,b"])", {"a", "", "b"}},
      {R"(["a,"])", {"a", ""}},
      {R"([",a"])", {"", "a"}},
      {R"([""])", {""}},
      {R"([",,"])", {"", "", ""}},
      {R"([" a , b "])", {" a ", " b "}},
      {R"(["a", "a"])", {"a", "a"}},
      {R"(["ALL"])", {"ALL"}},
      {R"(["all "])", {"all "}},
      {R"(["all,x"])", {"all", "x"}},
      {R"([1, "a", null, true, {"x": 1}, ["b"]])", {"a"}},
      {R"([])", {}},
      {R"([1, 2.5, false])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selection);
    ServiceIdList list;
    ASSERT_TRUE(list);
    EXPECT_TRUE(ConfigRestoreFillServiceList(ParseJson(c.selection), list.address()));
    EXPECT_EQ(Items(list.get()), c.items);
  }
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(sandbox::JournalOf("ConfigBackup::getBackupServiceList").empty());
}

TEST_F(ServiceListTest, ValuesThatAreNotArraysAreRefusedSilently) {
  for (const char* selection : {"null", R"("a,b")", R"({"0": "a"})", "5", "true"}) {
    SCOPED_TRACE(selection);
    ServiceIdList list;
    ASSERT_TRUE(list);
    EXPECT_FALSE(ConfigRestoreFillServiceList(ParseJson(selection), list.address()));
    EXPECT_EQ(list.get()->nItem, 0);
  }
  EXPECT_TRUE(sandbox::JournalOf("VLIBCSzListPush").empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ServiceListTest, AllSelectsEveryServiceAndEndsTheScan) {
  const std::vector<std::string> all = AllServices();
  ASSERT_FALSE(all.empty());
  sandbox::ClearJournal();

  ServiceIdList alone;
  EXPECT_TRUE(ConfigRestoreFillServiceList(ParseJson(R"(["all"])"), alone.address()));
  EXPECT_EQ(Items(alone.get()), all);

  // Items before "all" stay; the element after it is never looked at.
  ServiceIdList middle;
  EXPECT_TRUE(ConfigRestoreFillServiceList(ParseJson(R"(["x", "all", "y"])"), middle.address()));
  std::vector<std::string> expected = {"x"};
  expected.insert(expected.end(), all.begin(), all.end());
  EXPECT_EQ(Items(middle.get()), expected);

  EXPECT_EQ(sandbox::JournalOf("ConfigBackup::getBackupServiceList").size(), 2u);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ServiceListTest, ListGrowsPastItsFirstAllocation) {
  Json::Value selection(Json::arrayValue);
  std::string joined;
  for (int i = 0; i < 1100; ++i) joined += (i ? "," : "") + std::to_string(i);
  selection.append(joined);
  ServiceIdList list;
  EXPECT_TRUE(ConfigRestoreFillServiceList(selection, list.address()));
  ASSERT_EQ(list.get()->nItem, 1100);
  EXPECT_STREQ(VLIBCSzListGet(list.get(), 1099), "1099");
}

TEST_F(ServiceListTest, FailedAllIsLoggedAndKeepsEarlierItems) {
  Json::Value answer;
  answer["result"] = false;
  sandbox::ScopedFault fault("ConfigBackup::getBackupServiceList", answer);
  ServiceIdList list;
  EXPECT_FALSE(ConfigRestoreFillServiceList(ParseJson(R"(["a", "all", "b"])"), list.address()));
  EXPECT_EQ(Items(list.get()), std::vector<std::string>{"a"});
  testsupport::ExpectLogged(log_, "config_restore", {"BackupServiceList() failed"});
}

TEST_F(ServiceListTest, FailedPushIsLoggedWithTheLastErrorAndStopsAtOnce) {
  struct Case {
    int error;
    const char* hex;
  };
  const Case cases[] = {{0x0C, "0x000C"}, {0xBEEF, "0xBEEF"}, {0x12345, "0x12345"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    log_.clear();
    sandbox::ClearJournal();
    Json::Value answer;
    answer["match"]["text"] = "b";
    answer["result"] = -1;
    answer["errno"] = c.error;
    sandbox::ScopedFault fault("VLIBCSzListPush", answer);
    ServiceIdList list;
    EXPECT_FALSE(ConfigRestoreFillServiceList(ParseJson(R"(["a", "b,c", "d"])"), list.address()));
    EXPECT_EQ(Items(list.get()), std::vector<std::string>{"a"});
    EXPECT_EQ(sandbox::JournalOf("VLIBCSzListPush").size(), 2u);
    const std::vector<testsupport::LogEntry> entries = log_.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].unit, "config_restore");
    const boost::regex line(std::string("VLIBCSzListPush\\(\\) failed\\. velterr=\\[") + c.hex +
                            " [^ \\]]*:[0-9]+\\]");
    EXPECT_TRUE(boost::regex_match(entries[0].message, line)) << entries[0].message;
  }
}

}  // namespace
