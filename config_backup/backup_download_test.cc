#include "config_backup/backup_api.h"
#include "platform/taskmanager/task.h"
#include "platform/veltbackup/config_restore.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/testing/process_end.h"
#include "sandbox/testing/temp_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/module_call.h"
#include "tests/support/scoped_folder.h"
#include "tests/support/stdout_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

namespace {

using testsupport::ExpectLogged;
using testsupport::Handle;
using testsupport::ParseJson;
using testsupport::Reply;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// `text` with every "{dir}" replaced by `dir`.
std::string Expand(std::string text, const std::string& dir) {
  for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

// A finished export made by hand: a real export folder in /tmp holding a backup
// file of random bytes, and its record.
class BackupDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 random(7);
    std::string bytes(200000, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    body_ = bytes;
    std::ofstream(file_, std::ios::binary) << body_;
    out_ = output_.path() + "/response";
  }

  // A record under a fresh id: finished when it has a folder or an error code.
  void StoreRecord(const char* folder, const char* path, int errCode = 0) {
    id_ = QOR::TaskUtil::getUniqueID("@administrators", "confbkp_bkp_");
    QOR::Task task("@administrators", id_);
    task.setCreatePid(getpid());
    if (folder != nullptr) task.setProperty("cfx_folder", Json::Value(Expand(folder, dir())));
    if (path != nullptr) task.setProperty("cfx_path", Json::Value(Expand(path, dir())));
    if (errCode != 0) task.setProperty("err_code", Json::Value(errCode));
    if (folder != nullptr || errCode != 0) task.finish(false);
  }

  // Runs the download with the response going to a file and stdout swapped out.
  Reply Download(bool* stdoutClosed = nullptr) {
    Json::Value params(Json::objectValue);
    params["task_id"] = id_;
    const int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    testsupport::CallOptions options;
    options.downloadFd = fd;
    Reply reply;
    {
      testsupport::StdoutCapture standIn;
      reply = Handle(ConfigBackupDownload_v1, params, options);
      if (stdoutClosed != nullptr) *stdoutClosed = standIn.closed();
    }
    close(fd);
    return reply;
  }

  Reply Status() const {
    Json::Value params(Json::objectValue);
    params["task_id"] = id_;
    return Handle(ConfigBackupStatus_v1, params);
  }

  // The calls of the journal among `names`, in the order they were made.
  static std::vector<std::string> CallsAmong(const std::vector<std::string>& names) {
    std::vector<std::string> calls;
    for (const sandbox::JournalEntry& entry : sandbox::ReadJournal()) {
      if (std::find(names.begin(), names.end(), entry.call) != names.end())
        calls.push_back(entry.call);
    }
    return calls;
  }

  bool RecordExists() const {
    return std::unique_ptr<QOR::Task>(VELT::Backup::ConfigRestore::taskGet(id_.c_str())) != nullptr;
  }
  const std::string& dir() const { return folder_.path(); }

  sandbox::TempStateDir state_;
  testsupport::ScopedFolder folder_{"/tmp", "config_export_"};
  testsupport::ScopedFolder output_;
  std::string file_ = folder_.path() + "/tempConfig.cfx";
  std::string body_;
  std::string out_;
  std::string id_;
};

TEST_F(BackupDownload, RefusesWhatCannotBeVerifiedAndTouchesNothingOutside) {
  struct Case {
    const char* what;
    const char* folder;  // "cfx_folder" as stored, null: absent; {dir} is the export folder
    const char* path;    // "cfx_path" as stored
    int errCode;         // "err_code" of a failed export, 0: none
    std::vector<std::string> logged;
  };
  // clang-format off
  const Case cases[] = {
      {"still running",          nullptr, nullptr, 0,
       {"fail to get real path: , [No such file or directory]", "fail to verify the folder: "}},
      {"failed export",          nullptr, "{dir}/tempConfig.cfx", 4436,
       {"fail to get real path: , [No such file or directory]", "fail to verify the folder: "}},
      {"folder outside",         "/etc", "/etc/passwd", 0,
       {"fail to match the folder pattern, path: /etc", "fail to verify the folder: /etc"}},
      {"folder escapes by ..",   "{dir}/../../etc", "{dir}/tempConfig.cfx", 0,
       {"fail to match the folder pattern, path: /etc", "fail to verify the folder: {dir}/../../etc"}},
      {"file in another folder", "{dir}", "/etc/passwd", 0,
       {"fail to verify the file: /etc/passwd"}},
      {"file path not canonical", "{dir}", "{dir}//tempConfig.cfx", 0,
       {"fail to verify the file: {dir}//tempConfig.cfx"}},
      {"file not the backup file", "{dir}", "{dir}/other.cfx", 0,
       {"fail to verify the file: {dir}/other.cfx"}},
      {"folder without a file",  "{dir}", nullptr, 0,
       {"fail to verify the file: "}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::ClearJournal();
    StoreRecord(c.folder, c.path, c.errCode);
    testsupport::LogCapture log;
    const Reply reply = Download();
    EXPECT_EQ(reply.replies, 1);
    EXPECT_EQ(reply.code, 4401);
    EXPECT_TRUE(reply.detail.isNull());
    std::vector<std::string> logged;
    for (const std::string& line : c.logged) logged.push_back(Expand(line, dir()));
    ExpectLogged(log, "config_backup", logged);
    EXPECT_TRUE(RecordExists());
    EXPECT_TRUE(std::filesystem::is_directory(dir()));
    EXPECT_EQ(ReadFile(file_), body_);
    EXPECT_EQ(ReadFile(out_), "") << "nothing may be sent";
    EXPECT_TRUE(sandbox::JournalOf("APIDownload::Output").empty());
    EXPECT_TRUE(sandbox::JournalOf("removeAll").empty());
    EXPECT_TRUE(sandbox::JournalOf("Task::remove").empty());
    // A failed export keeps answering its stored code.
    if (c.errCode != 0) {
      EXPECT_EQ(Status().code, c.errCode);
    }
  }
}

TEST_F(BackupDownload, MissingFileRemovesTheRecordAndKeepsTheFolder) {
  StoreRecord("{dir}", "{dir}/tempConfig.cfx");
  std::filesystem::remove(file_);
  testsupport::LogCapture log;
  const Reply reply = Download();
  EXPECT_EQ(reply.code, 4401);
  ExpectLogged(log, "config_backup", {"missing cfx file"});
  EXPECT_FALSE(RecordExists());
  EXPECT_TRUE(std::filesystem::is_directory(dir()));
  EXPECT_TRUE(sandbox::JournalOf("removeAll").empty());
}

TEST_F(BackupDownload, EmptyDefaultNameDeletesFolderAndRecordSilently) {
  StoreRecord("{dir}", "{dir}/tempConfig.cfx");
  sandbox::ScopedFault noName("ConfigBackup::getCfxDefaultFileName",
                              ParseJson(R"({"result": ""})"));
  testsupport::LogCapture log;
  bool stdoutClosed = true;
  const Reply reply = Download(&stdoutClosed);
  EXPECT_EQ(reply.replies, 1);
  EXPECT_EQ(reply.code, 4401);
  // The error is the answer: output stays on, nothing is sent and no download is logged.
  EXPECT_TRUE(reply.outputEnabled);
  EXPECT_FALSE(stdoutClosed);
  EXPECT_TRUE(sandbox::JournalOf("APIDownload::Output").empty());
  EXPECT_TRUE(sandbox::JournalOf("ConfbkpLogSet").empty());
  ExpectLogged(log, "config_backup", {});
  EXPECT_FALSE(RecordExists());
  EXPECT_FALSE(std::filesystem::exists(dir()));
  EXPECT_EQ(ReadFile(out_), "");
}

TEST_F(BackupDownload, SendsTheFileOnceThenDeletesFolderAndRecord) {
  // The stored folder need not be canonical: its canonical form is what counts.
  StoreRecord(("/tmp//" + dir().substr(5) + "/").c_str(), "{dir}/tempConfig.cfx");
  sandbox::ScopedFault name("ConfigBackup::getCfxDefaultFileName",
                            ParseJson(R"({"result": "nas_20261222.cfx"})"));
  {
    testsupport::LogCapture log;
    bool stdoutClosed = false;
    const Reply reply = Download(&stdoutClosed);
    EXPECT_EQ(reply.replies, 0) << "a download sets no JSON result";
    EXPECT_FALSE(reply.outputEnabled);
    EXPECT_TRUE(stdoutClosed);
    ExpectLogged(log, "config_backup", {});
  }

  const std::string response = ReadFile(out_);
  const std::size_t end = response.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << response.substr(0, 200);
  const std::string headers = response.substr(0, end + 2);
  EXPECT_NE(headers.find("content-disposition: attachment; filename=\"nas_20261222.cfx\"\r\n"),
            std::string::npos)
      << headers;
  EXPECT_TRUE(response.compare(end + 4, std::string::npos, body_) == 0)
      << "the body must be the whole file, byte for byte";

  EXPECT_FALSE(std::filesystem::exists(dir()));
  EXPECT_FALSE(RecordExists());
  const std::vector<sandbox::JournalEntry> removed = sandbox::JournalOf("removeAll");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].args["path"].asString(), dir());
  const std::vector<sandbox::JournalEntry> logged = sandbox::JournalOf("ConfbkpLogSet");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].args,
            ParseJson(R"({"level": 5, "type": 1, "event": 303038529, "args": ["", "", "", ""]})"));
  // The response is complete and closed before the clean-up starts.
  const std::vector<sandbox::JournalEntry> sent = sandbox::JournalOf("APIDownload::Output");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_LT(sent[0].seq, logged[0].seq);
  EXPECT_LT(logged[0].seq, removed[0].seq);

  // Once only: the record is gone.
  testsupport::LogCapture again;
  const Reply second = Download();
  EXPECT_EQ(second.code, 4401);
  ExpectLogged(again, "config_backup", {"get export task [" + id_ + "] failed"});
}

