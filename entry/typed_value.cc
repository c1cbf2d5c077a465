#include "entry/typed_value.h"

#include <json/reader.h>

#include <memory>

namespace entry {
namespace {

Json::CharReader& StrictReader() {
  // One reader per process: building it parses its settings, and every request
  // types several values.
  static const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder.settings_["strictRoot"] = false;  // a bare number, bool or string is a value too
    builder.settings_["stackLimit"] = 64;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  return *reader;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// jsoncpp accepts "-", "0123" and "1." as numbers; JSON does not.
bool IsStrictNumber(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return i == s.size();
}

}  // namespace

Json::Value TypedValue(std::string_view text) {
  Json::Value value;
  std::string errors;
  try {
    if (StrictReader().parse(text.data(), text.data() + text.size(), &value, &errors)) {
      if (!value.isNumeric() || IsStrictNumber(text)) return value;
    }
  } catch (const Json::Exception&) {
    // Nested deeper than the reader's limit: no parameter is, so it stays text.
  }
  return Json::Value(std::string(text));
}

}  // namespace entry
