#include "entry/form_parser.h"

#include <gtest/gtest.h>

namespace entry {
namespace {

TEST(FormParserTest, DecodesPairsInOrder) {
  struct Case {
    const char* text;
    FormFields fields;
  } cases[] = {
      {"", {}},
      {"a=1", {{"a", "1"}}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"a", {{"a", ""}}},
      {"a=", {{"a", ""}}},
      {"&&a=1&", {{"a", "1"}}},
      {"x=a+b%20c", {{"x", "a b c"}}},
      {"%5B%22all%22%5D=%5b%22all%22%5d", {{"[\"all\"]", "[\"all\"]"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"n=%00", {{"n", std::string("\0", 1)}}},
  };
  for (const Case& c : cases) {
    FormFields out;
    ASSERT_TRUE(ParseUrlEncoded(c.text, out)) << c.text;
    EXPECT_EQ(out, c.fields) << c.text;
  }
}

TEST(FormParserTest, RefusesBrokenEscapes) {
  for (const char* text : {"a=%", "a=%2", "a=%zz", "%g1=1", "a=1&b=%2"}) {
    FormFields out;
    EXPECT_FALSE(ParseUrlEncoded(text, out)) << text;
  }
}

}  // namespace
}  // namespace entry
