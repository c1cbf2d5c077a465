// One check procedure for every method, driven by each method's parameter rules.
#include "module/param_check.h"

#include "platform/webapi/api.h"

#include <json/value.h>

#include <array>
#include <cstddef>
#include <string>
#include <variant>

namespace {

using VELT::APIParameter;
using VELT::APIRequest;
using VELT::APIResponse;

constexpr int kParamErrorCode = 120;

enum class Kind { kString, kBool, kUnitArray };
enum class Default { kNone, kFalse, kEmptyString };

constexpr APIRequest::PARAM_NECESSITY kReq = APIRequest::PARAM_REQUIRED;
constexpr APIRequest::PARAM_NECESSITY kOpt = APIRequest::PARAM_OPTIONAL;

struct ParamRule {
  const char* name;
  Kind kind;
  APIRequest::PARAM_NECESSITY necessity;
  Default def;
};

// Which tests run after validity: the element type of every unit array, and the
// rule between "cfx_id" and "cfx_path".
struct Tests {
  bool elements;
  bool cfxCondition;
};

// clang-format off
constexpr ParamRule kTaskId[]        = {{"task_id",  Kind::kString, kReq, Default::kNone}};
constexpr ParamRule kCfxFile[]       = {{"cfx_file", Kind::kString, kReq, Default::kNone}};
constexpr ParamRule kCfxIdRequired[] = {{"cfx_id",   Kind::kString, kReq, Default::kNone}};

constexpr ParamRule kRestoreListV1[] = {
    {"cfx_id",                  Kind::kString,    kOpt, Default::kEmptyString},
    {"cfx_path",                Kind::kString,    kOpt, Default::kNone},
};
constexpr ParamRule kRestoreListV2[] = {
    {"cfx_id",                  Kind::kString,    kReq, Default::kNone},
    {"is_show_shared_folder",   Kind::kBool,      kOpt, Default::kFalse},
};
constexpr ParamRule kListConflict[] = {
    {"category_or_service_ids", Kind::kUnitArray, kReq, Default::kNone},
    {"types",                   Kind::kUnitArray, kReq, Default::kNone},
    {"overwrite",               Kind::kBool,      kOpt, Default::kFalse},
    {"cfx_id",                  Kind::kString,    kOpt, Default::kEmptyString},
    {"cfx_path",                Kind::kString,    kOpt, Default::kNone},
};
constexpr ParamRule kRestoreCheck[] = {
    {"category_or_service_ids", Kind::kUnitArray, kReq, Default::kNone},
    {"overwrite",               Kind::kBool,      kOpt, Default::kFalse},
    {"cfx_id",                  Kind::kString,    kOpt, Default::kEmptyString},
    {"cfx_path",                Kind::kString,    kOpt, Default::kNone},
};

constexpr Tests kValidityOnly         = {false, false};
constexpr Tests kCondition            = {false, true};
constexpr Tests kElementsAndCondition = {true,  true};
// clang-format on

using Param =
    std::variant<APIParameter<std::string>, APIParameter<bool>, APIParameter<Json::Value>>;

bool Fail(APIResponse* response, const char* name, const char* reason) {
  Json::Value detail;
  detail["name"] = name;
  detail["reason"] = reason;
  response->SetError(kParamErrorCode, detail);
  return false;
}

void Fetch(const APIRequest& request, const ParamRule& rule, Param& param) {
  switch (rule.kind) {
    case Kind::kString: {
      auto& p = param.emplace<APIParameter<std::string>>();
      p = request.GetAndCheckString(rule.name, rule.necessity, nullptr);
      if (rule.def == Default::kEmptyString) p.SetDefault(std::string());
      break;
    }
    case Kind::kBool: {
      auto& p = param.emplace<APIParameter<bool>>();
      p = request.GetAndCheckBool(rule.name, rule.necessity, nullptr);
      if (rule.def == Default::kFalse) p.SetDefault(false);
      break;
    }
    case Kind::kUnitArray: {
      auto& p = param.emplace<APIParameter<Json::Value>>();
      p = request.GetAndCheckUnitArray(rule.name, rule.necessity, nullptr);
      break;
    }
  }
}

// The string parameter named `name` among `rules`, or null.
template <std::size_t N>
const APIParameter<std::string>* FindString(const ParamRule (&rules)[N],
                                            const std::array<Param, N>& params, const char* name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (std::string(rules[i].name) == name)
      return std::get_if<APIParameter<std::string>>(&params[i]);
  }
  return nullptr;
}

