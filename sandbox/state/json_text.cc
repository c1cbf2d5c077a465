// JSON text in and out of the state database.
#include "sandbox/state/json_text.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>

namespace sandbox {

namespace {

std::string Compact(const Json::Value& value, bool utf8) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  if (utf8) builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

}  // namespace

std::string JsonText(const Json::Value& value) { return Compact(value, true); }

std::string EscapedJsonText(const Json::Value& value) { return Compact(value, false); }

bool TryParseJson(const std::string& text, Json::Value& value, std::string* errors) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  std::string why;
  if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &why)) {
    if (errors != nullptr) *errors = why;
    return false;
  }
  value = parsed;
  return true;
}

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  TryParseJson(text, value);
  return value;
}

}  // namespace sandbox
