#include "sandbox/state/fault_plan.h"

#include "sandbox/state/state.h"
#include "sandbox/testing/hold_point.h"
#include "sandbox/testing/temp_state.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace sandbox {
namespace {

Answer Result(int value) {
  Answer answer;
  answer["result"] = value;
  return answer;
}

// True when this process has `path` open (SQLite keeps the file open while
// its connection lives).
bool HoldsOpen(const std::string& path) {
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(fd.path(), ignored) == path) return true;
  }
  return false;
}

// The results that `calls` successive calls of "f" get (-1 for no fault).
std::vector<int> Results(int calls, const Json::Value& args = Json::Value()) {
  std::vector<int> results;
  for (int i = 0; i < calls; ++i) {
    std::optional<Answer> answer = Enter("f", args);
    results.push_back(answer ? (*answer)["result"].asInt() : -1);
  }
  return results;
}

TEST(FaultPlanTest, CountsAndOrderOfPlannedAnswers) {
  struct Plan {
    int result;
    int count;
  };
  struct Case {
    const char* name;
    std::vector<Plan> plans;
    std::vector<int> expected;
  } cases[] = {
      {"none", {}, {-1, -1}},
      {"once", {{7, 1}}, {7, -1, -1}},
      {"three times", {{7, 3}}, {7, 7, 7, -1}},
      {"unlimited", {{7, 0}}, {7, 7, 7, 7, 7}},
      {"negative is unlimited", {{7, -2}}, {7, 7, 7}},
      {"queued in order", {{1, 1}, {2, 2}, {3, 1}}, {1, 2, 2, 3, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempStateDir state;
    for (const Plan& p : c.plans) AddFault("f", Result(p.result), p.count);
    AddFault("other", Result(99), 0);
    EXPECT_EQ(Results(static_cast<int>(c.expected.size())), c.expected);
  }
}

TEST(FaultPlanTest, MatchAndPassAnswers) {
  TempStateDir state;
  Answer onlyB = Result(5);
  onlyB["match"]["name"] = "b";
  AddFault("f", onlyB, 1);
  Json::Value a, b;
  a["name"] = "a";
  b["name"] = "b";
  EXPECT_EQ(Results(2, a), (std::vector<int>{-1, -1}));
  EXPECT_EQ(Results(2, b), (std::vector<int>{5, -1}));

  Answer pass;
  pass["pass"] = true;
  AddFault("f", pass, 2);
  AddFault("f", Result(3), 1);
  EXPECT_EQ(Results(4), (std::vector<int>{-1, -1, 3, -1}));
}

TEST(FaultPlanTest, AThrowAnswerThrowsOnceAfterJournallingTheCall) {
  TempStateDir state;
  Answer boom;
  boom["throw"] = "database is locked";
  AddFault("f", boom, 1);
  try {
    Enter("f", Json::Value("first"));
    ADD_FAILURE() << "the planned call did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "database is locked");
  }
  EXPECT_FALSE(Enter("f").has_value());  // the one use is taken
  ASSERT_EQ(JournalOf("f").size(), 2u);
  EXPECT_EQ(JournalOf("f")[0].args, Json::Value("first"));
}

// A held call waits for the test, then gives the rest of its answer: nothing
// else makes it do its real work.
TEST(FaultPlanTest, AHeldCallGoesOnOnlyWhenReleased) {
  TempStateDir state;
  const struct {
    const char* name;
    int result;  // of the held call; -1: its real work
  } cases[] = {{"hold alone", -1}, {"hold and a result", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HoldPoint held;
    Answer answer = c.result < 0 ? Answer(Json::objectValue) : Result(c.result);
    answer["hold"] = held.path();
    AddFault("f", answer, 1);
    std::atomic<bool> returned{false};
    int result = 0;
    std::thread call([&] {
      result = Results(1)[0];
      returned = true;
    });
    held.WaitReached();
    // Journalled on its way in, and held there until the test lets it go.
    EXPECT_EQ(JournalOf("f").size(), 1u);
    EXPECT_FALSE(returned);
    held.Release();
    call.join();
    EXPECT_EQ(result, c.result);
    ClearJournal();
  }
  // A hold whose fifo is gone (its test ended) holds nothing.
  Answer gone;
  gone["hold"] = state.Path() + "/no-such-fifo";
  AddFault("f", gone, 1);
  EXPECT_EQ(Results(1), std::vector<int>{-1});
}

TEST(FaultPlanTest, ListAndClear) {
  TempStateDir state;
  AddFault("g", Result(1), 2);
  AddFault("f", Result(2), 0);
  std::vector<PlannedFault> faults = ListFaults();
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0].call, "g");
  EXPECT_EQ(faults[0].remaining, 2);
  EXPECT_EQ(faults[1].answer, Result(2));
  EXPECT_EQ(faults[1].remaining, 0);
  ClearFaults();
  EXPECT_TRUE(ListFaults().empty());
  EXPECT_FALSE(Enter("g"));
}

TEST(FaultPlanTest, ScopedFaultClearsEveryFault) {
  TempStateDir state;
  {
    ScopedFault fault("f", Result(1), 0);
    AddFault("g", Result(2), 1);
    EXPECT_EQ(ListFaults().size(), 2u);
  }
  EXPECT_TRUE(ListFaults().empty());
}

TEST(FaultPlanTest, JournalKeepsCallsInOrderWithArguments) {
  TempStateDir state;
  Json::Value args;
  args["path"] = "/tmp/x";
  args["n"] = 3;
  Enter("first", args);
  Enter("second");
  Enter("first");
  std::vector<JournalEntry> journal = ReadJournal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].call, "first");
  EXPECT_EQ(journal[0].args, args);
  EXPECT_EQ(journal[0].pid, getpid());
  EXPECT_EQ(journal[1].call, "second");
  EXPECT_TRUE(journal[1].args.isNull());
  EXPECT_LT(journal[0].seq, journal[1].seq);
  EXPECT_LT(journal[1].seq, journal[2].seq);
  std::vector<JournalEntry> firsts = JournalOf("first");
  ASSERT_EQ(firsts.size(), 2u);
  EXPECT_EQ(firsts[1].seq, journal[2].seq);
  ClearJournal();
  EXPECT_TRUE(ReadJournal().empty());
}

