// The web-API host's request, parameter, validator, response and download
// objects (libwebapi-QOR5.so), as far as handlers and check functions use them.
#pragma once

#include <json/value.h>

#include <string>

namespace VELT {

class APIValidator;

// One parameter fetched with a GetAndCheck operation of APIRequest. Instantiated
// by the host for std::string, bool and Json::Value (a JSON array).
template <typename T>
class APIParameter {
 public:
  // An absent, valid parameter holding a value-initialised T.
  APIParameter();
  // Host side: a parameter with its value and the outcome of its checks.
  APIParameter(const T& value, bool set, bool invalid);

  // True when the request carried the parameter.
  bool IsSet() const;
  // True when the parameter is absent though required, or of the wrong type.
  bool IsInvalid() const;
  // The value of the parameter when the request did not carry it.
  void SetDefault(const T& value);
  // The value: the request's, else the default, else a value-initialised T.
  const T& Get() const;

 private:
  T value_;
  bool set_;
  bool invalid_;
};

class APIRequest {
 public:
  enum PARAM_NECESSITY { PARAM_REQUIRED = 0, PARAM_OPTIONAL = 1 };

  struct Impl;
  // Host side: takes ownership of its state.
  explicit APIRequest(Impl* impl);
  ~APIRequest();
  APIRequest(const APIRequest&) = delete;
  APIRequest& operator=(const APIRequest&) = delete;

  // The parameter's JSON value, or `def` when the request does not carry it.
  Json::Value GetParam(const std::string& name, const Json::Value& def) const;
  // True when the request carries the parameter.
  bool HasParam(const std::string& name) const;
  // Only a JSON string is a valid string parameter; nothing is coerced.
  APIParameter<std::string> GetAndCheckString(const std::string& name, PARAM_NECESSITY necessity,
                                              APIValidator* validator) const;
  // Only a JSON bool is a valid bool parameter.
  APIParameter<bool> GetAndCheckBool(const std::string& name, PARAM_NECESSITY necessity,
                                     APIValidator* validator) const;
  // Only a JSON array is a valid unit array; its elements are not checked.
  APIParameter<Json::Value> GetAndCheckUnitArray(const std::string& name, PARAM_NECESSITY necessity,
                                                 APIValidator* validator) const;
  // The name of the user the host authenticated for this request.
  std::string GetLoginUserName() const;

  Impl* impl() const { return impl_; }

 private:
  Impl* impl_;
};

class APIValidator {
 public:
  // True when the string parameter's value (its default when absent, else the
  // empty string) equals `text`.
  static bool IsEqual(const APIParameter<std::string>& parameter, const std::string& text);
};

class APIResponse {
 public:
  struct Impl;
  // Host side: takes ownership of its state.
  explicit APIResponse(Impl* impl);
  ~APIResponse();
  APIResponse(const APIResponse&) = delete;
  APIResponse& operator=(const APIResponse&) = delete;

  // Ends the request with success and `payload` (an object, or null).
  void SetSuccess(const Json::Value& payload = Json::Value());
  // Ends the request with error `code` and `detail` (null unless a method gives one).
  void SetError(int code, const Json::Value& detail = Json::Value());
  // With false, the host adds no output of its own (a download writes the body).
  void SetEnableOutput(bool enable);

  Impl* impl() const { return impl_; }

 private:
  Impl* impl_;
};

// Sends a file as the response body, with headers of the handler's choosing.
class APIDownload {
 public:
  APIDownload();
  ~APIDownload();
  APIDownload(const APIDownload&) = delete;
  APIDownload& operator=(const APIDownload&) = delete;

  // Adds a response header; false for a name or value that would break the header block.
  bool SetHeader(const std::string& name, const std::string& value);
  // The file is sent by this process, not handed to the web server by path.
  void SetXSendFileDisabled();
  // Writes the headers and the whole file to the response; false when it could not.
  bool Output(const std::string& path);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace VELT
