#include "entry/entry_codes.h"

namespace entry {
namespace {

struct CodeRow {
  int code;
  int http_status;
};

// clang-format off
const CodeRow kCodes[] = {
    {kUnknownApi,           400},
    {kUnknownMethod,        400},
    {kHttpMethodNotAllowed, 405},
    {kUnknownVersion,       400},
    {kNotPermitted,         403},
    {kNotLoggedIn,          401},
    {kMalformedRequest,     400},
    {kRequestTooLarge,      413},
    {kInternalError,        500},
    {kCrossSite,            403},
};
// clang-format on

struct StatusRow {
  int status;
  const char* line;
};

const StatusRow kStatusLines[] = {
    {200, "200 OK"},
    {400, "400 Bad Request"},
    {401, "401 Unauthorized"},
    {403, "403 Forbidden"},
    {405, "405 Method Not Allowed"},
    {413, "413 Payload Too Large"},
    {500, "500 Internal Server Error"},
};

}  // namespace

int HttpStatusOf(int code) {
  for (const CodeRow& row : kCodes) {
    if (row.code == code) return row.http_status;
  }
  return 200;
}

const char* HttpStatusLine(int status) {
  for (const StatusRow& row : kStatusLines) {
    if (row.status == status) return row.line;
  }
  return "500 Internal Server Error";
}

}  // namespace entry
