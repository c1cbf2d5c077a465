#include "module/param_check.h"

#include "sandbox/state/fault_plan.h"
#include "sandbox/state/temp_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/module_call.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <string>
#include <vector>

namespace {

using testsupport::CheckWith;
using testsupport::ParseJson;

constexpr char kB[] = "VELT.Backup.Config.Backup";
constexpr char kR[] = "VELT.Backup.Config.Restore";

struct Case {
  const char* api;
  int version;
  const char* method;
  const char* params;  // a JSON object
  const char* name;    // null: the check passes
  const char* reason;
};

// clang-format off
const Case kCases[] = {
    // Backup: list and start accept anything.
    {kB, 1, "list",     R"({})",                                   nullptr, nullptr},
    {kB, 1, "list",     R"({"task_id": 5, "x": [1]})",             nullptr, nullptr},
    {kB, 1, "start",    R"({"task_id": [], "overwrite": "no"})",   nullptr, nullptr},
    {kB, 1, "status",   R"({})",                                   "task_id", "required"},
    {kB, 1, "status",   R"({"task_id": 5})",                       "task_id", "type"},
    {kB, 1, "status",   R"({"task_id": ""})",                      nullptr, nullptr},
    {kB, 1, "download", R"({"task_id": true})",                    "task_id", "type"},
    {kB, 1, "download", R"({"task_id": {"a": "b"}})",              "task_id", "type"},
    {kB, 1, "download", R"({"taskid": "x"})",                      "task_id", "required"},
    {kB, 1, "download", R"({"task_id": "confbkp_bkp_1"})",         nullptr, nullptr},
    // Restore methods with one required string.
    {kR, 1, "upload",   R"({})",                                   "cfx_file", "required"},
    {kR, 1, "upload",   R"({"cfx_file": 7})",                      "cfx_file", "type"},
    {kR, 1, "upload",   R"({"cfx_file": "a.cfx"})",                nullptr, nullptr},
    {kR, 1, "delete",   R"({"cfx_path": "/x"})",                   "cfx_id", "required"},
    {kR, 1, "delete",   R"({"cfx_id": ["a"]})",                    "cfx_id", "type"},
    {kR, 1, "start",    R"({})",                                   "cfx_id", "required"},
    {kR, 1, "start",    R"({"cfx_id": false})",                    "cfx_id", "type"},
    {kR, 1, "start",    R"({"cfx_id": "s"})",                      nullptr, nullptr},
    {kR, 1, "status",   R"({"cfx_id": "s"})",                      "task_id", "required"},
    {kR, 1, "status",   R"({"task_id": 1.5})",                     "task_id", "type"},
    // Restore list v2: the first fault in parameter order wins.
    {kR, 2, "list",     R"({"cfx_id": "s"})",                      nullptr, nullptr},
    {kR, 2, "list",     R"({"cfx_id": "s", "is_show_shared_folder": true})", nullptr, nullptr},
    {kR, 2, "list",     R"({"cfx_id": "s", "is_show_shared_folder": "true"})", "is_show_shared_folder", "type"},
    {kR, 2, "list",     R"({"cfx_id": "s", "is_show_shared_folder": 1})", "is_show_shared_folder", "type"},
    {kR, 2, "list",     R"({"is_show_shared_folder": "bad"})",     "cfx_id", "required"},
    // Restore list v1: the condition between "cfx_id" and "cfx_path".
    {kR, 1, "list",     R"({})",                                   nullptr, nullptr},
    {kR, 1, "list",     R"({"cfx_id": "", "cfx_path": ""})",       "cfx_id", "condition"},
    {kR, 1, "list",     R"({"cfx_id": ""})",                       "cfx_id", "condition"},
    {kR, 1, "list",     R"({"cfx_id": "", "cfx_path": "/f.cfx"})", nullptr, nullptr},
    {kR, 1, "list",     R"({"cfx_id": "s"})",                      nullptr, nullptr},
    {kR, 1, "list",     R"({"cfx_path": ""})",                     nullptr, nullptr},
    {kR, 1, "list",     R"({"cfx_id": "s", "cfx_path": "/f.cfx"})", nullptr, nullptr},
    {kR, 1, "list",     R"({"cfx_id": 3, "cfx_path": 4})",         "cfx_id", "type"},
    {kR, 1, "list",     R"({"cfx_id": "", "cfx_path": false})",    "cfx_path", "type"},
    // list_conflict: validity of all, then elements in order, then the condition.
    {kR, 1, "list_conflict", R"({})",                              "category_or_service_ids", "required"},
    {kR, 1, "list_conflict", R"({"category_or_service_ids": ["a"]})", "types", "required"},
    {kR, 1, "list_conflict", R"({"category_or_service_ids": "a", "types": []})", "category_or_service_ids", "type"},
    {kR, 1, "list_conflict", R"({"category_or_service_ids": ["a"], "types": ["user", 2]})", "types", "type"},
    {kR, 1, "list_conflict", R"({"category_or_service_ids": ["a", null], "types": [2]})", "category_or_service_ids", "type"},
    {kR, 1, "list_conflict", R"({"category_or_service_ids": [1], "types": [], "overwrite": 1})", "overwrite", "type"},
    {kR, 1, "list_conflict", R"({"category_or_service_ids": [[]], "types": [], "cfx_id": ""})", "category_or_service_ids", "type"},
    {kR, 1, "list_conflict", R"({"category_or_service_ids": [], "types": [], "cfx_id": "", "cfx_path": ""})", "cfx_id", "condition"},
    {kR, 1, "list_conflict", R"({"category_or_service_ids": [], "types": []})", nullptr, nullptr},
    {kR, 1, "list_conflict", R"({"category_or_service_ids": ["1,2"], "types": ["user"], "overwrite": true, "cfx_id": "s"})", nullptr, nullptr},
    // check: validity of "cfx_path" is tested before any element.
    {kR, 1, "check",    R"({"category_or_service_ids": [1], "cfx_path": 5})", "cfx_path", "type"},
    {kR, 1, "check",    R"({"category_or_service_ids": [1], "cfx_id": "s"})", "category_or_service_ids", "type"},
    {kR, 1, "check",    R"({"overwrite": "x"})",                   "category_or_service_ids", "required"},
    {kR, 1, "check",    R"({"category_or_service_ids": ["a"], "cfx_id": "", "cfx_path": ""})", "cfx_id", "condition"},
    {kR, 1, "check",    R"({"category_or_service_ids": ["a"], "cfx_id": "s", "cfx_path": "/f"})", nullptr, nullptr},
    {kR, 1, "check",    R"({"category_or_service_ids": ["a"]})",   nullptr, nullptr},
};
// clang-format on

TEST(ParamCheck, FirstFaultIsReportedAsCode120WithNameAndReason) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.api) + " v" + std::to_string(c.version) + " " + c.method + " " +
                 c.params);
    sandbox::TempStateDir state;
    testsupport::LogCapture log;
    const testsupport::CheckOutcome outcome =
        CheckWith(c.api, c.version, c.method, ParseJson(c.params));
    ASSERT_TRUE(outcome.found);
    EXPECT_TRUE(log.lines().empty());
    if (c.name == nullptr) {
      EXPECT_TRUE(outcome.passed);
      EXPECT_EQ(outcome.reply.replies, 0) << "a passing check writes nothing";
      continue;
    }
    EXPECT_FALSE(outcome.passed);
    EXPECT_EQ(outcome.reply.replies, 1);
    EXPECT_FALSE(outcome.reply.success);
    EXPECT_EQ(outcome.reply.code, 120);
    Json::Value detail(Json::objectValue);
    detail["name"] = c.name;
    detail["reason"] = c.reason;
    EXPECT_EQ(outcome.reply.detail, detail) << outcome.reply.detail.toStyledString();
  }
}

