// Turns one CGI request (its variables and body) into the call it asks for:
// api, version, method and the typed parameters, with an upload stored on disk.
#pragma once

#include "entry/entry_codes.h"
#include "entry/upload_store.h"

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace entry {

// What the web server tells about a request, from the CGI variables.
struct CgiRequest {
  std::string request_method;  // REQUEST_METHOD
  std::string query;           // QUERY_STRING
  std::string content_type;    // CONTENT_TYPE
  std::string content_length;  // CONTENT_LENGTH, as text
  std::string remote_user;     // REMOTE_USER
};

// The CGI variables of this process.
CgiRequest CgiRequestFromEnvironment();

struct ReadLimits {
  uint64_t upload_bytes = 64ull << 20;  // the uploaded file
  size_t field_bytes = 1u << 20;        // everything else in the body, together
};

// The upload limit: $VELT_UPLOAD_LIMIT in bytes when set to a positive number, else the default.
ReadLimits LimitsFromEnvironment();

struct Call {
  std::string api;
  int version = 0;
  std::string method;
  Json::Value params{Json::objectValue};  // without api, version and method
  std::unique_ptr<StoredUpload> upload;   // the stored "cfx_file", if one came
};

// Reads the call from `cgi` and from `body_fd` (at most CONTENT_LENGTH bytes),
// storing an uploaded "cfx_file" under `upload_dir`. On failure the refusal is
// returned and nothing stays on disk.
std::optional<EntryError> ReadCall(const CgiRequest& cgi, int body_fd, const ReadLimits& limits,
                                   const std::string& upload_dir, Call& call);

// Name of the parameter that carries the stored upload's path; only the entry sets it.
inline constexpr char kUploadPathParam[] = "cfx_file_tmp";
// Name of the form field that carries the uploaded file.
inline constexpr char kUploadField[] = "cfx_file";

}  // namespace entry
