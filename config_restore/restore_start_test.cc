#include "config_restore/restore_start.h"

#include "config_restore/handler_fixture.h"
#include "config_restore/host_fixture.h"

#include <boost/regex.hpp>
#include <time.h>

#include <memory>

namespace {

// Pauses of the code under test while a SleepLog exists; null otherwise.
std::vector<unsigned int>* gSleeps = nullptr;

}  // namespace

// The start handler pauses between polls with sleep(); this definition takes
// precedence over libc's, so the pauses are counted instead of slept.
extern "C" unsigned int sleep(unsigned int seconds) {
  if (gSleeps != nullptr) {
    gSleeps->push_back(seconds);
    return 0;
  }
  timespec pause = {static_cast<time_t>(seconds), 0};
  nanosleep(&pause, nullptr);
  return 0;
}

namespace {

using restore_test::Answer;
using restore_test::ParseJson;
using restore_test::Reply;

class SleepLog {
 public:
  SleepLog() : previous_(gSleeps) { gSleeps = &sleeps_; }
  ~SleepLog() { gSleeps = previous_; }
  SleepLog(const SleepLog&) = delete;
  SleepLog& operator=(const SleepLog&) = delete;
  const std::vector<unsigned int>& sleeps() const { return sleeps_; }

 private:
  std::vector<unsigned int>* previous_;
  std::vector<unsigned int> sleeps_;
};

const char kAddJob[] = "JobController::addJob";
const char kGetJob[] = "JobController::getJob";

class RestoreStartTest : public restore_test::HandlerTest {
 protected:
  void SetUp() override {
    restore_test::HandlerTest::SetUp();
    id_ = OpenBackup();
  }

  Reply Start(const char* extra = R"({"category_or_service_ids": ["user"]})",
              const std::string& user = "admin") {
    Json::Value params = ParseJson(extra);
    if (!params.isMember("cfx_id")) params["cfx_id"] = id_;
    return Call(ConfigRestoreStart_v1, params, user);
  }

  // Plans a queued job 42 that nobody runs, so the wait sees only planned polls.
  static void PlanQueued() { sandbox::AddFault(kAddJob, Answer(200, ParseJson(R"({"id": 42})"))); }

  void TearDown() override { sandbox::ClearFaults(); }

  std::string id_;
  SleepLog sleepLog_;  // no test of this file sleeps for real
};

TEST_F(RestoreStartTest, JobCarriesItsFourParametersInOrder) {
  PlanQueued();
  const Reply reply =
      Start(R"({"category_or_service_ids": ["user", "group,share"], "overwrite": true})", "admin");
  ASSERT_TRUE(reply.success) << reply.code;
  Json::Value expected;
  expected["task_id"] = id_;
  EXPECT_EQ(reply.payload, expected);

  std::vector<std::string> keys;
  for (const sandbox::JournalEntry& entry : sandbox::JournalOf("Job::setParam")) {
    keys.push_back(entry.args["key"].asString());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"cfx_id", "services", "overwrite", "user"}));
  const std::vector<sandbox::JournalEntry> queued = sandbox::JournalOf(kAddJob);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].args["name"].asString(), "configbackup");
  EXPECT_EQ(queued[0].args["action"].asUInt(), 2u);
  Json::Value params;
  params["cfx_id"] = id_;
  params["services"] = "user,group,share";
  params["overwrite"] = true;
  params["user"] = "admin";
  EXPECT_EQ(queued[0].args["params"], params);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(RestoreStartTest, JobUserIsTheLoginUserWhateverTheRequestSends) {
  PlanQueued();
  const Reply reply = Start(R"({"category_or_service_ids": ["user"], "user": "intruder"})", "ops");
  ASSERT_TRUE(reply.success) << reply.code;
  const std::vector<sandbox::JournalEntry> queued = sandbox::JournalOf(kAddJob);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].args["params"]["user"].asString(), "ops");
  for (const sandbox::JournalEntry& entry : sandbox::JournalOf("APIRequest::GetParam")) {
    EXPECT_NE(entry.args["name"].asString(), "user") << "the parameter is never read";
  }
}

