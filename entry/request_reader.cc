#include "entry/request_reader.h"

#include "entry/form_parser.h"
#include "entry/multipart_parser.h"
#include "entry/typed_value.h"

#include <errno.h>
#include <json/reader.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace entry {
namespace {

constexpr size_t kChunk = 64 * 1024;
// Room for a multipart body's delimiters and part headers beyond its contents.
constexpr uint64_t kMultipartSlack = 64 * 1024;

std::string Env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

std::string MediaType(const std::string& content_type) {
  std::string type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(0, 1);
  for (char& c : type) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return type;
}

bool ParseLength(const std::string& text, uint64_t& out) {
  out = 0;
  if (text.empty()) return true;
  if (text.size() > 18) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// Reads exactly `length` bytes in chunks, handing each to `sink`; false when the
// body ended early or could not be read.
template <typename Sink>
bool ReadBody(int fd, uint64_t length, Sink sink) {
  char buf[kChunk];
  while (length > 0) {
    size_t want = length < kChunk ? static_cast<size_t>(length) : kChunk;
    ssize_t n = read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    length -= static_cast<uint64_t>(n);
    if (!sink(std::string_view(buf, static_cast<size_t>(n)))) return true;
  }
  return true;
}

std::string BaseName(const std::string& client_name) {
  size_t slash = client_name.find_last_of("/\\");
  return slash == std::string::npos ? client_name : client_name.substr(slash + 1);
}

// Collects the text fields of a multipart body and stores its "cfx_file".
class FormCollector : public MultipartHandler {
 public:
  FormCollector(const ReadLimits& limits, const std::string& upload_dir, FormFields& fields,
                Call& call)
      : limits_(limits), upload_dir_(upload_dir), fields_(fields), call_(call) {}

  bool OnPartBegin(const PartHead& head) override {
    if (head.is_file && head.name == kUploadField) {
      if (call_.upload) return Refuse(kMalformedRequest, "more than one file in cfx_file");
      std::string error;
      call_.upload = StoredUpload::Create(upload_dir_, &error);
      if (!call_.upload) return Refuse(kInternalError, error);
      file_name_ = BaseName(head.filename);
      part_ = Part::kUpload;
    } else if (head.is_file) {
      part_ = Part::kDiscard;  // only cfx_file is a file anyone reads
    } else {
      if (!Count(head.name.size())) return false;
      fields_.emplace_back(head.name, std::string());
      part_ = Part::kField;
    }
    return true;
  }

  bool OnPartData(std::string_view data) override {
    switch (part_) {
      case Part::kField:
        if (!Count(data.size())) return false;
        fields_.back().second.append(data.data(), data.size());
        return true;
      case Part::kUpload:
        if (data.size() > limits_.upload_bytes - call_.upload->Size()) {
          call_.upload.reset();  // removes the partial file
          return Refuse(kRequestTooLarge, "the uploaded file is over the limit of " +
                                              std::to_string(limits_.upload_bytes) + " bytes");
        }
        if (!call_.upload->Write(data)) {
          call_.upload.reset();
          return Refuse(kInternalError, "cannot store the uploaded file");
        }
        return true;
      case Part::kDiscard:
        return true;
    }
    return true;
  }

  bool OnPartEnd() override {
    if (part_ == Part::kUpload && !call_.upload->Close()) {
      call_.upload.reset();
      return Refuse(kInternalError, "cannot store the uploaded file");
    }
    part_ = Part::kDiscard;
    return true;
  }

  const std::string& FileName() const { return file_name_; }
  const std::optional<EntryError>& Error() const { return error_; }

 private:
  enum class Part { kField, kUpload, kDiscard };

  bool Refuse(int code, std::string message) {
    error_ = EntryError{code, std::move(message)};
    return false;
  }

  bool Count(size_t n) {
    if (n > limits_.field_bytes - field_bytes_) {
      return Refuse(kRequestTooLarge, "the form fields are over the limit of " +
                                          std::to_string(limits_.field_bytes) + " bytes");
    }
    field_bytes_ += n;
    return true;
  }

  const ReadLimits& limits_;
  const std::string& upload_dir_;
  FormFields& fields_;
  Call& call_;
  Part part_ = Part::kDiscard;
  size_t field_bytes_ = 0;
  std::string file_name_;
  std::optional<EntryError> error_;
};

EntryError Malformed(std::string message) {
  return EntryError{kMalformedRequest, std::move(message)};
}

// `text` as a message shows it: a sender's long text would drown the message.
std::string Shown(const std::string& text) {
  constexpr size_t kShown = 40;
  return text.size() <= kShown ? text : text.substr(0, kShown) + "...";
}

// Sets a parameter from a text field; api, version and method are the call's own.
std::optional<EntryError> TakeField(const std::string& name, const std::string& value, Call& call,
                                    Json::Value& names) {
  if (name == "api" || name == "version" || name == "method") {
    names[name] = value;
  } else if (name != kUploadPathParam) {  // only the entry says where an upload lies
    Json::Value typed = TypedValue(value);
    if (typed.isString()) {
      if (auto number = NumberOutOfRange(value)) {
        return Malformed("the number " + Shown(*number) + " in " + Shown(name) +
                         " is out of range");
      }
    }
    call.params[name] = std::move(typed);
  }
  return std::nullopt;
}

std::optional<EntryError> TakeJsonBody(const std::string& body, Call& call, Json::Value& names) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder.settings_["stackLimit"] = 64;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  try {
    if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors)) {
      if (auto number = NumberOutOfRange(body)) {
        return Malformed("the number " + Shown(*number) + " in the JSON body is out of range");
      }
      return Malformed("the body is not a JSON object");
    }
  } catch (const Json::Exception&) {
    return Malformed("the JSON body is nested too deeply");
  }
  if (!root.isObject()) return Malformed("the body is not a JSON object");
  for (const std::string& name : root.getMemberNames()) {
    if (name == "api" || name == "version" || name == "method") {
      names[name] = root[name];
    } else if (name != kUploadPathParam) {
      call.params[name] = root[name];
    }
  }
  return std::nullopt;
}

