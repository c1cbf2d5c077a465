#include "entry/envelope.h"

#include <json/writer.h>

#include <memory>
#include <sstream>
#include <utility>

namespace entry {

Json::Value Envelope(const Outcome& outcome) {
  Json::Value env(Json::objectValue);
  if (outcome.kind == Outcome::Kind::kSuccess) {
    env["success"] = true;
    env["data"] = outcome.payload;
  } else {
    env["success"] = false;
    env["error"]["code"] = outcome.code;
    env["error"]["detail"] = outcome.detail;
  }
  return env;
}

Outcome Refusal(const EntryError& error) {
  Outcome outcome;
  outcome.kind = Outcome::Kind::kError;
  outcome.code = error.code;
  outcome.detail["message"] = error.message;
  return outcome;
}

namespace {

// True when `text` needs no escape in a JSON string: printable ASCII without
// a quote or a backslash.
bool Plain(const char* begin, const char* end) {
  for (const char* p = begin; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

// Writes containers by iterating them (an array's element looked up by index
// costs a search of its map) and plain strings directly; everything else
// through jsoncpp's own writer, so that the text is the same as its.
class Compact {
 public:
  Compact() {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    // Non-ASCII as \u escapes, invalid UTF-8 as U+FFFD: whatever bytes a
    // handler puts in a string, the answer is valid JSON.
    builder["emitUTF8"] = false;
    writer_.reset(builder.newStreamWriter());
  }
  void Value(const Json::Value& v) {
    if (v.isArray() && !v.empty()) {
      out_ += '[';
      bool first = true;
      for (const Json::Value& element : v) {
        if (!first) out_ += ',';
        first = false;
        Value(element);
      }
      out_ += ']';
    } else if (v.isObject() && !v.empty()) {
      out_ += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out_ += ',';
        first = false;
        const char* end = nullptr;
        const char* key = it.memberName(&end);
        Text(Json::Value(key, end), key, end);
        out_ += ':';
        Value(*it);
      }
      out_ += '}';
    } else if (v.isString()) {
      const char* begin = nullptr;
      const char* end = nullptr;
      v.getString(&begin, &end);
      Text(v, begin, end);
    } else {
      Other(v);
    }
  }
  std::string& Out() { return out_; }

 private:
  void Text(const Json::Value& v, const char* begin, const char* end) {
    if (!begin || !Plain(begin, end)) return Other(v);
    out_ += '"';
    out_.append(begin, end);
    out_ += '"';
  }
  void Other(const Json::Value& v) {
    std::ostringstream os;
    writer_->write(v, &os);
    out_ += os.str();
  }
  std::unique_ptr<Json::StreamWriter> writer_;
  std::string out_;
};

}  // namespace

std::string CompactJson(const Json::Value& value) {
  Compact compact;
  compact.Value(value);
  return std::move(compact.Out());
}

std::string EnvelopeJson(const Outcome& outcome) {
  if (outcome.kind != Outcome::Kind::kSuccess) return CompactJson(Envelope(outcome));
  // The writer orders members by name: "data" comes before "success".
  return "{\"data\":" + CompactJson(outcome.payload) + ",\"success\":true}";
}

std::string CgiResponse(const Outcome& outcome) {
  if (outcome.kind == Outcome::Kind::kNone) {
    return CgiResponse(Refusal({kInternalError, "the handler ended without a reply"}));
  }
  const int status = outcome.kind == Outcome::Kind::kError ? HttpStatusOf(outcome.code) : 200;
  const std::string body = EnvelopeJson(outcome) + "\n";
  std::string out = std::string("Status: ") + HttpStatusLine(status) + "\r\n";
  out += "Content-Type: application/json; charset=utf-8\r\n";
  out += "Cache-Control: no-store\r\n";
  if (status == 401) out += "WWW-Authenticate: Basic realm=\"VELT sandbox appliance\"\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return out + body;
}

}  // namespace entry
