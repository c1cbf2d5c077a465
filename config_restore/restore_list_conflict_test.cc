#include "config_restore/handler_fixture.h"
#include "config_restore/restore_api.h"
#include "config_restore/service_selection.h"

#include <boost/regex.hpp>

namespace {

using restore_test::Answer;
using restore_test::ParseJson;
using restore_test::Reply;

const char kConflicts[] = "ConfigRestore::taskUGConflictList";

class ConflictListTest : public restore_test::HandlerTest {
 protected:
  void SetUp() override {
    restore_test::HandlerTest::SetUp();
    id_ = OpenBackup();
  }

  Reply List(const char* types, const char* extra = "{}") {
    Json::Value params = ParseJson(extra);
    params["cfx_id"] = id_;
    if (!params.isMember("category_or_service_ids")) {
      params["category_or_service_ids"] = ParseJson(R"(["user,group", "share"])");
    }
    params["types"] = ParseJson(types);
    return Call(ConfigRestoreListConflict_v1, params);
  }

  std::string id_;
};

TEST_F(ConflictListTest, TypesSetTheKindFlags) {
  struct Case {
    const char* types;
    bool user, group, share;
  };
  const Case cases[] = {
      {R"(["user", "share"])", true, false, true},
      {R"(["group"])", false, true, false},
      {R"(["share", "group", "user", "user"])", true, true, true},
      {R"(["User", "GROUP", "shares", "use"])", false, false, false},
      {R"([])", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.types);
    sandbox::ClearJournal();
    EXPECT_TRUE(List(c.types).success);
    const std::vector<sandbox::JournalEntry> calls = sandbox::JournalOf(kConflicts);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args["user"].asBool(), c.user);
    EXPECT_EQ(calls[0].args["group"].asBool(), c.group);
    EXPECT_EQ(calls[0].args["share"].asBool(), c.share);
    EXPECT_EQ(calls[0].args["id"].asString(), id_);
  }
}

TEST_F(ConflictListTest, OverwriteIsPassedAsOneOrZero) {
  struct Case {
    const char* extra;
    int passed;
  };
  const Case cases[] = {{"{}", 0}, {R"({"overwrite": false})", 0}, {R"({"overwrite": true})", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    sandbox::ClearJournal();
    EXPECT_TRUE(List(R"(["user"])", c.extra).success);
    ASSERT_EQ(sandbox::JournalOf(kConflicts).size(), 1u);
    EXPECT_EQ(sandbox::JournalOf(kConflicts)[0].args["overwrite"], Json::Value(c.passed));
  }
}

TEST_F(ConflictListTest, ListingOfTheLibraryIsThePayload) {
  // The backup's bob has another uid than the local bob, and its media another volume.
  const Reply reply = List(R"(["user", "group", "share"])");
  ASSERT_TRUE(reply.success) << reply.code;
  Json::Value listing;
  int limit = 0;
  VELT::Backup::ConfigRestore::ErrorCode error = VELT::Backup::ConfigRestore::ERR_UNKNOWN;
  config_restore::ServiceIdList list;
  for (const char* id : {"user", "group", "share"}) VLIBCSzListPush(list.address(), id);
  ASSERT_EQ(VELT::Backup::ConfigRestore::taskUGConflictList(id_.c_str(), list.get(), 0, true, true,
                                                            true, listing, limit, error),
            0);
  EXPECT_EQ(reply.payload, listing);
  ASSERT_TRUE(reply.payload["user"].isArray());
  ASSERT_EQ(reply.payload["user"].size(), 1u);
  EXPECT_EQ(reply.payload["user"][0]["name"].asString(), "bob");

  // Any result other than the two limits is a success with the listing.
  sandbox::ScopedFault fault(kConflicts, Answer(3, ParseJson(R"({"listing": {"x": 1}})")));
  const Reply three = List(R"(["user"])");
  EXPECT_TRUE(three.success);
  EXPECT_EQ(three.payload, ParseJson(R"({"x": 1})"));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ConflictListTest, AccountLimitsAreErrorsWithTheLimit) {
  struct Case {
    int result;
    const char* out;  // what the library fills in; without "limit" the preset 0 stays
    int code;
    const char* detail;
  };
  const Case cases[] = {{1, R"({"limit": 100})", 4478, R"({"max_user_account": 100})"},
                        {2, R"({"limit": 100})", 4479, R"({"max_group_account": 100})"},
                        {1, "{}", 4478, R"({"max_user_account": 0})"},
                        {2, "{}", 4479, R"({"max_group_account": 0})"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.result) + " " + c.out);
    sandbox::ScopedFault fault(kConflicts, Answer(c.result, ParseJson(c.out)));
    const Reply reply = List(R"(["user"])");
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.detail, ParseJson(c.detail));
  }
  // The library's own limit: one local user fewer than the restore needs.
  sandbox::SetApplianceSetting("max_user_account", "3");
  const Reply reply = List(R"(["user"])");
  EXPECT_EQ(reply.code, 4478);
  EXPECT_EQ(reply.detail, ParseJson(R"({"max_user_account": 3})"));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ConflictListTest, LibraryFailureMapsItsErrorNotItsResult) {
  struct Case {
    const char* out;
    int code;
  };
  // Codes the library's list does not name are still ErrorCode values (its type
  // is int), mapped like any unknown code.
  const Case cases[] = {{R"({"error": -4})", 4474},
                        {R"({"error": -7})", 4436},
                        {"{}", 4401},
                        {R"({"error": -100})", 4401},
                        {R"({"error": 200})", 4401}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    log_.clear();
    sandbox::ScopedFault fault(kConflicts, Answer(-3, ParseJson(c.out)));
    const Reply reply = List(R"(["user"])");
    EXPECT_EQ(reply.code, c.code);
    EXPECT_TRUE(reply.detail.isNull());
    testsupport::ExpectLogged(log_, "config_restore",
                              {"ConfigRestore::taskUGConflictList() failed, szId=[" + id_ + "]"});
  }
  // The library's own failure: a service id it does not know.
  log_.clear();
  const Reply unknown = List(R"(["user"])", R"({"category_or_service_ids": ["nonsense"]})");
  EXPECT_EQ(unknown.code, 4401);
  EXPECT_TRUE(
      restore_test::Logged(log_, "ConfigRestore::taskUGConflictList() failed, szId=[" + id_ + "]"));
}

TEST_F(ConflictListTest, FailedAllocationIsLoggedWithTheLastError) {
  Json::Value answer;
  answer["errno"] = 0xBEEF;
  sandbox::ScopedFault fault("VLIBCSzListAlloc", answer);
  const Reply reply = List(R"(["user"])");
  EXPECT_EQ(reply.code, 4401);
  EXPECT_TRUE(reply.detail.isNull());
  const std::vector<testsupport::LogEntry> entries = log_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].unit, "config_restore");
  EXPECT_TRUE(boost::regex_match(
      entries[0].message,
      boost::regex(R"(VLIBCSzListAlloc\(\) failed, velterr=\[0xBEEF [^ \]]*:[0-9]+\])")))
      << entries[0].message;
  EXPECT_TRUE(sandbox::JournalOf(kConflicts).empty());
  EXPECT_TRUE(sandbox::JournalOf("VLIBCSzListFree").empty());
}

}  // namespace
