// Planned answers are read by one rule, whatever the library.
#include "sandbox/state/planned_answer.h"

#include "sandbox/state/fault_points.h"
#include "sandbox/state/json_text.h"
#include "sandbox/testing/temp_state.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

namespace sandbox {
namespace {

class PlannedAnswerTest : public ::testing::Test {
 protected:
  TempStateDir state_;
};

TEST_F(PlannedAnswerTest, AnswersReplaceTheCallUnlessTheyHoldOnlySteps) {
  struct Case {
    const char* call;
    const char* answer;
    bool replaces;
    const char* result;  // ResultOf(answer, false, true) as JSON text
  };
  const Case cases[] = {
      {"Task::setProperty", R"({"result": true})", true, "true"},
      {"Task::setProperty", "{}", true, "false"},
      {"ConfigRestore::storeCopy", R"({"errno": 28})", true, "false"},
      {"TempManager::maxVolume", R"({"out": {"path": "/volume3"}})", true, "true"},
      {"TempManager::maxVolume", R"({"result": null})", true, "null"},
      {"restore.applyService", R"({"wait_ms": 5})", false, "false"},
      {"restore.applyService", R"({"wait_ms": 5, "match": {}})", false, "false"},
      {"restore.applyService", R"({"result": false, "sleep_ms": 5})", true, "false"},
      {"restore.applyService", R"({"hold_in_transaction": "/no/fifo", "match": {}})", false,
       "false"},
      // A step of one call is no step of another.
      {"JobController::addJob", R"({"wait_ms": 5})", true, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.answer);
    AddFault(c.call, ParseJson(c.answer), 1);
    std::optional<Planned> planned = Plan(c.call);
    ASSERT_TRUE(planned);
    EXPECT_EQ(c.replaces, planned->replaces);
    EXPECT_EQ(c.result, JsonText(ResultOf(planned->answer, false, true)));
    AddFault(c.call, ParseJson(c.answer), 1);
    EXPECT_EQ(c.replaces, PlannedResult(c.call).has_value());
    EXPECT_TRUE(ListFaults().empty());
  }
  // Without a plan, every call does its real work.
  EXPECT_FALSE(Plan("Task::setProperty"));
}

TEST_F(PlannedAnswerTest, OutAndErrnoAreReadOneWay) {
  const Answer answer = ParseJson(R"({"out": {"limit": 100}, "errno": 28})");
  EXPECT_EQ(100, PlannedOut(answer, "limit").asInt());
  EXPECT_TRUE(PlannedOut(answer, "error").isNull());
  EXPECT_EQ(28, PlannedErrno(answer, 5));
  EXPECT_EQ(5, PlannedErrno(ParseJson(R"({"errno": "ENOSPC"})"), 5));
  EXPECT_EQ(5, PlannedErrno(ParseJson("[1]"), 5));
  EXPECT_TRUE(PlannedOut(ParseJson("[1]"), "limit").isNull());
}

TEST_F(PlannedAnswerTest, AnAnswerForACallThatIsNoFaultPointIsAnError) {
  AddFault("Task::setProprety", ParseJson(R"({"result": false})"), 1);
  EXPECT_THROW(Plan("Task::setProprety"), std::logic_error);
}

TEST(FaultPointsTest, NamesAreUniqueAndCloseNamesComeFirst) {
  std::set<std::string> names;
  for (const FaultPoint& point : FaultPoints()) {
    EXPECT_TRUE(names.insert(point.call).second) << point.call;
    EXPECT_NE(std::string(point.carries), "") << point.call;
    EXPECT_EQ(&point, FindFaultPoint(point.call));
  }
  EXPECT_EQ(nullptr, FindFaultPoint("task::setproperty"));
  const std::vector<std::string> close = CloseFaultPoints("Task::setProprety");
  ASSERT_FALSE(close.empty());
  EXPECT_EQ("Task::setProperty", close.front());
  const std::vector<std::string> bare = CloseFaultPoints("canRestore");
  ASSERT_FALSE(bare.empty());
  EXPECT_EQ("System::canRestore", bare.front());
  EXPECT_TRUE(CloseFaultPoints("something else entirely").empty());
}

}  // namespace
}  // namespace sandbox
