// The entry's own refusals: codes outside the module's, each with its HTTP status.
#pragma once

#include <string>

namespace entry {

enum EntryCode {
  kUnknownApi = 101,
  kUnknownMethod = 102,
  kHttpMethodNotAllowed = 103,
  kUnknownVersion = 104,
  kNotPermitted = 105,
  kNotLoggedIn = 106,
  kMalformedRequest = 107,
  kRequestTooLarge = 108,
  kInternalError = 109,
  kCrossSite = 110,
};

// One refusal of the entry: its code and a sentence for the person reading it.
struct EntryError {
  int code;
  std::string message;
};

// The HTTP status that goes with `code`: an entry code's own, else 200 (a
// module's error is a normal reply).
int HttpStatusOf(int code);

// "404 Not Found" style text of an HTTP status the entry sends.
const char* HttpStatusLine(int status);

}  // namespace entry
