// The typing rule for parameters that arrive as text (query string, form fields).
#pragma once

#include <json/value.h>

#include <string_view>

namespace entry {

// The JSON value `text` parses as (a whole, strict JSON text), else `text` as a string.
Json::Value TypedValue(std::string_view text);

}  // namespace entry
