#include "config_restore/restore_session.h"

#include "config_restore/handler_fixture.h"
#include "config_restore/restore_api.h"
#include "sandbox/webapi/host.h"

namespace {

using restore_test::Answer;
using restore_test::CallsAmong;
using restore_test::IdsOf;
using restore_test::ParseJson;
using restore_test::Reply;

// The three methods that take either an open session or a file path.
struct Method {
  const char* name;
  APIHandler handler;
  const char* libraryCall;  // the call that works on the session
  const char* params;       // what the method needs besides cfx_id and cfx_path
  bool takesServices;       // builds a service-ID list before the session opens
};

const Method kMethods[] = {
    {"list v1", ConfigRestoreList_v1, "ConfigRestore::taskTreeGet", "{}", false},
    {"list_conflict", ConfigRestoreListConflict_v1, "ConfigRestore::taskUGConflictList",
     R"({"category_or_service_ids": ["user"], "types": ["user"]})", true},
    {"check", ConfigRestoreCheck_v1, "ConfigRestore::taskAccountCheck",
     R"({"category_or_service_ids": ["user"]})", true},
};

const char kCreate[] = "ConfigRestore::taskCreate";
const char kRemove[] = "ConfigRestore::taskRemove";

class SessionOrPathTest : public restore_test::HandlerTest {
 protected:
  void Reset() {
    sandbox::ClearJournal();
    sandbox::ClearFaults();
    log_.clear();
  }