std::optional<EntryError> TakeNames(const Json::Value& names, Call& call) {
  const Json::Value& api = names["api"];
  const Json::Value& method = names["method"];
  const Json::Value& version = names["version"];
  if (!api.isString() || api.asString().empty()) return Malformed("api is missing");
  if (!method.isString() || method.asString().empty()) return Malformed("method is missing");
  call.api = api.asString();
  call.method = method.asString();
  if (version.isInt() && version.asInt() > 0) {
    call.version = version.asInt();
    return std::nullopt;
  }
  if (version.isString()) {
    const std::string v = version.asString();
    uint64_t n = 0;
    if (!v.empty() && v.size() <= 9 && ParseLength(v, n) && n > 0) {
      call.version = static_cast<int>(n);
      return std::nullopt;
    }
  }
  return Malformed(version.isNull() ? "version is missing" : "version is not a positive integer");
}

std::optional<EntryError> ReadBodyInto(const CgiRequest& cgi, int body_fd, const ReadLimits& limits,
                                       const std::string& upload_dir, FormFields& fields,
                                       Call& call, Json::Value& names) {
  uint64_t length = 0;
  if (!ParseLength(cgi.content_length, length)) return Malformed("bad Content-Length");
  if (length == 0) return std::nullopt;
  const std::string type = MediaType(cgi.content_type);
  const std::string too_large =
      "the request body is over the limit of " + std::to_string(limits.field_bytes) + " bytes";

  if (type == "multipart/form-data") {
    std::string boundary = MultipartBoundary(cgi.content_type);
    if (boundary.empty()) return Malformed("multipart body without a usable boundary");
    if (length > limits.upload_bytes + limits.field_bytes + kMultipartSlack) {
      return EntryError{kRequestTooLarge, "the upload is over the limit of " +
                                              std::to_string(limits.upload_bytes) + " bytes"};
    }
    FormCollector collector(limits, upload_dir, fields, call);
    MultipartParser parser(boundary, collector);
    MultipartParser::Status status = MultipartParser::Status::kOk;
    bool complete = ReadBody(body_fd, length, [&](std::string_view piece) {
      status = parser.Feed(piece);
      return status == MultipartParser::Status::kOk;
    });
    if (status == MultipartParser::Status::kOk) status = parser.Finish();
    if (status == MultipartParser::Status::kStopped) {
      call.upload.reset();
      return collector.Error();
    }
    if (!complete || status != MultipartParser::Status::kOk) {
      call.upload.reset();
      return Malformed(complete ? "malformed multipart body" : "the body ended early");
    }
    if (call.upload) {
      call.params[kUploadField] = collector.FileName();
      call.params[kUploadPathParam] = call.upload->Path();
    }
    return std::nullopt;
  }

  if (type != "application/x-www-form-urlencoded" && type != "application/json") {
    return Malformed("unsupported Content-Type: " + cgi.content_type);
  }
  if (length > limits.field_bytes) return EntryError{kRequestTooLarge, too_large};
  std::string body;
  body.reserve(static_cast<size_t>(length));
  if (!ReadBody(body_fd, length, [&](std::string_view piece) {
        body.append(piece.data(), piece.size());
        return true;
      })) {
    return Malformed("the body ended early");
  }
  if (type == "application/json") return TakeJsonBody(body, call, names);
  if (!ParseUrlEncoded(body, fields)) return Malformed("malformed form body");
  return std::nullopt;
}

}  // namespace

