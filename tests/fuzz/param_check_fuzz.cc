// Every check function of the check table on arbitrary JSON parameters: it
// must either let the request through without touching the response, or set
// exactly one error 120 whose detail names a parameter and a fitting reason.
#include "module/api_table.h"
#include "sandbox/webapi/host.h"
#include "tests/fuzz/fuzz_support.h"

#include <json/value.h>

#include <memory>
#include <set>
#include <string>

namespace {

const std::set<std::string> kParameters = {
    "task_id", "cfx_file", "cfx_id", "cfx_path", "is_show_shared_folder", "category_or_service_ids",
    "types",   "overwrite"};

// Input that is not an object still reaches every parameter, as each of them.
Json::Value AsParameters(const Json::Value& input) {
  if (input.isObject()) return input;
  Json::Value params(Json::objectValue);
  for (const std::string& name : kParameters) params[name] = input;
  return params;
}

void CheckOne(const APICheckTableEntry& row, const Json::Value& params) {
  using fuzzsupport::Require;
  std::unique_ptr<VELT::APIRequest> request = sandbox::NewRequest(params, "admin");
  std::unique_ptr<VELT::APIResponse> response = sandbox::NewResponse();
  const bool passed = row.check(request.get(), response.get());
  const sandbox::Reply reply = sandbox::ReplyOf(*response);
  if (passed) {
    Require(reply.replies == 0, "a check that passes sets no reply");
    return;
  }
  Require(reply.replies == 1, "a refusing check sets exactly one reply");
  Require(reply.kind != sandbox::Reply::kSuccess, "a refusing check sets an error");
  Require(reply.code == 120, "a refusing check answers 120");
  const Json::Value& detail = reply.detail;
  Require(detail.isObject() && detail.size() == 2, "the detail has exactly two members");
  Require(detail["name"].isString() && detail["reason"].isString(), "name and reason are strings");
  const std::string name = detail["name"].asString();
  const std::string reason = detail["reason"].asString();
  Require(kParameters.count(name) == 1, "the detail names a parameter of the module");
  if (reason == "required") {
    Require(!params.isMember(name), "a parameter reported missing is absent");
  } else if (reason == "type") {
    Require(params.isMember(name), "a parameter reported of the wrong type is present");
    const bool string_kind =
        name == "task_id" || name == "cfx_file" || name == "cfx_id" || name == "cfx_path";
    Require(!string_kind || !params[name].isString(),
            "a string parameter sent as a string is never of the wrong type");
  } else {
    Require(reason == "condition", "the reason is required, type or condition");
    Require(name == "cfx_id", "only cfx_id breaks the condition");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::StateFolder();
  Json::Value input;
  if (!fuzzsupport::ParseJson(data, size, &input)) return 0;
  const Json::Value params = AsParameters(input);
  for (const APICheckTableEntry* row = GetAPICheckTable(); row->api != nullptr; ++row) {
    CheckOne(*row, params);
  }
  return 0;
}
