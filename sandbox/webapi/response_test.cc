#include "platform/webapi/api.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/testing/temp_state.h"
#include "sandbox/webapi/host.h"

#include <gtest/gtest.h>

namespace {

class ResponseTest : public ::testing::Test {
 protected:
  sandbox::TempStateDir state_;
};

TEST_F(ResponseTest, ANewResponseHasNoReply) {
  auto response = sandbox::NewResponse();
  sandbox::Reply reply = sandbox::ReplyOf(*response);
  EXPECT_EQ(reply.kind, sandbox::Reply::kNone);
  EXPECT_EQ(reply.replies, 0);
  EXPECT_TRUE(reply.output_enabled);
}

TEST_F(ResponseTest, TakenReplyIsWholeAndALaterReplyStaysADefect) {
  Json::Value payload;
  payload["shared_folders"].append("share00001");
  auto response = sandbox::NewResponse();
  response->SetEnableOutput(false);
  response->SetSuccess(payload);
  sandbox::Reply taken = sandbox::TakeReply(*response);
  EXPECT_EQ(taken.kind, sandbox::Reply::kSuccess);
  EXPECT_EQ(taken.payload, payload);
  EXPECT_EQ(taken.replies, 1);
  EXPECT_FALSE(taken.output_enabled);

  response->SetError(4401);
  sandbox::Reply after = sandbox::ReplyOf(*response);
  EXPECT_NE(after.kind, sandbox::Reply::kError) << "a second reply must not become the reply";
  EXPECT_EQ(after.replies, 2);
  EXPECT_FALSE(after.output_enabled);
}

TEST_F(ResponseTest, TheFirstReplyCountsAndLaterOnesAreDefects) {
  Json::Value payload;
  payload["task_id"] = "confbkp_bkp_1";
  Json::Value detail;
  detail["name"] = "task_id";

  auto success = sandbox::NewResponse();
  success->SetSuccess(payload);
  success->SetError(4401);
  sandbox::Reply first = sandbox::ReplyOf(*success);
  EXPECT_EQ(first.kind, sandbox::Reply::kSuccess);
  EXPECT_EQ(first.payload, payload);
  EXPECT_EQ(first.replies, 2);

  auto error = sandbox::NewResponse();
  error->SetError(120, detail);
  error->SetSuccess();
  error->SetError(4401);
  sandbox::Reply second = sandbox::ReplyOf(*error);
  EXPECT_EQ(second.kind, sandbox::Reply::kError);
  EXPECT_EQ(second.code, 120);
  EXPECT_EQ(second.detail, detail);
  EXPECT_EQ(second.replies, 3);

  auto nullPayload = sandbox::NewResponse();
  nullPayload->SetSuccess();
  EXPECT_TRUE(sandbox::ReplyOf(*nullPayload).payload.isNull());
  EXPECT_EQ(sandbox::ReplyOf(*nullPayload).replies, 1);

  std::vector<sandbox::JournalEntry> errors = sandbox::JournalOf("APIResponse::SetError");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[1].args["code"], 120);
  EXPECT_EQ(errors[1].args["detail"], detail);
}

TEST_F(ResponseTest, EnableOutputIsRecorded) {
  auto response = sandbox::NewResponse();
  response->SetEnableOutput(false);
  EXPECT_FALSE(sandbox::ReplyOf(*response).output_enabled);
  EXPECT_EQ(sandbox::ReplyOf(*response).replies, 0);
  ASSERT_EQ(sandbox::JournalOf("APIResponse::SetEnableOutput").size(), 1u);
  EXPECT_EQ(sandbox::JournalOf("APIResponse::SetEnableOutput")[0].args["enable"], false);
}

}  // namespace