template <std::size_t N>
bool RunCheck(const ParamRule (&rules)[N], Tests tests, APIRequest* request,
              APIResponse* response) {
  // Every parameter is fetched and given its default before any test, so that a
  // request with several faults always reports the first in rule order.
  std::array<Param, N> params;
  for (std::size_t i = 0; i < N; ++i) Fetch(*request, rules[i], params[i]);

  for (std::size_t i = 0; i < N; ++i) {
    const bool invalid = std::visit([](const auto& p) { return p.IsInvalid(); }, params[i]);
    if (!invalid) continue;
    const bool set = std::visit([](const auto& p) { return p.IsSet(); }, params[i]);
    return Fail(response, rules[i].name, set ? "type" : "required");
  }

  if (tests.elements) {
    for (std::size_t i = 0; i < N; ++i) {
      const auto* array = std::get_if<APIParameter<Json::Value>>(&params[i]);
      if (array == nullptr || !array->IsSet()) continue;
      for (const Json::Value& element : array->Get()) {
        if (!element.isString()) return Fail(response, rules[i].name, "type");
      }
    }
  }

  if (tests.cfxCondition) {
    const APIParameter<std::string>* id = FindString(rules, params, "cfx_id");
    const APIParameter<std::string>* path = FindString(rules, params, "cfx_path");
    // A session id and a path both given are let through: the handlers then use the id.
    if (id != nullptr && path != nullptr && id->IsSet() && VELT::APIValidator::IsEqual(*path, "") &&
        VELT::APIValidator::IsEqual(*id, "")) {
      return Fail(response, "cfx_id", "condition");
    }
  }
  return true;
}

}  // namespace

// clang-format off
bool ConfigBackupListParamCheck_v1(APIRequest*, APIResponse*) { return true; }
bool ConfigBackupStartParamCheck_v1(APIRequest*, APIResponse*) { return true; }
bool ConfigBackupStatusParamCheck_v1(APIRequest* q, APIResponse* r)        { return RunCheck(kTaskId,         kValidityOnly,         q, r); }
bool ConfigBackupDownloadParamCheck_v1(APIRequest* q, APIResponse* r)      { return RunCheck(kTaskId,         kValidityOnly,         q, r); }
bool ConfigRestoreUploadParamCheck_v1(APIRequest* q, APIResponse* r)       { return RunCheck(kCfxFile,        kValidityOnly,         q, r); }
bool ConfigRestoreListParamCheck_v1(APIRequest* q, APIResponse* r)         { return RunCheck(kRestoreListV1,  kCondition,            q, r); }
bool ConfigRestoreListParamCheck_v2(APIRequest* q, APIResponse* r)         { return RunCheck(kRestoreListV2,  kValidityOnly,         q, r); }
bool ConfigRestoreDeleteParamCheck_v1(APIRequest* q, APIResponse* r)       { return RunCheck(kCfxIdRequired,  kValidityOnly,         q, r); }
bool ConfigRestoreListConflictParamCheck_v1(APIRequest* q, APIResponse* r) { return RunCheck(kListConflict,   kElementsAndCondition, q, r); }
bool ConfigRestoreCheckParamCheck_v1(APIRequest* q, APIResponse* r)        { return RunCheck(kRestoreCheck,   kElementsAndCondition, q, r); }
bool ConfigRestoreStartParamCheck_v1(APIRequest* q, APIResponse* r)        { return RunCheck(kCfxIdRequired,  kValidityOnly,         q, r); }
bool ConfigRestoreStatusParamCheck_v1(APIRequest* q, APIResponse* r)       { return RunCheck(kTaskId,         kValidityOnly,         q, r); }
// clang-format on
