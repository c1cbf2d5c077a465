#include "config_restore/upload.h"

#include "config_restore/handler_fixture.h"
#include "config_restore/host_fixture.h"
#include "sandbox/backup/appliance_settings.h"
#include "sandbox/taskmanager/task_store.h"
#include "tests/support/scoped_folder.h"

#include <dirent.h>

#include <fstream>
#include <iterator>

namespace {

using restore_test::Answer;
using restore_test::IdsOf;
using restore_test::Logged;
using restore_test::ParseJson;
using restore_test::Reply;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The program and arguments of every VLIBCExec call, as one string each.
std::vector<std::string> Programs() {
  std::vector<std::string> runs;
  for (const sandbox::JournalEntry& entry : sandbox::JournalOf("VLIBCExec")) {
    std::string run = entry.args["program"].asString();
    for (const Json::Value& arg : entry.args["args"]) run += " " + arg.asString();
    runs.push_back(run);
  }
  return runs;
}

class UploadTest : public restore_test::HandlerTest {
 protected:
  void SetUp() override {
    restore_test::HandlerTest::SetUp();
    upload_ = uploads_.path() + "/up1234";
    repack_ = uploads_.path() + "/up123";
    backupBytes_ = ReadFile(backup_file_);
    ASSERT_FALSE(backupBytes_.empty());
  }

  // Stores `bytes` where the host would have put the upload, and uploads it.
  Reply UploadBytes(const std::string& bytes) {
    WriteFile(upload_, bytes);
    return UploadStored();
  }
  Reply UploadStored() {
    Json::Value params;
    params["cfx_file"] = "backup.cfx";
    params["cfx_file_tmp"] = upload_;
    return Call(ConfigRestoreUpload_v1, params);
  }

