// Request parameters and their type rules: a parameter of the wrong JSON type is
// invalid, never converted.
#include "platform/webapi/api.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/webapi/host.h"
#include "sandbox/webapi/impl.h"

namespace VELT {

template <typename T>
APIParameter<T>::APIParameter() : value_(), set_(false), invalid_(false) {}

template <typename T>
APIParameter<T>::APIParameter(const T& value, bool set, bool invalid)
    : value_(value), set_(set), invalid_(invalid) {}

template <typename T>
bool APIParameter<T>::IsSet() const {
  return set_;
}

template <typename T>
bool APIParameter<T>::IsInvalid() const {
  return invalid_;
}

template <typename T>
void APIParameter<T>::SetDefault(const T& value) {
  if (!set_) value_ = value;
}

template <typename T>
const T& APIParameter<T>::Get() const {
  return value_;
}

template class APIParameter<std::string>;
template class APIParameter<bool>;
template class APIParameter<Json::Value>;

namespace {

Json::Value Args(const std::string& name) {
  Json::Value args;
  args["name"] = name;
  return args;
}

Json::Value CheckArgs(const std::string& name, APIRequest::PARAM_NECESSITY necessity) {
  Json::Value args = Args(name);
  args["necessity"] = necessity == APIRequest::PARAM_REQUIRED ? "required" : "optional";
  return args;
}

// A planned answer {"result": {"value": V, "set": B, "invalid": B}}.
template <typename T>
APIParameter<T> Planned(const sandbox::Answer& answer, T (*convert)(const Json::Value&)) {
  const Json::Value& result = answer["result"];
  return APIParameter<T>(convert(result["value"]), result.get("set", false).asBool(),
                         result.get("invalid", false).asBool());
}

std::string AsString(const Json::Value& v) { return v.isString() ? v.asString() : std::string(); }
bool AsBool(const Json::Value& v) { return v.isBool() && v.asBool(); }
Json::Value AsJson(const Json::Value& v) { return v; }

// The parameter as the type rule `accepts` sees it.
template <typename T>
APIParameter<T> Check(const Json::Value& params, const std::string& name,
                      APIRequest::PARAM_NECESSITY necessity, bool (Json::Value::*accepts)() const,
                      T (*convert)(const Json::Value&)) {
  if (!params.isMember(name)) {
    return APIParameter<T>(T(), false, necessity == APIRequest::PARAM_REQUIRED);
  }
  const Json::Value& value = params[name];
  if (!(value.*accepts)()) return APIParameter<T>(T(), true, true);
  return APIParameter<T>(convert(value), true, false);
}

}  // namespace

APIRequest::APIRequest(Impl* impl) : impl_(impl) {}

APIRequest::~APIRequest() { delete impl_; }

Json::Value APIRequest::GetParam(const std::string& name, const Json::Value& def) const {
  Json::Value args = Args(name);
  args["default"] = def;
  if (auto answer = sandbox::Enter("APIRequest::GetParam", args)) return answer->get("result", def);
  return impl_->params.isMember(name) ? impl_->params[name] : def;
}

bool APIRequest::HasParam(const std::string& name) const {
  if (auto answer = sandbox::Enter("APIRequest::HasParam", Args(name))) {
    return answer->get("result", false).asBool();
  }
  return impl_->params.isMember(name);
}

APIParameter<std::string> APIRequest::GetAndCheckString(const std::string& name,
                                                        PARAM_NECESSITY necessity,
                                                        APIValidator*) const {
  if (auto answer = sandbox::Enter("APIRequest::GetAndCheckString", CheckArgs(name, necessity))) {
    return Planned<std::string>(*answer, AsString);
  }
  return Check<std::string>(impl_->params, name, necessity, &Json::Value::isString, AsString);
}

APIParameter<bool> APIRequest::GetAndCheckBool(const std::string& name, PARAM_NECESSITY necessity,
                                               APIValidator*) const {
  if (auto answer = sandbox::Enter("APIRequest::GetAndCheckBool", CheckArgs(name, necessity))) {
    return Planned<bool>(*answer, AsBool);
  }
  return Check<bool>(impl_->params, name, necessity, &Json::Value::isBool, AsBool);
}

APIParameter<Json::Value> APIRequest::GetAndCheckUnitArray(const std::string& name,
                                                           PARAM_NECESSITY necessity,
                                                           APIValidator*) const {
  if (auto answer =
          sandbox::Enter("APIRequest::GetAndCheckUnitArray", CheckArgs(name, necessity))) {
    return Planned<Json::Value>(*answer, AsJson);
  }
  return Check<Json::Value>(impl_->params, name, necessity, &Json::Value::isArray, AsJson);
}

std::string APIRequest::GetLoginUserName() const {
  if (auto answer = sandbox::Enter("APIRequest::GetLoginUserName")) {
    return answer->get("result", "").asString();
  }
  return impl_->login_user;
}

// An absent parameter without a default compares as the empty string.
bool APIValidator::IsEqual(const APIParameter<std::string>& parameter, const std::string& text) {
  Json::Value args;
  args["value"] = parameter.Get();
  args["text"] = text;
  if (auto answer = sandbox::Enter("APIValidator::IsEqual", args)) {
    return answer->get("result", false).asBool();
  }
  return parameter.Get() == text;
}

}  // namespace VELT

namespace sandbox {

std::unique_ptr<VELT::APIRequest> NewRequest(const Json::Value& params,
                                             const std::string& loginUser) {
  auto* impl = new VELT::APIRequest::Impl();
  impl->params = params.isObject() ? params : Json::Value(Json::objectValue);
  impl->login_user = loginUser;
  return std::make_unique<VELT::APIRequest>(impl);
}

}  // namespace sandbox
