// JSON values as the compact text the state database stores.
#pragma once

#include <json/value.h>

#include <string>

namespace sandbox {

// `value` as compact one-line JSON text.
std::string JsonText(const Json::Value& value);
// The value of JSON `text`; null when the text is not JSON.
Json::Value ParseJson(const std::string& text);
// As ParseJson, but false (and `value` untouched) when the text is not JSON.
bool TryParseJson(const std::string& text, Json::Value& value);

}  // namespace sandbox