TEST_F(RestoreStartTest, ServicesAreJoinedInListOrderWithOneCommaBetween) {
  struct Case {
    const char* extra;
    const char* services;
    bool overwrite;
  };
  const Case cases[] = {
      {R"({"category_or_service_ids": []})", "", false},
      {R"({"category_or_service_ids": ["user"]})", "user", false},
      {R"({"category_or_service_ids": ["a", "b", "c"], "overwrite": false})", "a,b,c", false},
      {R"({"category_or_service_ids": ["a", "a", 7]})", "a,a", false},
      {R"({"category_or_service_ids": [" a , b"]})", " a , b", false},
      {R"({"category_or_service_ids": ["a,,b"], "overwrite": true})", "a,,b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    sandbox::ClearJournal();
    PlanQueued();
    ASSERT_TRUE(Start(c.extra).success);
    const std::vector<sandbox::JournalEntry> queued = sandbox::JournalOf(kAddJob);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].args["params"]["services"], Json::Value(c.services));
    EXPECT_EQ(queued[0].args["params"]["overwrite"], Json::Value(c.overwrite));
  }
}

TEST_F(RestoreStartTest, TaskIdIsTheSessionIdByteForByte) {
  const std::string odd = "confbkp_rst_\xC3\xA9 a/b\"c,d";
  sandbox::AddFault("ConfigRestore::taskSessionCheck", Answer(0));
  PlanQueued();
  Json::Value params = ParseJson(R"({"category_or_service_ids": ["user"]})");
  params["cfx_id"] = odd;
  const Reply reply = Call(ConfigRestoreStart_v1, params);
  ASSERT_TRUE(reply.success);
  EXPECT_EQ(reply.payload["task_id"].asString(), odd);
  EXPECT_EQ(sandbox::JournalOf(kAddJob)[0].args["params"]["cfx_id"].asString(), odd);
}

