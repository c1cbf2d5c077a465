#include "config_restore/restore_session.h"

#include "config_restore/handler_fixture.h"
#include "config_restore/host_fixture.h"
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
  const char* method;  // as the host names it (version 1)
  APIHandler handler;
  const char* libraryCall;  // the call that works on the session
  const char* params;       // what the method needs besides cfx_id and cfx_path
  bool takesServices;       // builds a service-ID list before the session opens
};

const Method kMethods[] = {
    {"list v1", "list", ConfigRestoreList_v1, "ConfigRestore::taskTreeGet", "{}", false},
    {"list_conflict", "list_conflict", ConfigRestoreListConflict_v1,
     "ConfigRestore::taskUGConflictList",
     R"({"category_or_service_ids": ["user"], "types": ["user"]})", true},
    {"check", "check", ConfigRestoreCheck_v1, "ConfigRestore::taskAccountCheck",
     R"({"category_or_service_ids": ["user"]})", true},
};

const char kCreate[] = "ConfigRestore::taskCreate";
const char kRemove[] = "ConfigRestore::taskRemove";
const char kFree[] = "VLIBCSzListFree";
const char kSetSuccess[] = "APIResponse::SetSuccess";
const char kSetError[] = "APIResponse::SetError";

class SessionOrPathTest : public restore_test::HandlerTest {
 protected:
  void Reset() {
    sandbox::ClearJournal();
    sandbox::ClearFaults();
    log_.clear();
  }

  static Json::Value ParamsOf(const Method& method, const char* cfxId, const char* cfxPath) {
    Json::Value params = ParseJson(method.params);
    if (cfxId != nullptr) params["cfx_id"] = cfxId;
    if (cfxPath != nullptr) params["cfx_path"] = cfxPath;
    return params;
  }
  static Reply CallWith(const Method& method, const char* cfxId, const char* cfxPath) {
    return Call(method.handler, ParamsOf(method, cfxId, cfxPath));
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

TEST_F(SessionOrPathTest, AReleaseThatThrowsPassesToTheHostWithNoReply) {
  const Json::Value throws = ParseJson(R"({"throw": "disk I/O error"})");
  for (const Method& method : kMethods) {
    // The session opened here is removed, and the service list freed, before
    // the reply; either may throw, as the library does when its database fails,
    // after the library call succeeded or refused.
    for (const char* call : {kRemove, kFree}) {
      if (std::string(call) == kFree && !method.takesServices) continue;
      for (const bool refused : {false, true}) {
        SCOPED_TRACE(std::string(method.name) + ", " + call + (refused ? ", refused" : ""));
        const Json::Value params = ParamsOf(method, "", backup_file_.c_str());
        const auto plan = [&] {
          Reset();
          sandbox::AddFault(call, throws);
          if (refused) {
            sandbox::AddFault(method.libraryCall,
                              Answer(-2, ParseJson(R"({"error": -2, "tree": null})")));
          }
        };

        plan();
        const restore_test::Thrown thrown = restore_test::RunCatching(method.handler, params);
        EXPECT_TRUE(thrown.threw);
        EXPECT_EQ(thrown.what, "disk I/O error");
        EXPECT_EQ(thrown.replies, 0);
        EXPECT_TRUE(CallsAmong({kSetSuccess, kSetError}).empty());
        EXPECT_EQ(sandbox::JournalOf(call).size(), 1u);
        EXPECT_EQ(sandbox::JournalOf(method.libraryCall).size(), 1u);
        // What was not released yet is released on the way out, once.
        EXPECT_EQ(sandbox::JournalOf(kRemove).size(), 1u);
        EXPECT_EQ(sandbox::JournalOf(kFree).size(), method.takesServices ? 1u : 0u);

        plan();
        const entry::Dispatched answer = restore_test::DispatchRestore(1, method.method, params);
        EXPECT_EQ(answer.outcome.kind, entry::Outcome::Kind::kError);
        EXPECT_EQ(answer.outcome.code, 109);
        const std::vector<std::string> lines = log_.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), std::string("VELT.Backup.Config.Restore 1 ") + method.method +
                                    " threw: disk I/O error");
      }
    }
  }
}

