// The response: the first reply counts, and every further one is recorded as
// the handler's defect.
#include "platform/webapi/api.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/state/planned_answer.h"
#include "sandbox/webapi/host.h"
#include "sandbox/webapi/impl.h"

namespace VELT {

APIResponse::APIResponse(Impl* impl) : impl_(impl) {}

APIResponse::~APIResponse() { delete impl_; }

void APIResponse::SetSuccess(const Json::Value& payload) {
  // A listing's payload is large: copied into the arguments only when watched.
  if (sandbox::CallsWatched()) {
    Json::Value args;
    args["payload"] = payload;
    sandbox::PlannedResult("APIResponse::SetSuccess", args);
  }
  sandbox::Reply& reply = impl_->reply;
  if (reply.replies++ > 0) return;
  reply.kind = sandbox::Reply::kSuccess;
  reply.payload = payload;
}

void APIResponse::SetError(int code, const Json::Value& detail) {
  Json::Value args;
  args["code"] = code;
  args["detail"] = detail;
  sandbox::PlannedResult("APIResponse::SetError", args);
  sandbox::Reply& reply = impl_->reply;
  if (reply.replies++ > 0) return;
  reply.kind = sandbox::Reply::kError;
  reply.code = code;
  reply.detail = detail;
}

void APIResponse::SetEnableOutput(bool enable) {
  Json::Value args;
  args["enable"] = enable;
  sandbox::PlannedResult("APIResponse::SetEnableOutput", args);
  impl_->reply.output_enabled = enable;
}

}  // namespace VELT

namespace sandbox {

std::unique_ptr<VELT::APIResponse> NewResponse() {
  return std::make_unique<VELT::APIResponse>(new VELT::APIResponse::Impl());
}

Reply ReplyOf(const VELT::APIResponse& response) { return response.impl()->reply; }

Reply TakeReply(VELT::APIResponse& response) {
  Reply reply = std::move(response.impl()->reply);
  response.impl()->reply = Reply{};
  response.impl()->reply.replies = reply.replies;
  response.impl()->reply.output_enabled = reply.output_enabled;
  return reply;
}

}  // namespace sandbox