TEST_F(RestoreStartTest, GateRefusalLooksAtNothingElse) {
  struct Case {
    unsigned int action;
    int code;
  };
  const Case cases[] = {{0x10000000, 4407}, {0x20000000, 4431}, {0x40000000, 4431},
                        {0x2, 4409},        {0x4, 4409},        {0x0, 4409}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    sandbox::ClearJournal();
    Json::Value answer;
    answer["result"] = false;
    answer["out"]["action"] = c.action;
    sandbox::ScopedFault fault("System::canRestore", answer);
    const Reply reply = Start();
    EXPECT_EQ(reply.code, c.code);
    EXPECT_TRUE(reply.detail.isNull());
    EXPECT_TRUE(sandbox::JournalOf("ConfigRestore::taskSessionCheck").empty());
    EXPECT_TRUE(sandbox::JournalOf(kAddJob).empty());
  }
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(RestoreStartTest, SessionThatCannotBeRestoredIsMapped) {
  struct Case {
    int result;
    int code;
  };
  const Case cases[] = {{-3, 4429}, {-2, 4437}, {5, 4401}, {-9, 4401}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    sandbox::ClearJournal();
    sandbox::ScopedFault fault("ConfigRestore::taskSessionCheck", Answer(c.result));
    const Reply reply = Start();
    EXPECT_EQ(reply.code, c.code);
    EXPECT_TRUE(reply.detail.isNull());
    EXPECT_TRUE(sandbox::JournalOf("Job::setParam").empty());
    EXPECT_TRUE(sandbox::JournalOf(kAddJob).empty());
  }
  // The library's own answer for a session it does not hold.
  EXPECT_EQ(Start(R"({"cfx_id": "confbkp_rst_none", "category_or_service_ids": []})").code, 4437);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(RestoreStartTest, SelectionThatCannotBeReadQueuesNothing) {
  for (const char* extra : {"{}", R"({"category_or_service_ids": "user"})",
                            R"({"category_or_service_ids": {"a": "user"}})"}) {
    SCOPED_TRACE(extra);
    sandbox::ClearJournal();
    const Reply reply = Start(extra);
    EXPECT_EQ(reply.code, 4401);
    EXPECT_TRUE(reply.detail.isNull());
    EXPECT_TRUE(sandbox::JournalOf(kAddJob).empty());
    EXPECT_EQ(sandbox::JournalOf("VLIBCSzListFree").size(), 1u);
  }
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(RestoreStartTest, RepliesBeforeItFreesTheList) {
  struct Case {
    const char* what;
    const char* extra;
    int addJob;  // the queue's planned result
    const char* reply;
  };
  const Case cases[] = {
      {"queued", R"({"category_or_service_ids": ["user"]})", 200, "APIResponse::SetSuccess"},
      {"queue refused", R"({"category_or_service_ids": ["user"]})", 500, "APIResponse::SetError"},
      {"selection unreadable", R"({"category_or_service_ids": "user"})", 200,
       "APIResponse::SetError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::ClearJournal();
    sandbox::ClearFaults();
    sandbox::AddFault(kAddJob, Answer(c.addJob, ParseJson(R"({"id": 42})")));
    const Reply reply = Start(c.extra);
    EXPECT_EQ(reply.replies, 1);
    EXPECT_EQ(restore_test::CallsAmong(
                  {"APIResponse::SetSuccess", "APIResponse::SetError", "VLIBCSzListFree"}),
              (std::vector<std::string>{c.reply, "VLIBCSzListFree"}));
  }
}

TEST_F(RestoreStartTest, AFreeThatThrowsPassesOnAfterTheReply) {
  PlanQueued();
  sandbox::AddFault("VLIBCSzListFree", ParseJson(R"({"throw": "disk I/O error"})"));
  Json::Value params = ParseJson(R"({"category_or_service_ids": ["user"]})");
  params["cfx_id"] = id_;
  const restore_test::Thrown thrown = restore_test::RunCatching(ConfigRestoreStart_v1, params);
  EXPECT_TRUE(thrown.threw);
  EXPECT_EQ(thrown.what, "disk I/O error");
  EXPECT_EQ(thrown.replies, 1);
  EXPECT_EQ(sandbox::JournalOf("APIResponse::SetSuccess").size(), 1u);
}

TEST_F(RestoreStartTest, FailedAllocationIsLoggedAndQueuesNothing) {
  Json::Value answer;
  answer["errno"] = 0xC0DE;
  sandbox::ScopedFault fault("VLIBCSzListAlloc", answer);
  const Reply reply = Start();
  EXPECT_EQ(reply.code, 4401);
  const std::vector<testsupport::LogEntry> entries = log_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].unit, "config_restore");
  EXPECT_TRUE(boost::regex_match(
      entries[0].message,
      boost::regex(R"(VLIBCSzListAlloc\(\) failed\. velterr=\[0xC0DE [^ \]]*:[0-9]+\])")))
      << entries[0].message;
  EXPECT_TRUE(sandbox::JournalOf(kAddJob).empty());
  EXPECT_TRUE(sandbox::JournalOf("VLIBCSzListFree").empty());
}

TEST_F(RestoreStartTest, FailedQueuingIsLoggedAndNeverPolled) {
  sandbox::ScopedFault fault(kAddJob, Answer(500));
  const Reply reply = Start();
  EXPECT_EQ(reply.code, 4401);
  EXPECT_TRUE(reply.detail.isNull());
  testsupport::ExpectLogged(log_, "config_restore", {"restore config qneuque failed, qerr = 500"});
  EXPECT_TRUE(sandbox::JournalOf(kGetJob).empty());
  EXPECT_TRUE(sleepLog_.sleeps().empty());
}

TEST_F(RestoreStartTest, WaitEndsAtStatusTwoAFailedPollOrTheTenthPoll) {
  struct Poll {
    int result;
    int status;
    int count;  // <= 0: every later poll
  };
  struct Case {
    const char* name;
    std::vector<Poll> polls;
    size_t getJobs;
  };
  const Case cases[] = {
      {"running at once", {{200, 2, 1}}, 1},
      {"gone at once", {{404, 0, 1}}, 1},
      {"queued three times, then running", {{200, 1, 3}, {200, 2, 1}}, 4},
      {"queued twice, then gone", {{200, 1, 2}, {500, 0, 1}}, 3},
      {"queued nine times, then running", {{200, 1, 9}, {200, 2, 1}}, 10},
      {"never running", {{200, 1, 0}}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ClearJournal();
    sandbox::ClearFaults();
    PlanQueued();
    for (const Poll& poll : c.polls) {
      Json::Value out;
      out["status"] = poll.status;
      sandbox::AddFault(kGetJob, Answer(poll.result, out), poll.count);
    }
    SleepLog sleeps;
    const Reply reply = Start();
    ASSERT_TRUE(reply.success) << reply.code;
    EXPECT_EQ(reply.payload["task_id"].asString(), id_);
    const std::vector<sandbox::JournalEntry> polls = sandbox::JournalOf(kGetJob);
    EXPECT_EQ(polls.size(), c.getJobs);
    for (const sandbox::JournalEntry& poll : polls) EXPECT_EQ(poll.args["id"].asInt(), 42);
    // One second between polls, none before the first and none after the last
    // that ended the wait; a wait that never ended sleeps after its tenth poll.
    const size_t pauses = c.getJobs == 10 && c.polls.back().count == 0 ? 10 : c.getJobs - 1;
    EXPECT_EQ(sleeps.sleeps(), std::vector<unsigned int>(pauses, 1u));
  }
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