  testsupport::ScopedFolder uploads_;
  std::string upload_;
  std::string repack_;
  std::string backupBytes_;
};

TEST_F(UploadTest, IntactFileOpensASessionAndAnswersItsVersion) {
  const Reply reply = UploadBytes(backupBytes_);
  ASSERT_TRUE(reply.success) << reply.code;
  EXPECT_EQ(reply.replies, 1);
  const std::string id = reply.payload["cfx_id"].asString();
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(reply.payload["cfx_version"].asString(), sandbox::ReadApplianceSettings().cfx_version);
  EXPECT_EQ(reply.payload.size(), 2u);

  // Only gunzip's test ran; the file was handed on as it came.
  EXPECT_EQ(Programs(), std::vector<std::string>{"/bin/gunzip -t " + upload_});
  EXPECT_EQ(ReadFile(upload_), backupBytes_);
  ASSERT_EQ(sandbox::JournalOf("ConfigRestore::taskCreate").size(), 1u);
  EXPECT_EQ(sandbox::JournalOf("ConfigRestore::taskCreate")[0].args["path"].asString(), upload_);
  EXPECT_TRUE(sandbox::JournalOf("ConfigRestore::taskRemove").empty());
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(SessionExists(id));
}

TEST_F(UploadTest, FileThatIsNotGzipReachesTheLibraryUnchanged) {
  const std::string bytes = "this is not a backup file\n";
  const Reply reply = UploadBytes(bytes);
  EXPECT_FALSE(reply.success);
  EXPECT_EQ(reply.code, 4401);  // the library's "not a backup file"
  EXPECT_TRUE(reply.detail.isNull());
  EXPECT_EQ(Programs(), std::vector<std::string>{"/bin/gunzip -t " + upload_});
  EXPECT_EQ(ReadFile(upload_), bytes);
  EXPECT_EQ(sandbox::JournalOf("ConfigRestore::taskCreate").size(), 1u);
  EXPECT_TRUE(Logged(log_, "ConfigRestore::taskCreate() failed, path=[" + upload_ + "]"));
}

TEST_F(UploadTest, GzipWithTrailingDataIsRepackedInPlaceAndOpened) {
  const Reply reply = UploadBytes(backupBytes_ + "trailing bytes after the gzip member");
  ASSERT_TRUE(reply.success) << reply.code;
  EXPECT_FALSE(reply.payload["cfx_id"].asString().empty());

  const std::vector<std::string> expected = {
      "/bin/gunzip -t " + upload_,
      "/bin/gunzip -S 4 " + upload_,
      "/bin/gzip " + repack_,
  };
  EXPECT_EQ(Programs(), expected);
  // The upload path holds a clean gzip file now, and nothing else is left.
  EXPECT_EQ(FolderEntries(uploads_.path()), std::vector<std::string>{"up1234"});
  EXPECT_EQ(VLIBCExec("/bin/gunzip", "-t", upload_.c_str(), nullptr, nullptr), 0);
  ASSERT_EQ(sandbox::JournalOf("ConfigRestore::taskCreate").size(), 1u);
  EXPECT_EQ(sandbox::JournalOf("ConfigRestore::taskCreate")[0].args["path"].asString(), upload_);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(UploadTest, DecompressionWithoutWarningIsLoggedAndTheUploadOpenedAsItIs) {
  const std::string bytes = backupBytes_ + "trailing";
  Json::Value answer = Answer(1);
  answer["match"]["args"] = ParseJson(R"(["-S", "4"])");
  answer["match"]["args"].append(upload_);
  sandbox::ScopedFault fault("VLIBCExec", answer);
  UploadBytes(bytes);

  EXPECT_EQ(Programs(),
            (std::vector<std::string>{"/bin/gunzip -t " + upload_, "/bin/gunzip -S 4 " + upload_}));
  EXPECT_TRUE(Logged(log_, "unknown format: gunzip -t [2] but gunzip -S [1]"));
  EXPECT_EQ(ReadFile(upload_), bytes);
  ASSERT_EQ(sandbox::JournalOf("ConfigRestore::taskCreate").size(), 1u);
  EXPECT_EQ(sandbox::JournalOf("ConfigRestore::taskCreate")[0].args["path"].asString(), upload_);
}

TEST_F(UploadTest, FailedCompressionIsLoggedAndLeavesTheDecompressedFile) {
  Json::Value answer = Answer(1);
  answer["match"]["program"] = "/bin/gzip";
  sandbox::ScopedFault fault("VLIBCExec", answer);
  const Reply reply = UploadBytes(backupBytes_ + "trailing");

  EXPECT_EQ(reply.code, 4401);
  EXPECT_TRUE(reply.detail.isNull());
  testsupport::ExpectLogged(
      log_, "config_restore",
      {"gzip failed, ret=[1], originpath=[" + upload_ + "], path[" + repack_ + "]"});
  EXPECT_EQ(FolderEntries(uploads_.path()), std::vector<std::string>{"up123"});
  EXPECT_TRUE(sandbox::JournalOf("ConfigRestore::taskCreate").empty());
}

TEST_F(UploadTest, FailedRenameIsLoggedWithErrnoAndItsText) {
  // gzip "succeeds" without writing its file, so the rename finds no source.
  Json::Value answer = Answer(0);
  answer["match"]["program"] = "/bin/gzip";
  sandbox::ScopedFault fault("VLIBCExec", answer);
  const Reply reply = UploadBytes(backupBytes_ + "trailing");

  EXPECT_EQ(reply.code, 4401);
  EXPECT_TRUE(reply.detail.isNull());
  testsupport::ExpectLogged(
      log_, "config_restore",
      {"rename(" + repack_ + ".gz, " + upload_ + ") failed, errno=[2/No such file or directory]"});
  EXPECT_TRUE(sandbox::JournalOf("ConfigRestore::taskCreate").empty());
}

TEST_F(UploadTest, GateRefusalComesBeforeAnyWork) {
  struct Case {
    unsigned int action;
    int code;
  };
  const Case cases[] = {{0x10000000, 4407}, {0x20000000, 4431}, {0x40000000, 4431},
                        {0x2, 4409},        {0x0, 4409},        {0x8, 4409}};
  WriteFile(upload_, backupBytes_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    sandbox::ClearJournal();
    Json::Value out;
    out["action"] = c.action;
    Json::Value answer;
    answer["result"] = false;
    answer["out"] = out;
    sandbox::ScopedFault fault("System::canRestore", answer);
    const Reply reply = UploadStored();
    EXPECT_EQ(reply.replies, 1);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_TRUE(reply.detail.isNull());
    EXPECT_TRUE(sandbox::JournalOf("VLIBCExec").empty());
    EXPECT_TRUE(sandbox::JournalOf("ConfigRestore::taskCreate").empty());
    // Not even the upload's path is read before the gate answers.
    EXPECT_TRUE(sandbox::JournalOf("APIRequest::GetParam").empty());
    EXPECT_TRUE(sandbox::JournalOf("APIRequest::HasParam").empty());
  }
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(UploadTest, BlockedApplianceRefusesWithItsAction) {
  sandbox::SetApplianceSetting("block_action", std::to_string(0x20000000));
  EXPECT_EQ(UploadBytes(backupBytes_).code, 4431);
  EXPECT_TRUE(sandbox::JournalOf("VLIBCExec").empty());
}

TEST_F(UploadTest, MissingUploadPathIsLogged) {
  for (const char* params :
       {R"({"cfx_file": "a.cfx"})", R"({"cfx_file": "a.cfx", "cfx_file_tmp": ""})"}) {
    SCOPED_TRACE(params);
    log_.clear();
    const Reply reply = Call(ConfigRestoreUpload_v1, ParseJson(params));
    EXPECT_EQ(reply.code, 4401);
    EXPECT_TRUE(reply.detail.isNull());
    testsupport::ExpectLogged(log_, "config_restore", {"upload file failed"});
  }
  EXPECT_TRUE(sandbox::JournalOf("VLIBCExec").empty());
}

TEST_F(UploadTest, LibraryRefusalIsMappedAndOnlyOtherOsCarriesTheName) {
  struct Case {
    int result;
    int code;
    const char* detail;
  };
  const Case cases[] = {{-4, 4474, R"({"os_name": "OtherOS"})"},
                        {-3, 4429, "null"},
                        {-8, 4454, "null"},
                        {-7, 4436, "null"},
                        {7, 4401, "null"}};
  WriteFile(upload_, backupBytes_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    log_.clear();
    sandbox::ScopedFault fault("ConfigRestore::taskCreate",
                               Answer(c.result, ParseJson(R"({"os_name": "OtherOS"})")));
    const Reply reply = UploadStored();
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.detail, ParseJson(c.detail));
    testsupport::ExpectLogged(log_, "config_restore",
                              {"ConfigRestore::taskCreate() failed, path=[" + upload_ + "]"});
  }
}

TEST_F(UploadTest, FileOfAnotherSystemIsRefusedWithThatSystemsName) {
  const std::string made = sandbox::ReadApplianceSettings().os_name;
  sandbox::SetApplianceSetting("os_name", "AnotherOS");
  const Reply reply = UploadBytes(backupBytes_);
  EXPECT_EQ(reply.code, 4474);
  Json::Value detail;
  detail["os_name"] = made;
  EXPECT_EQ(reply.detail, detail);
  EXPECT_TRUE(sandbox::ListTasks().empty());
}

TEST_F(UploadTest, FailureLeavesNoSessionBehind) {
  // A refusal that still wrote an id: that id is removed.
  WriteFile(upload_, backupBytes_);
  {
    sandbox::ScopedFault fault("ConfigRestore::taskCreate",
                               Answer(-6, ParseJson(R"({"id": "confbkp_rst_left"})")));
    EXPECT_EQ(UploadStored().code, 4401);
    EXPECT_EQ(IdsOf("ConfigRestore::taskRemove"), std::vector<std::string>{"confbkp_rst_left"});
  }
  // A session whose version cannot be read is removed again, silently.
  sandbox::ClearJournal();
  log_.clear();
  sandbox::ScopedFault fault("ConfigRestore::taskVersionGet", Answer(-1));
  const Reply reply = UploadStored();
  EXPECT_EQ(reply.code, 4401);
  EXPECT_TRUE(reply.detail.isNull());
  EXPECT_TRUE(log_.lines().empty());
  const std::vector<std::string> removed = IdsOf("ConfigRestore::taskRemove");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(IdsOf("ConfigRestore::taskVersionGet"), removed);
  EXPECT_FALSE(SessionExists(removed[0]));
  EXPECT_TRUE(sandbox::ListTasks().empty());
}

TEST_F(UploadTest, ARemovalThatThrowsPassesToTheHostWithNoReply) {
  // The new session is removed again when its version cannot be read, or when
  // a refused opening left an id; the removal throws, as the library does when
  // its database fails.
  struct Case {
    const char* what;
    const char* call;
    Json::Value answer;
  };
  const Case cases[] = {
      {"version unreadable", "ConfigRestore::taskVersionGet", Answer(-1)},
      {"refused, id left", "ConfigRestore::taskCreate",
       Answer(-3, ParseJson(R"({"id": "confbkp_rst_left"})"))},
  };
  Json::Value params;
  params["cfx_file"] = "backup.cfx";
  params["cfx_file_tmp"] = upload_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto plan = [&] {
      WriteFile(upload_, backupBytes_);
      sandbox::ClearFaults();
      sandbox::ClearJournal();
      log_.clear();
      sandbox::AddFault(c.call, c.answer);
      sandbox::AddFault("ConfigRestore::taskRemove", ParseJson(R"({"throw": "disk I/O error"})"));
    };

    plan();
    const restore_test::Thrown thrown = restore_test::RunCatching(ConfigRestoreUpload_v1, params);
    EXPECT_TRUE(thrown.threw);
    EXPECT_EQ(thrown.what, "disk I/O error");
    EXPECT_EQ(thrown.replies, 0);
    EXPECT_EQ(sandbox::JournalOf("ConfigRestore::taskRemove").size(), 1u);
    EXPECT_TRUE(sandbox::JournalOf("APIResponse::SetError").empty());

    plan();
    const entry::Dispatched answer = restore_test::DispatchRestore(1, "upload", params);
    EXPECT_EQ(answer.outcome.kind, entry::Outcome::Kind::kError);
    EXPECT_EQ(answer.outcome.code, 109);
    const std::vector<std::string> lines = log_.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "VELT.Backup.Config.Restore 1 upload threw: disk I/O error");
  }
  sandbox::ClearFaults();
}

}  // namespace
