// Decoding of application/x-www-form-urlencoded text: query strings and urlencoded bodies.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace entry {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Appends the name/value pairs of `text` in order ("+" is a space, "%XX" a byte);
// false for a malformed escape. A pair without "=" has an empty value; empty pairs are skipped.
bool ParseUrlEncoded(std::string_view text, FormFields& out);

}  // namespace entry
