#include "sandbox/backup/document_reader.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>
#include <string>

namespace sandbox {
namespace {

// Gives a text at most `step` bytes at a time, or fails after `failAt` bytes.
class TextSource : public ByteSource {
 public:
  explicit TextSource(std::string text, size_t step = 1 << 20, size_t failAt = SIZE_MAX)
      : text_(std::move(text)), step_(step), fail_at_(failAt) {}
  long Read(char* buffer, size_t size) override {
    if (done_ >= fail_at_) return -1;
    const size_t n = std::min({size, step_, text_.size() - done_});
    std::copy(text_.data() + done_, text_.data() + done_ + n, buffer);
    done_ += n;
    return static_cast<long>(n);
  }
  std::string Error() const override { return "planned read error"; }

 private:
  std::string text_;
  size_t step_, fail_at_, done_ = 0;
};

Json::Value Parse(const std::string& text) {
  Json::Value v;
  std::string errors;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
  return v;
}

struct Read {
  bool ok;
  Json::Value items{Json::arrayValue};
  Json::Value rest;
  DocumentFault fault;
};

Read ReadList(const std::string& text, size_t step = 1 << 20, size_t limit = 1 << 20) {
  Read r;
  TextSource source(text, step);
  const ItemHandler collect = [&](Json::Value& item, std::string*) {
    r.items.append(item);
    return true;
  };
  r.ok = ReadDocument(source, limit, &collect, &r.rest, &r.fault);
  return r;
}

TEST(DocumentReaderTest, ListDocumentsGiveTheirItemsAndTheRest) {
  struct Case {
    const char* what;
    std::string text;
    const char* items;
    const char* rest;
  };
  const Case cases[] = {
      {"compact", R"({"items":[{"name":"a","uid":1},{"name":"b","uid":2}]})",
       R"([{"name":"a","uid":1},{"name":"b","uid":2}])", R"({"items":[]})"},
      {"empty list", R"({"items":[]})", "[]", R"({"items":[]})"},
      {"other keys kept, items of any form handed on",
       R"({"x":{"items":[1]},"items":[[1,{"k":null}],"s",-3,2.5,true],"y":[{}]})",
       R"([[1,{"k":null}],"s",-3,2.5,true])", R"({"x":{"items":[1]},"items":[],"y":[{}]})"},
      {"comments, trailing commas, spaces and a byte order mark",
       "\xEF\xBB\xBF /* c */ {\"items\" : [ {\"name\":\"a\",}, ] , // end\n }\n",
       R"([{"name":"a"}])", R"({"items":[]})"},
      {"escapes and UTF-8", R"({"items":[{"name":"\u00e9\ud83d\ude00\n","d":"é"}]})",
       "[{\"name\":\"\\u00e9\\ud83d\\ude00\\n\",\"d\":\"\\u00e9\"}]", R"({"items":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t step : {size_t(1), size_t(3), size_t(1) << 20}) {
      Read r = ReadList(c.text, step);
      ASSERT_TRUE(r.ok) << r.fault.message;
      EXPECT_EQ(Parse(c.items), r.items) << step;
      EXPECT_EQ(Parse(c.rest), r.rest) << step;
    }
  }
}

TEST(DocumentReaderTest, RefusedTexts) {
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"repeated key at the top", R"({"items":[],"a":1,"a":2})"},
      {"repeated items", R"({"items":[],"items":[]})"},
      {"repeated key in an item", R"({"items":[{"name":"a","name":"b"}]})"},
      {"repeated key deep down", R"({"items":[{"x":{"y":[{"z":1,"z":1}]}}]})"},
      {"items not an array", R"({"items":{"name":"a"}})"},
      {"no items", R"({"list":[]})"},
      {"not an object", R"([{"name":"a"}])"},
      {"bytes after the value", R"({"items":[]} x)"},
      {"two values", R"({"items":[]}{"items":[]})"},
      {"a NUL byte after the value", std::string("{\"items\":[]}\0{", 14)},
      {"cut short", R"({"items":[{"name":"a"})"},
      {"not UTF-8", "{\"items\":[{\"name\":\"\xC3\x28\"}]}"},
      {"overlong UTF-8", "{\"items\":[{\"name\":\"\xC0\xAF\"}]}"},
      {"lone surrogate", R"({"items":[{"name":"\ud800"}]})"},
      {"too deep", "{\"items\":[" + std::string(1000, '[') + std::string(1000, ']') + "]}"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Read r = ReadList(c.text, 2);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.fault.source);
    EXPECT_FALSE(r.fault.message.empty());
  }
}

