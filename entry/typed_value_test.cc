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

}  // namespace
}  // namespace entry
