#include "platform/confbkp/log.h"

#include "sandbox/confbkp/log_store.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/testing/temp_state.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

class ConfbkpLogTest : public ::testing::Test {
 protected:
  sandbox::TempStateDir state_;
};

TEST_F(ConfbkpLogTest, EntriesAreAppendedInOrder) {
  long long before = std::time(nullptr);
  EXPECT_EQ(ConfbkpLogSet(5, 1, 0x12100041, "", "", "", ""), 0);
  EXPECT_EQ(ConfbkpLogSet(3, 2, 7, "a", nullptr, "c", "d"), 0);
  std::vector<sandbox::ConfbkpLogEntry> log = sandbox::ReadConfbkpLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].level, 5);
  EXPECT_EQ(log[0].type, 1);
  EXPECT_EQ(log[0].event, 0x12100041u);
  EXPECT_GE(log[0].time, before);
  EXPECT_EQ(log[1].args[0], "a");
  EXPECT_EQ(log[1].args[1], "");
  EXPECT_EQ(log[1].args[3], "d");
  sandbox::ClearConfbkpLog();
  EXPECT_TRUE(sandbox::ReadConfbkpLog().empty());
}

TEST_F(ConfbkpLogTest, APlannedFailureStoresNothing) {
  Json::Value fail;
  fail["result"] = -1;
  sandbox::ScopedFault fault("ConfbkpLogSet", fail, 1);
  EXPECT_EQ(ConfbkpLogSet(5, 1, 0x12100041, "", "", "", ""), -1);
  EXPECT_TRUE(sandbox::ReadConfbkpLog().empty());
  std::vector<sandbox::JournalEntry> calls = sandbox::JournalOf("ConfbkpLogSet");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args["event"].asUInt(), 0x12100041u);
  EXPECT_EQ(calls[0].args["args"].size(), 4u);
}

}  // namespace
