#include "entry/envelope.h"

#include <gtest/gtest.h>
#include <json/writer.h>

namespace entry {
namespace {

Outcome Success(const Json::Value& payload) {
  Outcome o;
  o.kind = Outcome::Kind::kSuccess;
  o.payload = payload;
  return o;
}

Outcome Error(int code, const Json::Value& detail) {
  Outcome o;
  o.kind = Outcome::Kind::kError;
  o.code = code;
  o.detail = detail;
  return o;
}

TEST(EnvelopeTest, WireFormOfEveryKindOfAnswer) {
  Json::Value task;
  task["task_id"] = "confbkp_bkp_1";
  Json::Value reason;
  reason["name"] = "task_id";
  reason["reason"] = "required";
  struct Case {
    const char* label;
    Outcome outcome;
    const char* status;
    const char* body;
  } cases[] = {
      {"payload", Success(task), "200 OK",
       R"({"data":{"task_id":"confbkp_bkp_1"},"success":true})"},
      {"null payload", Success(Json::Value()), "200 OK", R"({"data":null,"success":true})"},
      {"text that is not valid UTF-8", Success(Json::Value("\xc3\xa9\xff")), "200 OK",
       R"({"data":"\u00e9\ufffd","success":true})"},
      {"module error", Error(120, reason), "200 OK",
       R"({"error":{"code":120,"detail":{"name":"task_id","reason":"required"}},"success":false})"},
      {"module error without detail", Error(4401, Json::Value()), "200 OK",
       R"({"error":{"code":4401,"detail":null},"success":false})"},
      {"entry refusal", Refusal({kUnknownApi, "unknown api X"}), "400 Bad Request",
       R"({"error":{"code":101,"detail":{"message":"unknown api X"}},"success":false})"},
      {"too large", Refusal({kRequestTooLarge, "big"}), "413 Payload Too Large",
       R"({"error":{"code":108,"detail":{"message":"big"}},"success":false})"},
      {"no reply", Outcome(), "500 Internal Server Error",
       R"({"error":{"code":109,"detail":{"message":"the handler ended without a reply"}},"success":false})"},
  };
  for (const Case& c : cases) {
    std::string out = CgiResponse(c.outcome);
    size_t blank = out.find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos) << c.label;
    std::string head = out.substr(0, blank + 2);
    std::string body = out.substr(blank + 4);
    EXPECT_EQ(head.rfind(std::string("Status: ") + c.status + "\r\n", 0), 0u) << c.label << head;
    EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos) << c.label;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos)
        << c.label;
    EXPECT_EQ(body, std::string(c.body) + "\n") << c.label;
    EXPECT_EQ(EnvelopeJson(c.outcome), CompactJson(Envelope(c.outcome))) << c.label;
  }
}

TEST(EnvelopeTest, NotLoggedInAsksForBasicLogin) {
  std::string out = CgiResponse(Refusal({kNotLoggedIn, "log in"}));
  EXPECT_EQ(out.rfind("Status: 401 Unauthorized\r\n", 0), 0u);
  EXPECT_NE(out.find("WWW-Authenticate: Basic "), std::string::npos);
}

}  // namespace
}  // namespace entry

namespace entry {
namespace {

// The compact text must be jsoncpp's own to the byte, whatever the value holds.
TEST(EnvelopeTest, CompactJsonIsTheWritersTextForEveryKindOfValue) {
  Json::Value nested(Json::objectValue);
  nested["b"] = Json::Value(Json::arrayValue);
  nested["a"]["x"] = Json::Value(Json::objectValue);
  nested["a"]["y"].append(1);
  nested["a"]["y"].append(-2.5);
  nested["a"]["y"].append(Json::Value());
  nested["a"]["y"].append(true);
  nested["a"]["y"].append(Json::Value::maxUInt64);
  nested["a"]["y"].append(Json::Value::minInt64);
  nested["a"]["y"].append(0.1);
  nested["a"]["y"].append(1e300);
  nested["key \"quoted\"\n"] = "value";
  nested["k\xc3\xa9"] = "\xf0\x9f\x98\x80 and \xff";
  nested[std::string("nul\0key", 7)] = std::string("a\0b", 3);
  Json::Value names(Json::arrayValue);
  for (int i = 0; i < 1000; ++i) names.append("share" + std::to_string(i));
  names.append("tab\there");
  names.append("slash / and back\\slash");
  names.append("\x01\x1f\x7f");
  names.append("");
  const Json::Value cases[] = {Json::Value(),
                               Json::Value("plain"),
                               Json::Value(42),
                               Json::Value(Json::arrayValue),
                               Json::Value(Json::objectValue),
                               nested,
                               names};
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = false;
  for (const Json::Value& v : cases) EXPECT_EQ(CompactJson(v), Json::writeString(builder, v));
}

}  // namespace
}  // namespace entry
