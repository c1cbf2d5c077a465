#include "config_restore/content_list.h"

#include "config_restore/handler_fixture.h"

namespace {

using restore_test::Answer;
using restore_test::IdsOf;
using restore_test::ParseJson;
using restore_test::Reply;

const char kTree[] = "ConfigRestore::taskTreeGet";

class ContentListTest : public restore_test::HandlerTest {};

TEST_F(ContentListTest, Version1AnswersTheBareTreeWithoutSharedFolders) {
  const std::string id = OpenBackup();
  Json::Value expected;
  ASSERT_EQ(VELT::Backup::ConfigRestore::taskTreeGet(id, false, expected), 0);
  ASSERT_TRUE(expected.isArray());
  sandbox::ClearJournal();

  Json::Value params;
  params["cfx_id"] = id;
  const Reply reply = Call(ConfigRestoreList_v1, params);
  ASSERT_TRUE(reply.success) << reply.code;
  EXPECT_EQ(reply.payload, expected);
  const std::vector<sandbox::JournalEntry> calls = sandbox::JournalOf(kTree);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args["show_shared_folder"], Json::Value(false));

  // From a path the payload is the same tree, and the session id never shows.
  params["cfx_id"] = "";
  params["cfx_path"] = backup_file_;
  const Reply fromPath = Call(ConfigRestoreList_v1, params);
  ASSERT_TRUE(fromPath.success) << fromPath.code;
  EXPECT_EQ(fromPath.payload, expected);
}

TEST_F(ContentListTest, LibraryErrorsAreMapped) {
  struct Case {
    int result;
    int code;
  };
  const Case cases[] = {{-2, 4437}, {-3, 4429}, {-8, 4454}, {-1, 4401}, {3, 4401}};
  const std::string id = OpenBackup();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    for (APIHandler handler : {ConfigRestoreList_v1, ConfigRestoreList_v2}) {
      sandbox::ScopedFault fault(kTree, Answer(c.result));
      Json::Value params;
      params["cfx_id"] = id;
      const Reply reply = Call(handler, params);
      EXPECT_EQ(reply.replies, 1);
      EXPECT_EQ(reply.code, c.code);
      EXPECT_TRUE(reply.detail.isNull());
    }
  }
  // A session named by the client is never removed by listing it.
  EXPECT_TRUE(sandbox::JournalOf("ConfigRestore::taskRemove").empty());
  EXPECT_TRUE(SessionExists(id));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ContentListTest, Version2WrapsTheTreeAndPassesTheSharedFolderFlag) {
  const std::string id = OpenBackup();
  struct Case {
    const char* flag;  // JSON of "is_show_shared_folder", or null for none
    bool passed;
  };
  const Case cases[] = {{nullptr, false}, {"false", false}, {"true", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag ? c.flag : "absent");
    sandbox::ClearJournal();
    Json::Value params;
    params["cfx_id"] = id;
    if (c.flag) params["is_show_shared_folder"] = ParseJson(c.flag);
    const Reply reply = Call(ConfigRestoreList_v2, params);
    ASSERT_TRUE(reply.success) << reply.code;
    Json::Value tree;
    ASSERT_EQ(VELT::Backup::ConfigRestore::taskTreeGet(id, c.passed, tree), 0);
    Json::Value expected;
    expected["config_info_list"] = tree;
    expected["cfx_id"] = id;
    EXPECT_EQ(reply.payload, expected);
    const std::vector<sandbox::JournalEntry> calls = sandbox::JournalOf(kTree);
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0].args["show_shared_folder"], Json::Value(c.passed));
  }
}

TEST_F(ContentListTest, Version2StartsFromAnEmptyListAndNeverOpensASession) {
  sandbox::ScopedFault fault(kTree, Answer(0));
  Json::Value params;
  params["cfx_id"] = "confbkp_rst_any";
  params["cfx_path"] = backup_file_;
  const Reply reply = Call(ConfigRestoreList_v2, params);
  ASSERT_TRUE(reply.success);
  EXPECT_EQ(reply.payload, ParseJson(R"({"config_info_list": [], "cfx_id": "confbkp_rst_any"})"));

  // An absent "cfx_id" reaches the library as the empty string.
  const Reply none = Call(ConfigRestoreList_v2, ParseJson("{}"));
  EXPECT_EQ(none.code, 4437);
  EXPECT_EQ(IdsOf(kTree), (std::vector<std::string>{"confbkp_rst_any", ""}));
  EXPECT_TRUE(sandbox::JournalOf("ConfigRestore::taskCreate").empty());
  EXPECT_TRUE(sandbox::JournalOf("ConfigRestore::taskRemove").empty());
}

}  // namespace
