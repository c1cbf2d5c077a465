// JSON text in and out of the state database.
#include "sandbox/state/json_text.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>

namespace sandbox {

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

bool TryParseJson(const std::string& text, Json::Value& value) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) return false;
  value = parsed;
  return true;
}

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  TryParseJson(text, value);
  return value;
}

}  // namespace sandbox