  static Reply CallWith(const Method& method, const char* cfxId, const char* cfxPath) {
    Json::Value params = ParseJson(method.params);
    if (cfxId != nullptr) params["cfx_id"] = cfxId;
    if (cfxPath != nullptr) params["cfx_path"] = cfxPath;
    return Call(method.handler, params);
  }
};

TEST_F(SessionOrPathTest, NamedSessionIsUsedAndKept) {
  for (const Method& method : kMethods) {
    SCOPED_TRACE(method.name);
    const std::string id = OpenBackup();
    const Reply reply = CallWith(method, id.c_str(), backup_file_.c_str());
    EXPECT_TRUE(reply.success) << reply.code;
    EXPECT_EQ(IdsOf(method.libraryCall), std::vector<std::string>{id});
    EXPECT_TRUE(sandbox::JournalOf(kCreate).empty());
    EXPECT_TRUE(sandbox::JournalOf(kRemove).empty());
    EXPECT_TRUE(SessionExists(id));
    // The path beside the id is never even read.
    for (const char* read : {"APIRequest::GetParam", "APIRequest::HasParam"}) {
      for (const sandbox::JournalEntry& entry : sandbox::JournalOf(read)) {
        EXPECT_NE(entry.args["name"].asString(), "cfx_path") << read;
      }
    }
  }
}

TEST_F(SessionOrPathTest, PathOpensASessionThatIsRemovedBeforeTheReply) {
  for (const Method& method : kMethods) {
    SCOPED_TRACE(method.name);
    Reset();
    const Reply reply = CallWith(method, "", backup_file_.c_str());
    EXPECT_TRUE(reply.success) << reply.code;
    ASSERT_EQ(sandbox::JournalOf(kCreate).size(), 1u);
    EXPECT_EQ(sandbox::JournalOf(kCreate)[0].args["path"].asString(), backup_file_);
    const std::vector<std::string> used = IdsOf(method.libraryCall);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(IdsOf(kRemove), used);
    EXPECT_EQ(CallsAmong({kCreate, method.libraryCall, kRemove}),
              (std::vector<std::string>{kCreate, method.libraryCall, kRemove}));
    EXPECT_FALSE(SessionExists(used[0]));
    EXPECT_TRUE(log_.lines().empty());
  }
}

TEST_F(SessionOrPathTest, SessionOpenedHereIsRemovedAlsoWhenTheLibraryFails) {
  for (const Method& method : kMethods) {
    SCOPED_TRACE(method.name);
    Reset();
    // Every method answers the library's "no such session" with 4437.
    sandbox::ScopedFault fault(method.libraryCall,
                               Answer(-2, ParseJson(R"({"error": -2, "tree": null})")));
    const Reply reply = CallWith(method, "", backup_file_.c_str());
    EXPECT_EQ(reply.code, 4437);
    const std::vector<std::string> used = IdsOf(method.libraryCall);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(IdsOf(kRemove), used);
    EXPECT_FALSE(SessionExists(used[0]));
  }
}

TEST_F(SessionOrPathTest, SessionOpenedHereIsRemovedAfterEveryRefusalOfTheLibrary) {
  struct Case {
    const char* what;
    const Method& method;
    const char* answer;
    int code;
  };
  // clang-format off
  const Case cases[] = {
      {"check: not an administrator", kMethods[2], R"({"result": 1})", 4416},
      {"list_conflict: user limit", kMethods[1], R"({"result": 1, "out": {"limit": 100}})", 4478},
      {"list_conflict: group limit", kMethods[1], R"({"result": 2, "out": {"limit": 10}})", 4479},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    sandbox::ScopedFault fault(c.method.libraryCall, ParseJson(c.answer));
    const Reply reply = CallWith(c.method, "", backup_file_.c_str());
    EXPECT_EQ(reply.code, c.code);
    const std::vector<std::string> used = IdsOf(c.method.libraryCall);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(IdsOf(kRemove), used);
    EXPECT_FALSE(SessionExists(used[0]));
  }
}

TEST_F(SessionOrPathTest, AReleaseThatThrowsOnTheWayOutStillLeavesTheReply) {
  for (const Method& method : kMethods) {
    // The session opened here is removed, and the service list freed, on the way
    // out; either may throw, as the library does when its database fails.
    for (const char* call : {kRemove, "VLIBCSzListFree"}) {
      if (std::string(call) == "VLIBCSzListFree" && !method.takesServices) continue;
      SCOPED_TRACE(std::string(method.name) + ", " + call);
      Reset();
      sandbox::AddFault(call, ParseJson(R"({"throw": "disk I/O error"})"));
      const Reply reply = CallWith(method, "", backup_file_.c_str());
      EXPECT_EQ(reply.replies, 1);
      EXPECT_TRUE(reply.success) << reply.code;
      EXPECT_EQ(sandbox::JournalOf(call).size(), 1u);
    }
  }
}

TEST_F(SessionOrPathTest, ServiceListIsCompleteBeforeTheSessionOpensAndFreedAfterItsRemoval) {
  for (const Method& method : kMethods) {
    if (!method.takesServices) continue;
    SCOPED_TRACE(method.name);
    Reset();
    EXPECT_TRUE(CallWith(method, "", backup_file_.c_str()).success);
    const std::vector<std::string> order = {
        "VLIBCSzListAlloc", "VLIBCSzListPush", kCreate,
        method.libraryCall, kRemove,           "VLIBCSzListFree"};
    EXPECT_EQ(CallsAmong(order), order);

    // A selection that cannot be read never opens a session.
    Reset();
    Json::Value params = ParseJson(method.params);
    params["category_or_service_ids"] = "user";
    params["cfx_id"] = "";
    params["cfx_path"] = backup_file_;
    const Reply reply = Call(method.handler, params);
    EXPECT_EQ(reply.code, 4401);
    EXPECT_TRUE(sandbox::JournalOf(kCreate).empty());
    EXPECT_EQ(sandbox::JournalOf("VLIBCSzListFree").size(), 1u);
    EXPECT_TRUE(log_.lines().empty());
  }
}

TEST_F(SessionOrPathTest, NeitherSessionNorPathIs4401WithoutALibraryCall) {
  for (const Method& method : kMethods) {
    SCOPED_TRACE(method.name);
    for (const char* cfxId : {static_cast<const char*>(nullptr), ""}) {
      Reset();
      const Reply reply = CallWith(method, cfxId, nullptr);
      EXPECT_EQ(reply.replies, 1);
      EXPECT_EQ(reply.code, 4401);
      EXPECT_TRUE(reply.detail.isNull());
      EXPECT_TRUE(sandbox::JournalOf(kCreate).empty());
      EXPECT_TRUE(sandbox::JournalOf(method.libraryCall).empty());
      EXPECT_TRUE(sandbox::JournalOf(kRemove).empty());
      EXPECT_TRUE(log_.lines().empty());
    }
  }
}

TEST_F(SessionOrPathTest, RefusedPathIsMappedLoggedAndNothingIsListed) {
  for (const Method& method : kMethods) {
    SCOPED_TRACE(method.name);
    Reset();
    sandbox::ScopedFault fault(kCreate, Answer(-8));
    const Reply reply = CallWith(method, "", "/some/file.cfx");
    EXPECT_EQ(reply.code, 4454);
    EXPECT_TRUE(reply.detail.isNull());
    testsupport::ExpectLogged(
        log_, "config_restore",
        {"ConfigRestore::taskCreate() failed, szImportPath=[/some/file.cfx]"});
    EXPECT_TRUE(sandbox::JournalOf(method.libraryCall).empty());
    EXPECT_TRUE(sandbox::JournalOf(kRemove).empty());
  }
}

TEST_F(SessionOrPathTest, RefusalThatLeftAnIdRemovesIt) {
  for (const Method& method : kMethods) {
    SCOPED_TRACE(method.name);
    Reset();
    sandbox::ScopedFault fault(kCreate, Answer(-4, ParseJson(R"({"id": "confbkp_rst_left"})")));
    EXPECT_EQ(CallWith(method, "", backup_file_.c_str()).code, 4474);
    EXPECT_EQ(IdsOf(kRemove), std::vector<std::string>{"confbkp_rst_left"});
    EXPECT_TRUE(sandbox::JournalOf(method.libraryCall).empty());
  }
}

TEST_F(SessionOrPathTest, EmptyPathReachesTheLibraryAsItIs) {
  for (const Method& method : kMethods) {
    SCOPED_TRACE(method.name);
    Reset();
    const Reply reply = CallWith(method, "", "");
    EXPECT_FALSE(reply.success);
    ASSERT_EQ(sandbox::JournalOf(kCreate).size(), 1u);
    EXPECT_EQ(sandbox::JournalOf(kCreate)[0].args["path"], Json::Value(""));
    EXPECT_TRUE(sandbox::JournalOf(method.libraryCall).empty());
  }
}

// The opening itself, where the caller's preset code and id string are visible.
TEST_F(SessionOrPathTest, OpeningLeavesThePresetCodeWithoutAPathAndTheIdStringAsItWas) {
  const auto noPath = sandbox::NewRequest(ParseJson(R"({"cfx_id": ""})"), "admin");
  std::string id;
  int code = 1234;
  EXPECT_EQ(ConfigRestoreOpenSession(noPath.get(), id, &code), -1);
  EXPECT_EQ(code, 1234);
  EXPECT_TRUE(id.empty());
  EXPECT_TRUE(sandbox::JournalOf(kCreate).empty());

  Json::Value params;
  params["cfx_path"] = backup_file_;
  const auto withPath = sandbox::NewRequest(params, "admin");
  {
    sandbox::ScopedFault fault(kCreate, Answer(-3, ParseJson(R"({"id": "confbkp_rst_left"})")));
    EXPECT_EQ(ConfigRestoreOpenSession(withPath.get(), id, &code), -1);
    EXPECT_EQ(code, 4429);
    EXPECT_EQ(id, "confbkp_rst_left");  // removed in the library, not cleared here
    EXPECT_EQ(IdsOf(kRemove), std::vector<std::string>{"confbkp_rst_left"});
  }

  std::string opened;
  code = 1234;
  EXPECT_EQ(ConfigRestoreOpenSession(withPath.get(), opened, &code), 0);
  EXPECT_EQ(code, 1234);
  EXPECT_TRUE(SessionExists(opened));
}

}  // namespace