TEST(DocumentReaderTest, WholeValuesAndLimits) {
  Json::Value whole;
  DocumentFault fault;
  TextSource doc(R"({"smb":true,"nfs":false,"x":[1,{"y":null}]})", 2);
  ASSERT_TRUE(ReadDocument(doc, 1 << 10, nullptr, &whole, &fault)) << fault.message;
  EXPECT_EQ(Parse(R"({"smb":true,"nfs":false,"x":[1,{"y":null}]})"), whole);
  // Nesting up to the limit is fine without a list, one more level is not.
  TextSource deep(std::string(999, '[') + std::string(999, ']'), 100);
  EXPECT_TRUE(ReadDocument(deep, 1 << 12, nullptr, &whole, &fault)) << fault.message;
  TextSource deeper(std::string(1001, '[') + std::string(1001, ']'), 100);
  EXPECT_FALSE(ReadDocument(deeper, 1 << 12, nullptr, &whole, &fault));

  // Integers keep the types jsoncpp gives them, so values compare equal.
  TextSource numbers("[0,-1,2147483648,9223372036854775807,9223372036854775808,1.5]");
  ASSERT_TRUE(ReadDocument(numbers, 1 << 10, nullptr, &whole, &fault));
  EXPECT_EQ(Parse("[0,-1,2147483648,9223372036854775807,9223372036854775808,1.5]"), whole);
  EXPECT_EQ(Json::uintValue, whole[4].type());
  EXPECT_EQ(Json::intValue, whole[3].type());

  // The size limit counts every byte, however it arrives.
  const std::string big = "{\"items\":[" + std::string(5000, ' ') + "]}";
  EXPECT_TRUE(ReadList(big, 7, big.size()).ok);
  Read over = ReadList(big, 7, big.size() - 1);
  EXPECT_FALSE(over.ok);
  EXPECT_EQ("entry too large", over.fault.message);
}

TEST(DocumentReaderTest, ReadErrorsAndRefusedItemsStopTheReading) {
  std::string text = R"({"items":[)";
  for (int i = 0; i < 2000; ++i)
    text += (i ? ",{\"name\":\"n" : "{\"name\":\"n") + std::to_string(i) + "\"}";
  text += "]}";

  // A read error is the source's fault, not the text's, even mid-item.
  TextSource failing(text, 100, 5000);
  int seen = 0;
  const ItemHandler count = [&](Json::Value&, std::string*) { return ++seen, true; };
  DocumentFault fault;
  EXPECT_FALSE(ReadDocument(failing, 1 << 20, &count, nullptr, &fault));
  EXPECT_TRUE(fault.source);
  EXPECT_EQ("planned read error", fault.message);
  EXPECT_GT(seen, 0);
  EXPECT_LT(seen, 2000);

  // Items come one at a time, in order; a refusal ends the reading with its reason.
  TextSource source(text, 100);
  std::vector<std::string> names;
  const ItemHandler refuse = [&](Json::Value& item, std::string* why) {
    names.push_back(item["name"].asString());
    if (names.size() < 1500) return true;
    *why = "enough";
    return false;
  };
  EXPECT_FALSE(ReadDocument(source, 1 << 20, &refuse, nullptr, &fault));
  EXPECT_FALSE(fault.source);
  EXPECT_EQ("enough", fault.message);
  ASSERT_EQ(1500u, names.size());
  EXPECT_EQ("n0", names.front());
  EXPECT_EQ("n1499", names.back());
}

}  // namespace
}  // namespace sandbox
