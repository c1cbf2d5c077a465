// The typing rule for parameters that arrive as text (query string, form fields).
#pragma once

#include <json/value.h>

#include <optional>
#include <string>
#include <string_view>

namespace entry {

// The JSON value `text` parses as (a whole, strict JSON text), else `text` as a string.
Json::Value TypedValue(std::string_view text);

// When `text` is a JSON text but for numbers too large for a double, the
// first of them as written; none when it is JSON as it stands or not JSON for
// another reason. jsoncpp refuses such a text without saying why, so this is
// what tells the sender.
std::optional<std::string> NumberOutOfRange(std::string_view text);

}  // namespace entry