TEST_F(BackupDownload, ResponseCallsComeInTheirOrderBeforeTheCleanUp) {
  StoreRecord("{dir}", "{dir}/tempConfig.cfx");
  sandbox::ClearJournal();
  const Reply reply = Download();
  EXPECT_EQ(reply.replies, 0);
  // The host's output goes off before the download exists; the path is never
  // handed to the web server; the folder goes before the record.
  const std::vector<std::string> order = {"APIResponse::SetEnableOutput",
                                          "APIDownload::APIDownload",
                                          "APIDownload::SetHeader",
                                          "APIDownload::SetXSendFileDisabled",
                                          "APIDownload::Output",
                                          "ConfbkpLogSet",
                                          "removeAll",
                                          "Task::remove"};
  EXPECT_EQ(CallsAmong(order), order);
  const std::vector<sandbox::JournalEntry> enable =
      sandbox::JournalOf("APIResponse::SetEnableOutput");
  ASSERT_EQ(enable.size(), 1u);
  EXPECT_EQ(enable[0].args["enable"], Json::Value(false));
}

TEST_F(BackupDownload, FailedOutputStillEndsTheResponseAndCleansUp) {
  StoreRecord("{dir}", "{dir}/tempConfig.cfx");
  sandbox::ScopedFault fail("APIDownload::Output", ParseJson(R"({"result": false})"));
  testsupport::LogCapture log;
  bool stdoutClosed = false;
  const Reply reply = Download(&stdoutClosed);
  EXPECT_EQ(reply.replies, 0) << "the result of Output is not examined";
  EXPECT_FALSE(reply.outputEnabled);
  EXPECT_TRUE(stdoutClosed);
  ExpectLogged(log, "config_backup", {});
  EXPECT_EQ(sandbox::JournalOf("ConfbkpLogSet").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir()));
  EXPECT_FALSE(RecordExists());
}

