#include "config_backup/backup_api.h"
#include "sandbox/backup/config_store.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/state/temp_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/module_call.h"

#include <gtest/gtest.h>

namespace {

using testsupport::Handle;
using testsupport::ParseJson;

TEST(ServiceList, RepliesWithTheLibrarysServicesAsTheyCome) {
  struct Case {
    const char* what;
    const char* answer;   // the planned answer of the library, null: its real list
    const char* payload;  // null: error 4401
  };
  // clang-format off
  const Case cases[] = {
      {"empty list",       R"({"result": true, "out": {"services": []}})", R"({"services": []})"},
      {"order, duplicates and empty strings kept",
       R"({"result": true, "out": {"services": [{"id": "z", "text": "Z"}, {"id": "", "text": ""},
                                                {"id": "z", "text": "again"}, {"id": "a", "text": " A "}]}})",
       R"({"services": [{"id": "z", "text": "Z"}, {"id": "", "text": ""},
                        {"id": "z", "text": "again"}, {"id": "a", "text": " A "}]})"},
      {"library failure",  R"({"result": false, "out": {"services": [{"id": "x", "text": "X"}]}})", nullptr},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::TempStateDir state;
    sandbox::ScopedFault fault("ConfigBackup::getBackupServiceList", ParseJson(c.answer));
    testsupport::LogCapture log;
    const testsupport::Reply reply =
        Handle(ConfigBackupList_v1, ParseJson(R"({"services": 1, "task_id": "x"})"));
    EXPECT_EQ(reply.replies, 1);
    EXPECT_TRUE(log.lines().empty());
    if (c.payload == nullptr) {
      EXPECT_FALSE(reply.success);
      EXPECT_EQ(reply.code, 4401);
      EXPECT_TRUE(reply.detail.isNull());
      EXPECT_TRUE(reply.payload.isNull());
    } else {
      EXPECT_TRUE(reply.success);
      EXPECT_EQ(reply.payload, ParseJson(c.payload)) << reply.payload.toStyledString();
    }
  }
}

TEST(ServiceList, RealListIsTheLibrarysCatalogueInOrder) {
  sandbox::TempStateDir state;
  const testsupport::Reply reply = Handle(ConfigBackupList_v1);
  ASSERT_TRUE(reply.success);
  Json::Value want(Json::objectValue);
  want["services"] = Json::Value(Json::arrayValue);
  for (const sandbox::ServiceInfo& info : sandbox::ServiceCatalogue()) {
    Json::Value item(Json::objectValue);
    item["id"] = info.id;
    item["text"] = info.text;
    want["services"].append(item);
  }
  EXPECT_GT(want["services"].size(), 0u);
  EXPECT_EQ(reply.payload, want) << reply.payload.toStyledString();
}

}  // namespace
