#include "sandbox/cfx/item_row_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace sandbox {
namespace {

class TextSource : public ByteSource {
 public:
  TextSource(std::string text, size_t step) : text_(std::move(text)), step_(step) {}
  long Read(char* buffer, size_t size) override {
    const size_t n = std::min({size, step_, text_.size() - done_});
    std::copy(text_.data() + done_, text_.data() + done_ + n, buffer);
    done_ += n;
    return static_cast<long>(n);
  }
  std::string Error() const override { return "read error"; }

 private:
  std::string text_;
  size_t step_, done_ = 0;
};

struct Outcome {
  bool ok = false;
  std::vector<ListItem> rows;
};

// What the JSON path makes of a list document: ReadDocument's items, each
// checked by ValidateServiceItem and turned into a row by ListItemOf.
Outcome ThroughJson(const std::string& service, const std::string& text) {
  Outcome out;
  TextSource source(text, 1 << 20);
  const ItemHandler items = [&](Json::Value& item, std::string* why) {
    if (!ValidateServiceItem(service, item, why)) return false;
    out.rows.push_back(ListItemOf(service, item));
    return true;
  };
  out.ok = ReadDocument(source, 1 << 20, &items, nullptr, nullptr);
  return out;
}

Outcome ThroughRows(const std::string& service, const std::string& text, size_t step,
                    RowFault* fault) {
  Outcome out;
  TextSource source(text, step);
  const RowHandler rows = [&](ListItem& row, std::string*) {
    out.rows.push_back(row);
    return true;
  };
  size_t count = 0;
  out.ok = ReadListRows(source, 1 << 20, service, rows, &count, fault);
  EXPECT_EQ(out.rows.size(), count);
  return out;
}

bool SameRow(const ListItem& a, const ListItem& b) {
  return a.name == b.name && a.number == b.number && a.description == b.description &&
         a.admin == b.admin && a.volume == b.volume && a.path == b.path && a.links == b.links;
}

// Every case is read both ways; both must accept it or both refuse it, and
// give the same rows.
TEST(ItemRowReaderTest, AcceptsAndRefusesWhatTheJsonPathDoes) {
  struct Case {
    const char* service;
    std::string items;  // the elements of "items"
    bool accepted;
  };
  const std::string longName(255, 'n');
  const Case cases[] = {
      {"user", R"({"name":"a","uid":1,"description":"d","groups":["g","h"],"admin":true})", true},
      {"user", R"({"uid":7,"name":"a"},{"name":"b","uid":0})", true},
      {"user", R"({"name":"a","uid":1.0},{"name":"b","uid":4294967295},{"name":"c","uid":-0})",
       true},
      {"user", R"({"name":"a","uid":1e3},{"name":"b","uid":4294967295.0})", true},
      {"user", R"({"name":"a","uid":1,"x":{"y":[1,{"z":null}],"w":"v"},"members":[1]})", true},
      {"user", R"({"name":")" + longName + R"(","uid":1,"groups":[]})", true},
      {"user", R"({"name":"\u00e9\ud83d\ude00","uid":1})", true},
      {"group", R"({"name":"g","gid":5,"members":["a","b"],"description":"ignored"})", true},
      {"share", R"({"name":"s","volume":"/v","path":"/v/s","description":"d","members":["x"]})",
       true},
      {"user", "", true},

      {"user", R"({"name":"a"})", false},
      {"user", R"({"uid":1})", false},
      {"user", R"({"name":"","uid":1})", false},
      {"user", R"({"name":")" + longName + R"(n","uid":1})", false},
      {"user", R"({"name":"a\u0001","uid":1})", false},
      {"user", R"({"name":"a\u007f","uid":1})", false},
      {"user", R"({"name":"a\u0000","uid":1})", false},
      {"user", R"({"name":5,"uid":1})", false},
      {"user", R"({"name":"a","uid":-1})", false},
      {"user", R"({"name":"a","uid":4294967296})", false},
      {"user", R"({"name":"a","uid":1.5})", false},
      {"user", R"({"name":"a","uid":9223372036854775808})", false},
      {"user", R"({"name":"a","uid":1e19})", false},
      {"user", R"({"name":"a","uid":true})", false},
      {"user", R"({"name":"a","uid":"1"})", false},
      {"user", R"({"name":"a","uid":null})", false},
      {"user", R"({"name":"a","uid":1,"description":null})", false},
      {"user", R"({"name":"a","uid":1,"admin":1})", false},
      {"user", R"({"name":"a","uid":1,"groups":"g"})", false},
      {"user", R"({"name":"a","uid":1,"groups":["g",""]})", false},
      {"user", R"({"name":"a","uid":1,"groups":[["g"]]})", false},
      {"user", R"({"name":"a","uid":1,"groups":[{}]})", false},
      {"user", R"({"name":"a","uid":1,"name":"b"})", false},
      {"user", R"({"name":"a","uid":1,"x":1,"x":2})", false},
      {"user", R"({"name":"a","uid":1,"x":[{"y":1,"y":1}]})", false},
      {"user", R"({"name":"a","uid":1},5)", false},
      {"user", R"([{"name":"a","uid":1}])", false},
      {"group", R"({"name":"g","gid":1,"members":[1]})", false},
      {"share", R"({"name":"s","volume":"v","path":"/v/s"})", false},
      {"share", R"({"name":"s","volume":"/v","path":""})", false},
      {"share", R"({"name":"s","volume":"/v"})", false},
      {"share", R"({"name":"s","volume":"/v","path":"/p","description":1})", false},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(R"({"a":{"b":[1]},"items":[)") + c.items + "],\"z\":0}";
    SCOPED_TRACE(std::string(c.service) + " " + text);
    const Outcome json = ThroughJson(c.service, text);
    ASSERT_EQ(c.accepted, json.ok);
    for (size_t step : {size_t(1), size_t(5), size_t(1) << 20}) {
      RowFault fault;
      const Outcome rows = ThroughRows(c.service, text, step, &fault);
      ASSERT_EQ(c.accepted, rows.ok) << fault.message;
      if (!c.accepted) {
        EXPECT_FALSE(fault.message.empty());
        continue;
      }
      ASSERT_EQ(json.rows.size(), rows.rows.size());
      for (size_t i = 0; i < rows.rows.size(); ++i)
        EXPECT_TRUE(SameRow(json.rows[i], rows.rows[i]));
    }
  }
}

TEST(ItemRowReaderTest, DocumentLevelRefusals) {
  const std::string tooDeep = R"({"items":[{"name":"a","uid":1,"x":)" + std::string(998, '[') +
                              std::string(998, ']') + "}]}";
  const std::string deepEnough = R"({"items":[{"name":"a","uid":1,"x":)" + std::string(997, '[') +
                                 std::string(997, ']') + "}]}";
  const struct {
    const char* what;
    std::string text;
    bool accepted;
  } cases[] = {
      {"no items", R"({"list":[]})", false},
      {"items not an array", R"({"items":{}})", false},
      {"items repeated", R"({"items":[],"items":[]})", false},
      {"a key repeated at the top", R"({"items":[],"a":1,"a":1})", false},
      {"bytes after the value", R"({"items":[]} x)", false},
      {"a NUL byte after the value", std::string("{\"items\":[]}\0{", 14), false},
      {"cut short", R"({"items":[{"name":"a","uid":1})", false},
      {"not UTF-8", "{\"items\":[{\"name\":\"\xC3\x28\",\"uid\":1}]}", false},
      {"a scalar", "5", false},
      {"empty", "", false},
      {"nesting at the limit", deepEnough, true},
      {"nesting over the limit", tooDeep, false},
      {"comments, trailing commas and a byte order mark",
       "\xEF\xBB\xBF{/* c */\"items\":[{\"name\":\"a\",\"uid\":1,},],}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.accepted, ThroughJson("user", c.text).ok);
    RowFault fault;
    EXPECT_EQ(c.accepted, ThroughRows("user", c.text, 3, &fault).ok);
    if (!c.accepted) {
      EXPECT_EQ(RowFault::kText, fault.kind) << fault.message;
    }
  }
}

// The rows reader checks strings as UTF-8 on its own, the document reader
// through RapidJSON: generated byte strings, rich in the bytes at the edges of
// UTF-8 (overlong forms, surrogates, past U+10FFFF, cut sequences) and placed
// where the word-at-a-time scan meets them at every offset, in a description
// and in an unknown key, must be taken or refused alike.
TEST(ItemRowReaderTest, StringsAreCheckedAsUtf8AsTheDocumentReaderChecksThem) {
  const std::vector<std::string> pieces = {"a",
                                           "abcdefgh",
                                           "\x7F",
                                           "\xC3\xA9",
                                           "\xE2\x82\xAC",
                                           "\xF0\x9F\x98\x80",
                                           "\xF4\x8F\xBF\xBF",
                                           "\x80",
                                           "\xBF",
                                           "\xC0\xAF",
                                           "\xC1\xBF",
                                           "\xC2",
                                           "\xDF",
                                           "\xE0\x80\xAF",
                                           "\xE0\xA0\x80",
                                           "\xED\x9F\xBF",
                                           "\xED\xA0\x80",
                                           "\xEF\xBF\xBF",
                                           "\xF0\x80\x80\x80",
                                           "\xF4\x90\x80\x80",
                                           "\xF5",
                                           "\xFF",
                                           "\xE2\x82",
                                           "\\u00e9",
                                           "\\ud83d\\ude00",
                                           "\\n"};
  std::mt19937 random(20261226);
  int refused = 0, taken = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string bytes;
    const int count = static_cast<int>(random() % 6);
    for (int p = 0; p < count; ++p) bytes += pieces[random() % pieces.size()];
    const bool inKey = i % 2 == 1;
    const std::string text =
        inKey ? "{\"items\":[{\"name\":\"a\",\"uid\":1,\"" + bytes + "\":0}]}"
              : "{\"items\":[{\"name\":\"a\",\"uid\":1,\"description\":\"" + bytes + "\"}]}";
    SCOPED_TRACE(testing::PrintToString(text));
    const Outcome json = ThroughJson("user", text);
    RowFault fault;
    const Outcome rows = ThroughRows("user", text, 1 + random() % 7, &fault);
    ASSERT_EQ(json.ok, rows.ok) << fault.message;
    if (!rows.ok) {
      EXPECT_EQ(RowFault::kText, fault.kind);
      EXPECT_EQ(0u, fault.message.find("Invalid encoding in string. at byte ")) << fault.message;
      ++refused;
    } else {
      ASSERT_EQ(1u, rows.rows.size());
      EXPECT_TRUE(SameRow(json.rows[0], rows.rows[0]));
      ++taken;
    }
  }
  // Both kinds came up often enough for the comparison to mean something.
  EXPECT_GT(refused, 1000);
  EXPECT_GT(taken, 1000);
}

TEST(ItemRowReaderTest, FaultsSayWhoRefused) {
  const std::string text = R"({"items":[{"name":"a","uid":1},{"name":"b","uid":-1}]})";
  RowFault fault;
  EXPECT_FALSE(ThroughRows("user", text, 4, &fault).ok);
  EXPECT_EQ(RowFault::kItem, fault.kind);
  EXPECT_EQ(1u, fault.item);
  EXPECT_EQ("bad \"uid\"", fault.message);

  // The handler's refusal ends the reading at its item, with its reason.
  TextSource source(R"({"items":[{"name":"a","uid":1},{"name":"b","uid":2},{"name":"c"}]})", 2);
  int seen = 0;
  const RowHandler refuse = [&](ListItem& row, std::string* why) {
    ++seen;
    if (row.name != "b") return true;
    *why = "not b";
    return false;
  };
  size_t count = 0;
  EXPECT_FALSE(ReadListRows(source, 1 << 10, "user", refuse, &count, &fault));
  EXPECT_EQ(RowFault::kHandler, fault.kind);
  EXPECT_EQ(1u, fault.item);
  EXPECT_EQ("not b", fault.message);
  EXPECT_EQ(2, seen);
  EXPECT_EQ(1u, count);

  // The source's failure is the source's, and so is a text over the limit.
  struct Failing : ByteSource {
    long Read(char*, size_t) override { return -1; }
    std::string Error() const override { return "gone"; }
  } failing;
  EXPECT_FALSE(ReadListRows(failing, 1 << 10, "user", refuse, &count, &fault));
  EXPECT_EQ(RowFault::kSource, fault.kind);
  EXPECT_EQ("gone", fault.message);
  TextSource big(R"({"items":[)" + std::string(100, ' ') + "]}", 7);
  EXPECT_FALSE(ReadListRows(big, 50, "user", refuse, &count, &fault));
  EXPECT_EQ(RowFault::kText, fault.kind);
  EXPECT_EQ("entry too large", fault.message);
}

}  // namespace
}  // namespace sandbox
