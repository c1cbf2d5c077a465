#include "entry/envelope.h"

#include <json/writer.h>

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

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  // Non-ASCII as \u escapes, invalid UTF-8 as U+FFFD: whatever bytes a handler
  // puts in a string, the answer is valid JSON.
  builder["emitUTF8"] = false;
  return Json::writeString(builder, value);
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