TEST(FaultPlanTest, JournalKeepsTheLatestHundredThousandCalls) {
  TempStateDir state;
  WithTransaction([] {
    Statement(Db(),
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100999) "
              "INSERT INTO journal(seq, pid, call, args) SELECT i, 1, 'old', 'null' FROM n")
        .Run();
  });
  Enter("new");
  Statement count(Db(), "SELECT count(*), min(seq) FROM journal");
  ASSERT_TRUE(count.Step());
  EXPECT_EQ(count.Integer(0), 100000);
  EXPECT_EQ(count.Integer(1), 1001);
}

TEST(FaultPlanTest, JournalCanBeSwitchedOffButFaultsStillHold) {
  TempStateDir state;
  setenv("VELT_SANDBOX_JOURNAL", "0", 1);
  AddFault("f", Result(4), 1);
  std::vector<int> results = Results(2);
  unsetenv("VELT_SANDBOX_JOURNAL");
  EXPECT_EQ(results, (std::vector<int>{4, -1}));
  EXPECT_TRUE(ReadJournal().empty());
}

TEST(FaultPlanTest, UnobservedCallsLeaveTheDatabaseAloneYetSeeFaultsOfOtherProcesses) {
  TempStateDir state;
  SetJournalOn(false);
  CloseDb();
  EXPECT_FALSE(Enter("f"));
  EXPECT_FALSE(HoldsOpen(state.Path() + "/sandbox.db"))
      << "a call with nothing planned opened the database";

  pid_t child = fork();
  if (child == 0) {
    AddFault("f", Result(6), 2);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(Results(3), (std::vector<int>{6, 6, -1}));
  EXPECT_TRUE(ReadJournal().empty());

  // Used up or cleared, the plan is empty again for every process.
  AddFault("g", Result(1), 0);
  ClearFaults();
  AddFault("f", Result(2), 1);
  EXPECT_EQ(Results(2), (std::vector<int>{2, -1}));
  EXPECT_TRUE(ListFaults().empty());
  SetJournalOn(true);
  Enter("h");
  EXPECT_EQ(JournalOf("h").size(), 1u);
}

TEST(FaultPlanTest, AFaultSetInTheParentIsTakenOnceByAChild) {
  TempStateDir state;
  Enter("before");  // the parent's connection is open at the fork
  AddFault("f", Result(8), 1);
  pid_t child = fork();
  if (child == 0) {
    std::optional<Answer> first = Enter("f");
    std::optional<Answer> second = Enter("f");
    _exit(first && (*first)["result"] == 8 && !second ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(Enter("f"));
  std::vector<JournalEntry> calls = JournalOf("f");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].pid, child);
  EXPECT_EQ(calls[2].pid, getpid());
}

}  // namespace
}  // namespace sandbox
