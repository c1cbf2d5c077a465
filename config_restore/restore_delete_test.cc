#include "config_restore/handler_fixture.h"
#include "config_restore/restore_api.h"

namespace {

using restore_test::Answer;
using restore_test::IdsOf;
using restore_test::Reply;

class SessionDeleteTest : public restore_test::HandlerTest {};

TEST_F(SessionDeleteTest, OnlyANegativeResultFailsAndItIsNeverMapped) {
  struct Case {
    int result;
    bool success;
  };
  const Case cases[] = {{0, true}, {1, true}, {200, true}, {-1, false}, {-8, false}, {-4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    sandbox::ClearJournal();
    sandbox::ScopedFault fault("ConfigRestore::taskRemove", Answer(c.result));
    Json::Value params;
    params["cfx_id"] = "confbkp_rst_x";
    const Reply reply = Call(ConfigRestoreDelete_v1, params);
    EXPECT_EQ(reply.replies, 1);
    EXPECT_EQ(reply.success, c.success);
    if (c.success) {
      EXPECT_TRUE(reply.payload.isNull());
    } else {
      EXPECT_EQ(reply.code, 4401);
      EXPECT_TRUE(reply.detail.isNull());
    }
    EXPECT_EQ(IdsOf("ConfigRestore::taskRemove"), std::vector<std::string>{"confbkp_rst_x"});
  }
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(SessionDeleteTest, RemovesAnOpenSessionOnce) {
  const std::string id = OpenBackup();
  Json::Value params;
  params["cfx_id"] = id;
  EXPECT_TRUE(Call(ConfigRestoreDelete_v1, params).success);
  EXPECT_FALSE(SessionExists(id));
  EXPECT_EQ(Call(ConfigRestoreDelete_v1, params).code, 4401);
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
