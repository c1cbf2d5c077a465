// JSON values as the compact text the state database stores.
#pragma once

#include <json/value.h>

#include <string>

namespace sandbox {

// `value` as compact one-line JSON text, text beyond ASCII as it stands.
std::string JsonText(const Json::Value& value);
// As JsonText, but every character beyond ASCII escaped (\uXXXX): the form
// of the backup file's manifest and of the stored configuration documents.
std::string EscapedJsonText(const Json::Value& value);
// The value of JSON `text`; null when the text is not JSON.
Json::Value ParseJson(const std::string& text);
// As ParseJson, but false (and `value` untouched, `errors` set when given)
// when the text is not JSON.
bool TryParseJson(const std::string& text, Json::Value& value, std::string* errors = nullptr);

}  // namespace sandbox