// The host calls a check made, in order: "String name necessity" for each
// fetch, "IsEqual value" for each comparison.
std::vector<std::string> HostCalls() {
  std::vector<std::string> calls;
  for (const sandbox::JournalEntry& entry : sandbox::ReadJournal()) {
    const std::string fetch = "APIRequest::GetAndCheck";
    if (entry.call.rfind(fetch, 0) == 0) {
      calls.push_back(entry.call.substr(fetch.size()) + " " + entry.args["name"].asString() + " " +
                      entry.args["necessity"].asString());
    } else if (entry.call == "APIValidator::IsEqual") {
      calls.push_back("IsEqual " + entry.args["value"].asString());
    } else if (entry.call.rfind("APIRequest::", 0) == 0 ||
               entry.call.rfind("APIResponse::", 0) == 0) {
      calls.push_back(entry.call);
    }
  }
  return calls;
}

TEST(ParamCheck, FetchesEveryParameterInOrderBeforeAnyTestThenComparesThePathFirst) {
  const std::string kSetError = "APIResponse::SetError";
  struct Case {
    const char* api;
    int version;
    const char* method;
    const char* params;
    std::vector<std::string> calls;
  };
  // clang-format off
  const Case cases[] = {
      {kB, 1, "list",     R"({"task_id": 1})", {}},
      {kB, 1, "start",    R"({})",             {}},
      {kB, 1, "status",   R"({})",             {"String task_id required", kSetError}},
      {kB, 1, "download", R"({})",             {"String task_id required", kSetError}},
      {kR, 1, "upload",   R"({})",             {"String cfx_file required", kSetError}},
      {kR, 1, "delete",   R"({})",             {"String cfx_id required", kSetError}},
      {kR, 1, "start",    R"({})",             {"String cfx_id required", kSetError}},
      {kR, 1, "status",   R"({})",             {"String task_id required", kSetError}},
      {kR, 2, "list",     R"({})",             {"String cfx_id required", "Bool is_show_shared_folder optional", kSetError}},
      {kR, 1, "list",     R"({"cfx_id": 1})",  {"String cfx_id optional", "String cfx_path optional", kSetError}},
      {kR, 1, "list_conflict", R"({})",
       {"UnitArray category_or_service_ids required", "UnitArray types required", "Bool overwrite optional",
        "String cfx_id optional", "String cfx_path optional", kSetError}},
      {kR, 1, "check", R"({"category_or_service_ids": [1]})",
       {"UnitArray category_or_service_ids required", "Bool overwrite optional",
        "String cfx_id optional", "String cfx_path optional", kSetError}},
      // The condition: nothing compared without "cfx_id"; "cfx_path" compared first.
      {kR, 1, "list", R"({"cfx_path": ""})",
       {"String cfx_id optional", "String cfx_path optional"}},
      {kR, 1, "list", R"({"cfx_id": "s", "cfx_path": ""})",
       {"String cfx_id optional", "String cfx_path optional", "IsEqual ", "IsEqual s"}},
      {kR, 1, "list", R"({"cfx_id": "", "cfx_path": "/f"})",
       {"String cfx_id optional", "String cfx_path optional", "IsEqual /f"}},
      {kR, 1, "check", R"({"category_or_service_ids": [], "cfx_id": "s"})",
       {"UnitArray category_or_service_ids required", "Bool overwrite optional",
        "String cfx_id optional", "String cfx_path optional", "IsEqual ", "IsEqual s"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.api) + " v" + std::to_string(c.version) + " " + c.method + " " +
                 c.params);
    sandbox::TempStateDir state;
    const Json::Value params = ParseJson(c.params);
    sandbox::ClearJournal();
    ASSERT_TRUE(CheckWith(c.api, c.version, c.method, params).found);
    EXPECT_EQ(HostCalls(), c.calls);
  }
}

}  // namespace
