#include "config_restore/handler_fixture.h"
#include "config_restore/restore_api.h"

#include <boost/regex.hpp>

namespace {

using restore_test::Answer;
using restore_test::ParseJson;
using restore_test::Reply;

const char kCheck[] = "ConfigRestore::taskAccountCheck";

class AccountCheckTest : public restore_test::HandlerTest {
 protected:
  void SetUp() override {
    restore_test::HandlerTest::SetUp();
    id_ = OpenBackup();
  }

  Reply Check(const char* extra = "{}", const std::string& user = "admin") {
    Json::Value params = ParseJson(extra);
    params["cfx_id"] = id_;
    if (!params.isMember("category_or_service_ids")) {
      params["category_or_service_ids"] = ParseJson(R"(["group,user"])");
    }
    return Call(ConfigRestoreCheck_v1, params, user);
  }

  std::string id_;
};

TEST_F(AccountCheckTest, PassingCheckIsANullSuccessForTheLoggedInUser) {
  const Reply reply = Check(R"({"user": "mallory"})", "admin");
  ASSERT_TRUE(reply.success) << reply.code;
  EXPECT_EQ(reply.replies, 1);
  EXPECT_TRUE(reply.payload.isNull());
  const std::vector<sandbox::JournalEntry> calls = sandbox::JournalOf(kCheck);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args["user"].asString(), "admin");
  EXPECT_EQ(calls[0].args["id"].asString(), id_);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(AccountCheckTest, UserWhoWouldNotBeAnAdministratorFails) {
  // alice exists on both sides but is no administrator.
  const Reply reply = Check("{}", "alice");
  EXPECT_EQ(reply.code, 4416);
  EXPECT_TRUE(reply.detail.isNull());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(AccountCheckTest, OverwriteIsPassedAsOneOrZero) {
  struct Case {
    const char* extra;
    int passed;
  };
  const Case cases[] = {{"{}", 0}, {R"({"overwrite": false})", 0}, {R"({"overwrite": true})", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    sandbox::ClearJournal();
    Check(c.extra);
    ASSERT_EQ(sandbox::JournalOf(kCheck).size(), 1u);
    EXPECT_EQ(sandbox::JournalOf(kCheck)[0].args["overwrite"], Json::Value(c.passed));
  }
}

TEST_F(AccountCheckTest, ResultsOfTheLibrary) {
  struct Case {
    int result;
    const char* out;
    bool success;
    int code;
  };
  const Case cases[] = {
      {1, "{}", false, 4416},
      {2, "{}", true, 0},
      {-1, R"({"error": -7})", false, 4436},
      {-5, R"({"error": -2})", false, 4437},
      {-1, "{}", false, 4401},                  // the library error left at its preset
      {-1, R"({"error": -100})", false, 4401},  // codes outside the library's list
      {-1, R"({"error": 200})", false, 4401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    sandbox::ScopedFault fault(kCheck, Answer(c.result, ParseJson(c.out)));
    const Reply reply = Check();
    EXPECT_EQ(reply.success, c.success);
    if (!c.success) {
      EXPECT_EQ(reply.code, c.code);
    }
    EXPECT_TRUE(reply.detail.isNull());
    EXPECT_TRUE(reply.payload.isNull());
  }
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(AccountCheckTest, FailedAllocationIsLoggedWithTheLastError) {
  Json::Value answer;
  answer["errno"] = 0x2A;
  sandbox::ScopedFault fault("VLIBCSzListAlloc", answer);
  const Reply reply = Check();
  EXPECT_EQ(reply.code, 4401);
  const std::vector<testsupport::LogEntry> entries = log_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].unit, "config_restore");
  EXPECT_TRUE(boost::regex_match(
      entries[0].message,
      boost::regex(R"(VLIBCSzListAlloc\(\) failed, velterr=\[0x002A [^ \]]*:[0-9]+\])")))
      << entries[0].message;
  EXPECT_TRUE(sandbox::JournalOf(kCheck).empty());
}

}  // namespace
