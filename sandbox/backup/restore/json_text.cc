#include "sandbox/backup/restore/json_text.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>

namespace sandbox {

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

bool ParseJsonText(const std::string& text, Json::Value& value) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) return false;
  value = std::move(parsed);
  return true;
}

}  // namespace sandbox
