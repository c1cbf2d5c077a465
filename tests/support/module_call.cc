#include "tests/support/module_call.h"

#include "sandbox/webapi/host.h"

#include <json/reader.h>

#include <memory>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

// Restores the download descriptor when a call ends.
class DownloadFdScope {
 public:
  explicit DownloadFdScope(int fd) : saved_(sandbox::DownloadFd()) {
    if (fd >= 0) sandbox::SetDownloadFd(fd);
  }
  ~DownloadFdScope() { sandbox::SetDownloadFd(saved_); }
  DownloadFdScope(const DownloadFdScope&) = delete;
  DownloadFdScope& operator=(const DownloadFdScope&) = delete;

 private:
  int saved_;
};

Reply ToReply(const VELT::APIResponse& response) {
  const sandbox::Reply seen = sandbox::ReplyOf(response);
  Reply reply;
  reply.replies = seen.replies;
  reply.success = seen.kind == sandbox::Reply::kSuccess;
  reply.code = seen.code;
  reply.detail = seen.detail;
  reply.payload = seen.payload;
  reply.outputEnabled = seen.output_enabled;
  return reply;
}

template <typename Entry>
const Entry* FindRow(const Entry* table, const char* api, int version, const char* method) {
  for (const Entry* row = table; row->api != nullptr; ++row) {
    if (std::string(row->api) == api && row->version == version &&
        std::string(row->method) == method) {
      return row;
    }
  }
  return nullptr;
}

}  // namespace

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &value, &errors)) {
    throw std::runtime_error("bad JSON in a test: " + errors + text);
  }
  return value;
}

APIHandler FindHandler(const char* api, int version, const char* method) {
  const APITableEntry* row = FindRow(GetAPITable(), api, version, method);
  return row != nullptr ? row->handler : nullptr;
}

APIChecker FindChecker(const char* api, int version, const char* method) {
  const APICheckTableEntry* row = FindRow(GetAPICheckTable(), api, version, method);
  return row != nullptr ? row->check : nullptr;
}

CheckOutcome CheckWith(const char* api, int version, const char* method, const Json::Value& params,
                       const CallOptions& options) {
  CheckOutcome outcome;
  const APIChecker check = FindChecker(api, version, method);
  if (check == nullptr) return outcome;
  outcome.found = true;
  std::unique_ptr<VELT::APIRequest> request = sandbox::NewRequest(params, options.user);
  std::unique_ptr<VELT::APIResponse> response = sandbox::NewResponse();
  outcome.passed = check(request.get(), response.get());
  outcome.reply = ToReply(*response);
  return outcome;
}

Reply Handle(APIHandler handler, const Json::Value& params, const CallOptions& options) {
  std::unique_ptr<VELT::APIRequest> request = sandbox::NewRequest(params, options.user);
  std::unique_ptr<VELT::APIResponse> response = sandbox::NewResponse();
  const DownloadFdScope fd(options.downloadFd);
  handler(request.get(), response.get());
  return ToReply(*response);
}

}  // namespace testsupport