CgiRequest CgiRequestFromEnvironment() {
  return CgiRequest{Env("REQUEST_METHOD"), Env("QUERY_STRING"), Env("CONTENT_TYPE"),
                    Env("CONTENT_LENGTH"), Env("REMOTE_USER")};
}

ReadLimits LimitsFromEnvironment() {
  ReadLimits limits;
  uint64_t n = 0;
  std::string text = Env("VELT_UPLOAD_LIMIT");
  if (!text.empty() && ParseLength(text, n) && n > 0) limits.upload_bytes = n;
  return limits;
}

std::optional<EntryError> ReadCall(const CgiRequest& cgi, int body_fd, const ReadLimits& limits,
                                   const std::string& upload_dir, Call& call) {
  const bool has_body = cgi.request_method == "POST";
  if (!has_body && cgi.request_method != "GET" && cgi.request_method != "HEAD") {
    return EntryError{kHttpMethodNotAllowed, "use GET or POST"};
  }
  FormFields fields;
  if (!ParseUrlEncoded(cgi.query, fields)) return Malformed("malformed query string");
  size_t from_query = fields.size();
  Json::Value names(Json::objectValue);
  for (const auto& [name, value] : fields) {
    if (auto error = TakeField(name, value, call, names)) return error;
  }

  if (has_body) {
    if (auto error = ReadBodyInto(cgi, body_fd, limits, upload_dir, fields, call, names)) {
      return error;
    }
    // Body fields come after the query's, so a name sent in both takes the body's value.
    Json::Value upload_name = call.params.get(kUploadField, Json::Value());
    Json::Value upload_path = call.params.get(kUploadPathParam, Json::Value());
    for (size_t i = from_query; i < fields.size(); ++i) {
      if (auto error = TakeField(fields[i].first, fields[i].second, call, names)) {
        call.upload.reset();
        return error;
      }
    }
    if (call.upload) {
      call.params[kUploadField] = upload_name;
      call.params[kUploadPathParam] = upload_path;
    }
  }
  if (auto error = TakeNames(names, call)) {
    call.upload.reset();
    return error;
  }
  return std::nullopt;
}

}  // namespace entry
