#include "entry/dispatch.h"

#include "sandbox/appliance/administrator.h"
#include "sandbox/appliance/config_store.h"
#include "sandbox/webapi/host.h"

#include <syslog.h>

#include <exception>
#include <utility>
#include <variant>

namespace entry {
namespace {

Outcome OutcomeOf(sandbox::Reply&& reply) {
  Outcome outcome;
  switch (reply.kind) {
    case sandbox::Reply::kSuccess:
      outcome.kind = Outcome::Kind::kSuccess;
      outcome.payload = std::move(reply.payload);
      break;
    case sandbox::Reply::kError:
      outcome.kind = Outcome::Kind::kError;
      outcome.code = reply.code;
      outcome.detail = std::move(reply.detail);
      break;
    case sandbox::Reply::kNone:
      break;
  }
  return outcome;
}

}  // namespace

std::optional<EntryError> Authorize(const std::string& user) {
  if (user.empty()) return EntryError{kNotLoggedIn, "log in first"};
  if (!sandbox::IsAdministrator(user)) {
    return EntryError{kNotPermitted, "only administrators may use this API"};
  }
  return std::nullopt;
}

Dispatched Dispatch(const ModuleTables& module, const std::string& api, int version,
                    const std::string& method, const Json::Value& params, const std::string& user) {
  auto found = module.Find(api, version, method);
  if (auto* refused = std::get_if<EntryError>(&found)) return {Refusal(*refused), true};
  const Method& m = std::get<Method>(found);

  std::unique_ptr<VELT::APIRequest> request = sandbox::NewRequest(params, user);
  std::unique_ptr<VELT::APIResponse> response = sandbox::NewResponse();
  try {
    if (m.check(request.get(), response.get())) m.handler(request.get(), response.get());
  } catch (const std::exception& e) {
    syslog(LOG_ERR, "%s %d %s threw: %s", api.c_str(), version, method.c_str(), e.what());
    // A download may already have closed standard output; then nothing more
    // may be written, whatever went wrong.
    return {Refusal({kInternalError, "the request failed"}),
            sandbox::ReplyOf(*response).output_enabled};
  }

  // Moved, not copied: a listing's payload is tens of thousands of values.
  sandbox::Reply reply = sandbox::TakeReply(*response);
  if (reply.replies > 1) {
    syslog(LOG_ERR, "%s %d %s answered %d times; the first answer counts", api.c_str(), version,
           method.c_str(), reply.replies);
  }
  const bool outputEnabled = reply.output_enabled;
  return {OutcomeOf(std::move(reply)), outputEnabled};
}

}  // namespace entry
