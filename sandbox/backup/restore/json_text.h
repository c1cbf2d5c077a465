// Compact JSON text for values kept in the state database.
#pragma once

#include <json/value.h>

#include <string>

namespace sandbox {

// `value` as one line of JSON.
std::string JsonText(const Json::Value& value);
// The value that `text` holds; false (and `value` untouched) when it is not JSON.
bool ParseJsonText(const std::string& text, Json::Value& value);

}  // namespace sandbox
