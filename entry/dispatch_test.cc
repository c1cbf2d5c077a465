#include "entry/dispatch.h"

#include "sandbox/backup/sample_config.h"
#include "sandbox/state/temp_state.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace entry {
namespace {

TEST(DispatchTest, AuthorizeRefusesNoUserThenNonAdministrators) {
  sandbox::TempStateDir state;
  sandbox::WriteSampleServices();
  struct Case {
    const char* user;
    int code;  // 0: allowed
    const char* message;
  } cases[] = {
      {"", kNotLoggedIn, "log in first"},
      {"alice", kNotPermitted, "only administrators may use this API"},
      {"ghost", kNotPermitted, "only administrators may use this API"},
      {"admin", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    const std::optional<EntryError> refused = Authorize(c.user);
    if (c.code == 0) {
      EXPECT_FALSE(refused) << refused->message;
      continue;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, c.code);
    EXPECT_EQ(refused->message, c.message);
  }
}

class DispatchThroughAModule : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    module_ = ModuleTables::Load(VELT_DISPATCH_TEST_MODULE, &error);
    ASSERT_TRUE(module_) << error;
  }

  Dispatched Call(const char* method) {
    return Dispatch(*module_, "X.Dispatch", 1, method, Json::Value(Json::objectValue), "admin");
  }

  sandbox::TempStateDir state_;
  std::unique_ptr<ModuleTables> module_;
};

TEST_F(DispatchThroughAModule, OneAnswerIsPassedOnWithoutALine) {
  testsupport::LogCapture log;
  const Dispatched answer = Call("once");
  EXPECT_EQ(answer.outcome.kind, Outcome::Kind::kSuccess);
  EXPECT_EQ(answer.outcome.payload["n"], 1);
  EXPECT_TRUE(answer.output_enabled);
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST_F(DispatchThroughAModule, SecondAnswerIsLoggedAndTheFirstCounts) {
  testsupport::LogCapture log;
  const Dispatched answer = Call("twice");
  EXPECT_EQ(answer.outcome.kind, Outcome::Kind::kError);
  EXPECT_EQ(answer.outcome.code, 4401);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "X.Dispatch 1 twice answered 2 times; the first answer counts"});
}

TEST_F(DispatchThroughAModule, ExceptionIsLoggedAndAnsweredAsAnInternalError) {
  struct Case {
    const char* method;
    const char* line;
  } cases[] = {
      {"throws", "X.Dispatch 1 throws threw: no disk"},
      {"check_throws", "X.Dispatch 1 check_throws threw: bad check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    testsupport::LogCapture log;
    const Dispatched answer = Call(c.method);
    EXPECT_EQ(answer.outcome.kind, Outcome::Kind::kError);
    EXPECT_EQ(answer.outcome.code, kInternalError);
    EXPECT_EQ(answer.outcome.detail["message"], "the request failed");
    EXPECT_TRUE(answer.output_enabled);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
  }
}

}  // namespace
}  // namespace entry
