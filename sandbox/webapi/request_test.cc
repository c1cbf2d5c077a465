#include "platform/webapi/api.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/state/json_text.h"
#include "sandbox/state/temp_state.h"
#include "sandbox/webapi/host.h"

#include <gtest/gtest.h>

namespace {

using VELT::APIRequest;

class RequestTest : public ::testing::Test {
 protected:
  sandbox::TempStateDir state_;
};

Json::Value Params() {
  return sandbox::ParseJson(
      R"({"s": "text", "empty": "", "b": false, "a": ["x", 1], "o": {"k": 1}, "n": 3,)"
      R"( "z": null, "bs": "true", "as": "[\"x\"]"})");
}

TEST_F(RequestTest, TypeRulesOfTheChecks) {
  enum Kind { kString, kBool, kArray };
  struct Case {
    Kind kind;
    const char* name;
    APIRequest::PARAM_NECESSITY necessity;
    bool set;
    bool invalid;
    const char* value;  // JSON text of Get()
  } cases[] = {
      {kString, "s", APIRequest::PARAM_REQUIRED, true, false, R"("text")"},
      {kString, "empty", APIRequest::PARAM_REQUIRED, true, false, R"("")"},
      {kString, "b", APIRequest::PARAM_REQUIRED, true, true, R"("")"},
      {kString, "n", APIRequest::PARAM_OPTIONAL, true, true, R"("")"},
      {kString, "a", APIRequest::PARAM_OPTIONAL, true, true, R"("")"},
      {kString, "z", APIRequest::PARAM_OPTIONAL, true, true, R"("")"},
      {kString, "absent", APIRequest::PARAM_REQUIRED, false, true, R"("")"},
      {kString, "absent", APIRequest::PARAM_OPTIONAL, false, false, R"("")"},
      {kBool, "b", APIRequest::PARAM_REQUIRED, true, false, "false"},
      {kBool, "bs", APIRequest::PARAM_REQUIRED, true, true, "false"},
      {kBool, "n", APIRequest::PARAM_OPTIONAL, true, true, "false"},
      {kBool, "absent", APIRequest::PARAM_REQUIRED, false, true, "false"},
      {kBool, "absent", APIRequest::PARAM_OPTIONAL, false, false, "false"},
      {kArray, "a", APIRequest::PARAM_REQUIRED, true, false, R"(["x",1])"},
      {kArray, "as", APIRequest::PARAM_REQUIRED, true, true, "null"},
      {kArray, "o", APIRequest::PARAM_REQUIRED, true, true, "null"},
      {kArray, "s", APIRequest::PARAM_OPTIONAL, true, true, "null"},
      {kArray, "absent", APIRequest::PARAM_REQUIRED, false, true, "null"},
      {kArray, "absent", APIRequest::PARAM_OPTIONAL, false, false, "null"},
  };
  auto request = sandbox::NewRequest(Params(), "admin");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " as kind " + std::to_string(c.kind) +
                 (c.necessity == APIRequest::PARAM_REQUIRED ? " required" : " optional"));
    bool set = false, invalid = false;
    Json::Value value;
    if (c.kind == kString) {
      VELT::APIParameter<std::string> p = request->GetAndCheckString(c.name, c.necessity, nullptr);
      set = p.IsSet(), invalid = p.IsInvalid(), value = p.Get();
    } else if (c.kind == kBool) {
      VELT::APIParameter<bool> p = request->GetAndCheckBool(c.name, c.necessity, nullptr);
      set = p.IsSet(), invalid = p.IsInvalid(), value = p.Get();
    } else {
      VELT::APIParameter<Json::Value> p =
          request->GetAndCheckUnitArray(c.name, c.necessity, nullptr);
      set = p.IsSet(), invalid = p.IsInvalid(), value = p.Get();
    }
    EXPECT_EQ(set, c.set);
    EXPECT_EQ(invalid, c.invalid);
    EXPECT_EQ(sandbox::JsonText(value), c.value);
  }
}

TEST_F(RequestTest, DefaultsAndIsEqual) {
  auto request = sandbox::NewRequest(Params(), "admin");
  auto absent = request->GetAndCheckString("absent", APIRequest::PARAM_OPTIONAL, nullptr);
  EXPECT_TRUE(VELT::APIValidator::IsEqual(absent, ""));
  EXPECT_FALSE(VELT::APIValidator::IsEqual(absent, "all"));
  absent.SetDefault("all");
  EXPECT_EQ(absent.Get(), "all");
  EXPECT_TRUE(VELT::APIValidator::IsEqual(absent, "all"));

  auto given = request->GetAndCheckString("s", APIRequest::PARAM_OPTIONAL, nullptr);
  given.SetDefault("other");  // the request's value wins
  EXPECT_TRUE(VELT::APIValidator::IsEqual(given, "text"));
  EXPECT_FALSE(VELT::APIValidator::IsEqual(given, "Text"));

  VELT::APIParameter<bool> flag;
  EXPECT_FALSE(flag.IsSet());
  EXPECT_FALSE(flag.IsInvalid());
  flag.SetDefault(true);
  EXPECT_TRUE(flag.Get());
}

TEST_F(RequestTest, GetParamHasParamAndTheLoginUser) {
  auto request = sandbox::NewRequest(Params(), "admin");
  EXPECT_EQ(request->GetParam("s", Json::Value()), "text");
  EXPECT_EQ(request->GetParam("n", ""), 3);
  EXPECT_TRUE(request->GetParam("z", "def").isNull());  // carried as null
  EXPECT_EQ(request->GetParam("absent", "def"), "def");
  EXPECT_TRUE(request->HasParam("z"));
  EXPECT_FALSE(request->HasParam("absent"));
  EXPECT_EQ(request->GetLoginUserName(), "admin");

  auto none = sandbox::NewRequest(Json::Value("not an object"), "");
  EXPECT_FALSE(none->HasParam("s"));

  std::vector<sandbox::JournalEntry> gets = sandbox::JournalOf("APIRequest::GetParam");
  ASSERT_EQ(gets.size(), 4u);
  EXPECT_EQ(gets[3].args["name"], "absent");
  EXPECT_EQ(gets[3].args["default"], "def");
}

TEST_F(RequestTest, PlannedAnswers) {
  Json::Value answer;
  answer["result"] = "forced";
  sandbox::ScopedFault fault("APIRequest::GetParam", answer, 1);
  Json::Value check;
  check["result"]["value"] = "x";
  check["result"]["set"] = true;
  check["result"]["invalid"] = true;
  sandbox::AddFault("APIRequest::GetAndCheckString", check, 1);

  auto request = sandbox::NewRequest(Params(), "admin");
  EXPECT_EQ(request->GetParam("s", Json::Value()), "forced");
  EXPECT_EQ(request->GetParam("s", Json::Value()), "text");
  auto p = request->GetAndCheckString("s", APIRequest::PARAM_REQUIRED, nullptr);
  EXPECT_TRUE(p.IsInvalid());
  EXPECT_EQ(p.Get(), "x");
}

}  // namespace
