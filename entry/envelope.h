// The wire form of an answer: the JSON envelope and the CGI response around it.
#pragma once

#include "entry/entry_codes.h"

#include <json/value.h>

#include <string>

namespace entry {

// How a call ended, as the host's response object saw it.
struct Outcome {
  enum class Kind { kNone, kSuccess, kError };
  Kind kind = Kind::kNone;
  Json::Value payload;  // success
  int code = 0;         // error
  Json::Value detail;   // error
};

// {"success": true, "data": payload} or {"success": false, "error": {"code", "detail"}}.
Json::Value Envelope(const Outcome& outcome);

// The entry's refusal as an outcome: its code with {"message": text} as detail.
Outcome Refusal(const EntryError& error);

// The compact JSON text of `value`, in ASCII.
std::string CompactJson(const Json::Value& value);

// CompactJson(Envelope(outcome)), written without copying the payload.
std::string EnvelopeJson(const Outcome& outcome);

// The complete CGI response for `outcome` (Status, headers, blank line, body);
// a call that ended with neither success nor error is an internal error.
std::string CgiResponse(const Outcome& outcome);

}  // namespace entry
