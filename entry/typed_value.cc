#include "entry/typed_value.h"

#include <json/reader.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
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

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Only an overflow: an underflow reads as zero, as jsoncpp takes it.
bool Overflows(std::string_view number) {
  const std::string text(number);
  errno = 0;
  const double value = std::strtod(text.c_str(), nullptr);
  return errno == ERANGE && std::isinf(value);
}

}  // namespace

std::optional<std::string> NumberOutOfRange(std::string_view text) {
  std::optional<std::string> first;
  std::string fitted;  // `text` with every such number as 0
  size_t copied = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || IsDigit(c)) {
      const size_t start = i;
      while (i < text.size() && (IsDigit(text[i]) || std::strchr("+-.eE", text[i]) != nullptr)) {
        ++i;
      }
      const std::string_view token = text.substr(start, i - start);
      if (IsStrictNumber(token) && Overflows(token)) {
        if (!first) first = std::string(token);
        fitted.append(text.substr(copied, start - copied)).append("0");
        copied = i;
      }
    } else if (IsLetter(c)) {
      // true, false, null or a stray word: an "e" in it starts no number.
      while (i < text.size() && (IsLetter(text[i]) || IsDigit(text[i]))) ++i;
    } else {
      ++i;
    }
  }
  if (!first) return std::nullopt;
  fitted.append(text.substr(copied));
  Json::Value value;
  std::string errors;
  try {
    if (!StrictReader().parse(fitted.data(), fitted.data() + fitted.size(), &value, &errors)) {
      return std::nullopt;
    }
  } catch (const Json::Exception&) {
    return std::nullopt;
  }
  return first;
}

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