TEST_F(SessionOrPathTest, ALibraryCallThatThrowsStillReleasesEverythingAndPassesOn) {
  for (const Method& method : kMethods) {
    SCOPED_TRACE(method.name);
    Reset();
    sandbox::AddFault(method.libraryCall, ParseJson(R"({"throw": "database is locked"})"));
    // Releases that throw while the first exception unwinds must not end the process.
    sandbox::AddFault(kRemove, ParseJson(R"({"throw": "disk I/O error"})"));
    sandbox::AddFault(kFree, ParseJson(R"({"throw": "disk I/O error"})"));
    const restore_test::Thrown thrown =
        restore_test::RunCatching(method.handler, ParamsOf(method, "", backup_file_.c_str()));
    EXPECT_TRUE(thrown.threw);
    EXPECT_EQ(thrown.what, "database is locked");
    EXPECT_EQ(thrown.replies, 0);
    EXPECT_EQ(sandbox::JournalOf(kRemove).size(), 1u);
    EXPECT_EQ(sandbox::JournalOf(kFree).size(), method.takesServices ? 1u : 0u);
  }
}

TEST_F(SessionOrPathTest, ServiceListIsCompleteBeforeTheSessionOpensAndFreedAfterItsRemoval) {
  for (const Method& method : kMethods) {
    if (!method.takesServices) continue;
    SCOPED_TRACE(method.name);
    Reset();
    EXPECT_TRUE(CallWith(method, "", backup_file_.c_str()).success);
    const std::vector<std::string> order = {"VLIBCSzListAlloc", "VLIBCSzListPush", kCreate,
                                            method.libraryCall, kRemove,           kFree,
                                            kSetSuccess};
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
    EXPECT_EQ(CallsAmong({kFree, kSetError}), (std::vector<std::string>{kFree, kSetError}));
    EXPECT_TRUE(log_.lines().empty());
  }
}

TEST_F(SessionOrPathTest, ListIsFreedBeforeTheReplyOnEveryOutcomeOfTheLibrary) {
  struct Case {
    const char* what;
    const Method& method;
    const char* answer;  // null: the library's own answer
    const char* reply;
  };
  // clang-format off
  const Case cases[] = {
      {"list_conflict: listed",     kMethods[1], nullptr,                                   kSetSuccess},
      {"list_conflict: user limit", kMethods[1], R"({"result": 1, "out": {"limit": 100}})", kSetError},
      {"list_conflict: failed",     kMethods[1], R"({"result": -1, "out": {"error": -4}})", kSetError},
      {"check: passed",             kMethods[2], nullptr,                                   kSetSuccess},
      {"check: not passed",         kMethods[2], R"({"result": 1})",                        kSetError},
      {"check: failed",             kMethods[2], R"({"result": -1, "out": {"error": -7}})", kSetError},
  };
  // clang-format on
  for (const Case& c : cases) {
    for (const bool named : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (named ? ", named session" : ", path"));
      Reset();
      const std::string id = named ? OpenBackup() : "";
      if (c.answer != nullptr) sandbox::AddFault(c.method.libraryCall, ParseJson(c.answer));
      const Reply reply = CallWith(c.method, id.c_str(), backup_file_.c_str());
      EXPECT_EQ(reply.replies, 1);
      std::vector<std::string> order = {c.method.libraryCall, kFree, c.reply};
      if (!named) order.insert(order.begin() + 1, kRemove);
      EXPECT_EQ(CallsAmong({c.method.libraryCall, kRemove, kFree, kSetSuccess, kSetError}), order);
    }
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

TEST_F(SessionOrPathTest, ARemovalOfTheLeftIdThatThrowsIsTriedOnceAndPasses) {
  for (const Method& method : kMethods) {
    SCOPED_TRACE(method.name);
    Reset();
    sandbox::AddFault(kCreate, Answer(-4, ParseJson(R"({"id": "confbkp_rst_left"})")));
    sandbox::AddFault(kRemove, ParseJson(R"({"throw": "disk I/O error"})"));
    const restore_test::Thrown thrown =
        restore_test::RunCatching(method.handler, ParamsOf(method, "", backup_file_.c_str()));
    EXPECT_TRUE(thrown.threw);
    EXPECT_EQ(thrown.what, "disk I/O error");
    EXPECT_EQ(thrown.replies, 0);
    // Unwinding finds nothing left to remove: the opening already tried.
    EXPECT_EQ(CallsAmong({kCreate, kRemove}), (std::vector<std::string>{kCreate, kRemove}));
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
