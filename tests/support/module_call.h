// Drives the module as the host does: finds a method's row in the registration
// tables, builds a request in the sandbox's web-API host and reads the reply.
#pragma once

#include "module/api_table.h"

#include <json/value.h>

#include <string>

namespace testsupport {

// `text` parsed as JSON; throws std::runtime_error when it is not.
Json::Value ParseJson(const std::string& text);

// What a handler or check function left on the response.
struct Reply {
  int replies = 0;  // SetSuccess and SetError calls
  bool success = false;
  int code = 0;
  Json::Value detail;
  Json::Value payload;
  bool outputEnabled = true;
};

struct CallOptions {
  std::string user = "admin";
  int downloadFd = -1;  // where a download writes headers and body; -1: host default
};

// The handler or check function of (api, version, method), or null.
APIHandler FindHandler(const char* api, int version, const char* method);
APIChecker FindChecker(const char* api, int version, const char* method);

struct CheckOutcome {
  bool found = false;  // the check table has the row
  bool passed = false;
  Reply reply;
};

// Runs the check function of (api, version, method) on a request carrying `params`.
CheckOutcome CheckWith(const char* api, int version, const char* method, const Json::Value& params,
                       const CallOptions& options = CallOptions());

// Runs `handler` on a request carrying `params`, as the host does once the check passed.
Reply Handle(APIHandler handler, const Json::Value& params = Json::Value(Json::objectValue),
             const CallOptions& options = CallOptions());

}  // namespace testsupport
