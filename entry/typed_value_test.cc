#include "entry/typed_value.h"

#include <gtest/gtest.h>
#include <json/writer.h>

namespace entry {
namespace {

std::string Compact(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

TEST(TypedValueTest, TextThatIsJsonBecomesThatValue) {
  struct Case {
    const char* text;
    const char* json;
  } cases[] = {
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"12", "12"},
      {"-3", "-3"},
      {"1.5e2", "150.0"},
      {"\"x\"", "\"x\""},
      {"[\"all\"]", "[\"all\"]"},
      {"{\"a\":[1,2]}", "{\"a\":[1,2]}"},
      {" true ", "true"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compact(TypedValue(c.text)), c.json) << "text: " << c.text;
  }
}

TEST(TypedValueTest, OtherTextStaysAPlainString) {
  const char* cases[] = {
      "",      "confbkp_bkp_1", "abc",  "0123", "-",    "1.",   "+1",      "1 2",
      "[1,2",  "{'a':1}",       "True", "nan",  "[1,]", ".5",   "1e",      "\"x",
      "truex", "/tmp/a b",      "01",   "-0x1", "1e+",  "[1]x", "// c\n1",
  };
  for (const char* text : cases) {
    Json::Value v = TypedValue(text);
    ASSERT_TRUE(v.isString()) << "text: " << text << " gave " << Compact(v);
    EXPECT_EQ(v.asString(), text);
  }
}

TEST(TypedValueTest, DeepNestingStaysTextInsteadOfThrowing) {
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  Json::Value v = TypedValue(deep);
  ASSERT_TRUE(v.isString());
  EXPECT_EQ(v.asString(), deep);
  EXPECT_TRUE(TypedValue("[[[[1]]]]").isArray());
}

TEST(TypedValueTest, NumbersTooLargeForADoubleAreFound) {
  struct Case {
    std::string text;
    const char* number;
  } found[] = {
      {"1e999", "1e999"},
      {" -1E+400 ", "-1E+400"},
      {"1" + std::string(400, '0'), nullptr},  // its own digits, checked below
      {"[1, 2e308]", "2e308"},
      {R"({"e": {"b": [1e999, 3e999]}})", "1e999"},
      {R"({"s": "1e999 \" 1e999", "n": 5e400})", "5e400"},
  };
  for (const Case& c : found) {
    auto number = NumberOutOfRange(c.text);
    ASSERT_TRUE(number.has_value()) << "text: " << c.text;
    EXPECT_EQ(*number, c.number ? c.number : c.text) << "text: " << c.text;
  }
  const char* none[] = {
      "1e308",      "1e-999",   "\"1e999\"", "/tmp/1e999", "1e999x", "[1e999",
      "{1e999: 1}", "0123e999", "-",         "true1e999",  "abc",    R"({"n": 1e999,})",
  };
  for (const char* text : none) {
    EXPECT_FALSE(NumberOutOfRange(text).has_value()) << "text: " << text;
  }
}

}  // namespace
}  // namespace entry