TEST_F(BackupDownload, ResponseStreamIsClosedBeforeTheLogEntryIsWritten) {
  StoreRecord("{dir}", "{dir}/tempConfig.cfx");
  // The log entry throws: whatever ran before it is visible when it does.
  sandbox::ScopedFault boom("ConfbkpLogSet", ParseJson(R"({"throw": "database is locked"})"));
  Json::Value params(Json::objectValue);
  params["task_id"] = id_;
  const int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  testsupport::CallOptions options;
  options.downloadFd = fd;
  {
    testsupport::StdoutCapture standIn;
    EXPECT_THROW(Handle(ConfigBackupDownload_v1, params, options), std::runtime_error);
    EXPECT_TRUE(standIn.closed());
  }
  close(fd);
  EXPECT_NE(ReadFile(out_).find(body_), std::string::npos) << "the file was sent whole";
}

}  // namespace

namespace {

Reply CallWithId(APIHandler handler, const std::string& id) {
  Json::Value params(Json::objectValue);
  params["task_id"] = id;
  return Handle(handler, params);
}

// The whole road, once with export folders in "/tmp" and once on a volume.
void StartPollDownloadOnce(const std::string& expectedPrefix) {
  testsupport::ScopedFolder output;
  const Reply started = Handle(ConfigBackupStart_v1);
  ASSERT_TRUE(started.success);
  const std::string id = started.payload["task_id"].asString();

  // Asked once the worker has ended, status gives the final answer.
  {
    std::unique_ptr<QOR::Task> record(VELT::Backup::ConfigRestore::taskGet(id.c_str()));
    ASSERT_TRUE(record);
    const pid_t worker = record->getCreatePid();
    record.reset();  // a reader held would keep the worker at its mark
    ASSERT_TRUE(sandbox::WaitForEnd(worker));
  }
  const Reply status = CallWithId(ConfigBackupStatus_v1, id);
  ASSERT_TRUE(status.success) << status.code;
  ASSERT_TRUE(status.payload["finish"].asBool());

  std::unique_ptr<QOR::Task> task(VELT::Backup::ConfigRestore::taskGet(id.c_str()));
  ASSERT_TRUE(task);
  const std::string folder = task->getStringProperty("cfx_folder", "");
  ASSERT_EQ(folder.rfind(expectedPrefix, 0), 0u) << folder;
  const std::string file = ReadFile(task->getStringProperty("cfx_path", ""));
  ASSERT_FALSE(file.empty());

  const std::string out = output.path() + "/response";
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  testsupport::CallOptions options;
  options.downloadFd = fd;
  Json::Value params(Json::objectValue);
  params["task_id"] = id;
  {
    testsupport::StdoutCapture standIn;
    Handle(ConfigBackupDownload_v1, params, options);
  }
  close(fd);
  const std::string response = ReadFile(out);
  const std::size_t end = response.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_NE(response.find("content-disposition: attachment; filename=\""), std::string::npos);
  EXPECT_TRUE(response.compare(end + 4, std::string::npos, file) == 0);
  EXPECT_FALSE(std::filesystem::exists(folder));

  EXPECT_EQ(CallWithId(ConfigBackupStatus_v1, id).code, 4401);
  EXPECT_EQ(CallWithId(ConfigBackupDownload_v1, id).code, 4401);
}

TEST(BackupRoad, ExportInTmp) {
  sandbox::TempStateDir state;
  StartPollDownloadOnce("/tmp/config_export");
}

TEST(BackupRoad, ExportOnAVolume) {
  sandbox::TempStateDir state;
  testsupport::ScopedNumberedFolder volume("/volume");
  if (volume.path().empty()) GTEST_SKIP() << "cannot make a volume folder at / here (needs root)";
  Json::Value answer;
  answer["out"]["path"] = volume.path();
  sandbox::ScopedFault onVolume("TempManager::maxVolume", answer, 0);
  StartPollDownloadOnce(volume.path() + "/@tmp/config_export");
}

}  // namespace
