#include "platform/webapi/api.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/state/temp_state.h"
#include "sandbox/webapi/host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Downloads into a file of the test's state folder instead of standard output.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = state_.Path() + "/response";
    fd_ = open(sink_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd_, 0);
    sandbox::SetDownloadFd(fd_);
  }
  void TearDown() override {
    sandbox::SetDownloadFd(1);
    close(fd_);
  }

  std::string Written() const {
    std::ifstream in(sink_, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }
  std::string File(const std::string& content) {
    std::string path = state_.Path() + "/file.cfx";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  sandbox::TempStateDir state_;
  std::string sink_;
  int fd_ = -1;
};

std::string Head(size_t length, const std::string& extra = "") {
  return "Status: 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(length) + "\r\n" + extra + "\r\n";
}

TEST_F(DownloadTest, SendsHeadersThenTheWholeFile) {
  std::string content(5 * 1024 * 1024 + 17, '\0');
  std::mt19937 random(7);
  for (char& c : content) c = static_cast<char>(random());
  std::string path = File(content);

  VELT::APIDownload download;
  EXPECT_TRUE(download.SetHeader("content-disposition", "attachment; filename=\"a b.cfx\""));
  download.SetXSendFileDisabled();
  EXPECT_TRUE(download.Output(path));
  std::string expected =
      Head(content.size(), "content-disposition: attachment; filename=\"a b.cfx\"\r\n") + content;
  std::string written = Written();
  EXPECT_EQ(written.size(), expected.size());
  EXPECT_TRUE(written == expected);
  EXPECT_FALSE(download.Output(path));  // one body per response
  EXPECT_EQ(Written().size(), expected.size());
}

TEST_F(DownloadTest, AnEmptyFileWithoutHeaders) {
  VELT::APIDownload download;
  EXPECT_TRUE(download.Output(File("")));
  EXPECT_EQ(Written(), Head(0));
}

TEST_F(DownloadTest, NothingIsWrittenForAFileThatCannotBeSent) {
  for (const std::string& path : {state_.Path() + "/missing", state_.Path(), std::string()}) {
    SCOPED_TRACE(path);
    VELT::APIDownload download;
    EXPECT_FALSE(download.Output(path));
  }
  EXPECT_EQ(Written(), "");
}

TEST_F(DownloadTest, AReaderThatWentAwayEndsTheDownloadWithFalse) {
  std::string path = File(std::string(1024 * 1024, 'x'));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  sandbox::SetDownloadFd(fds[1]);
  VELT::APIDownload download;
  EXPECT_FALSE(download.Output(path));  // and this process is still here
  close(fds[1]);
  sigset_t pending;
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST_F(DownloadTest, ANonBlockingPipeGetsTheWholeFile) {
  std::string content(3 * 1024 * 1024, 'y');
  std::string path = File(content);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  pid_t reader = fork();
  if (reader == 0) {  // a slow reader, so the pipe fills up
    close(fds[1]);
    size_t total = 0;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0; total += n) usleep(10);
    _exit(total == Head(content.size()).size() + content.size() ? 0 : 1);
  }
  close(fds[0]);
  sandbox::SetDownloadFd(fds[1]);
  VELT::APIDownload download;
  EXPECT_TRUE(download.Output(path));
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The web server reads the entry through a pipe: what arrives there must be
// the file byte for byte, also when it is larger than the pipe and the reader
// is slower than the writer.
TEST_F(DownloadTest, APipeGetsTheFileByteForByte) {
  std::string content(3 * 1024 * 1024 + 4099, '\0');
  std::mt19937 random(11);
  for (char& c : content) c = static_cast<char>(random());
  std::string path = File(content);
  std::string received = state_.Path() + "/received";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t reader = fork();
  if (reader == 0) {
    close(fds[1]);
    int into = open(received.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char buffer[8192];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0; usleep(5)) {
      if (write(into, buffer, static_cast<size_t>(n)) != n) _exit(1);
    }
    _exit(close(into) == 0 ? 0 : 1);
  }
  close(fds[0]);
  sandbox::SetDownloadFd(fds[1]);
  VELT::APIDownload download;
  EXPECT_TRUE(download.Output(path));
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(received, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  std::string expected = Head(content.size()) + content;
  EXPECT_EQ(all.str().size(), expected.size());
  EXPECT_TRUE(all.str() == expected);
}

// The kernel's calls, failing with a chosen errno once the file's offset
// reaches a chosen point; until then each call stops short of that point.
struct KernelFault {
  int error = 0;  // 0: never fails
  off_t from = 0;
};
KernelFault spliceFault;
KernelFault sendfileFault;
int spliceCalls = 0;
int sendfileCalls = 0;

size_t Allowed(const KernelFault& fault, off_t offset, size_t size) {
  if (fault.error == 0 || offset >= fault.from) return size;
  return std::min<size_t>(size, static_cast<size_t>(fault.from - offset));
}

ssize_t FaultySplice(int in, loff_t* offset, int out, size_t size) {
  ++spliceCalls;
  if (spliceFault.error != 0 && *offset >= spliceFault.from) {
    errno = spliceFault.error;
    return -1;
  }
  return splice(in, offset, out, nullptr, Allowed(spliceFault, *offset, size), SPLICE_F_MOVE);
}

ssize_t FaultySendfile(int out, int in, off_t* offset, size_t size) {
  ++sendfileCalls;
  if (sendfileFault.error != 0 && *offset >= sendfileFault.from) {
    errno = sendfileFault.error;
    return -1;
  }
  return sendfile(out, in, offset, Allowed(sendfileFault, *offset, size));
}

// Each way of sending the body, made to fail by turns: where the kernel says
// it cannot do this one (ENOSYS, EINVAL), the rest of the file goes the next
// way from where it stopped; any other error ends the download with false.
TEST_F(DownloadTest, KernelRefusalsFallBackToTheNextWayOtherErrorsFail) {
  constexpr off_t kMiB = 1024 * 1024;
  struct Case {
    const char* label;
    bool to_pipe;
    KernelFault splice, sendfile;
    bool sent;
    bool splice_used, sendfile_used;
  } cases[] = {
      // clang-format off
      // label                              to pipe  splice fault    sendfile fault      sent   spliced sent by sendfile
      {"pipe: splice first",                  true,  {},              {EIO, 0},           true,  true,  false},
      {"pipe: no splice, sendfile",           true,  {ENOSYS, 0},     {},                 true,  true,  true},
      {"pipe: cannot splice these",           true,  {EINVAL, 0},     {},                 true,  true,  true},
      {"pipe: splice stops part way",         true,  {EINVAL, kMiB},  {},                 true,  true,  true},
      {"pipe: neither, so a buffer",          true,  {ENOSYS, 0},     {EINVAL, 0},        true,  true,  true},
      {"pipe: both stop part way",            true,  {ENOSYS, kMiB},  {EINVAL, 2 * kMiB}, true,  true,  true},
      {"pipe: splice read error",             true,  {EIO, kMiB},     {},                 false, true,  false},
      {"pipe: sendfile read error",           true,  {ENOSYS, 0},     {EIO, kMiB},        false, true,  true},
      {"file: sendfile",                      false, {EIO, 0},        {},                 true,  false, true},
      {"file: no sendfile, so a buffer",      false, {},              {ENOSYS, kMiB},     true,  false, true},
      {"file: sendfile error",                false, {},              {EIO, kMiB},        false, false, true},
      // clang-format on
  };
  std::string content(3 * kMiB + 123, '\0');
  std::mt19937 random(5);
  for (char& c : content) c = static_cast<char>(random());
  const std::string path = File(content);
  const std::string expected = Head(content.size()) + content;
  sandbox::SetDownloadKernel({FaultySplice, FaultySendfile});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    spliceFault = c.splice;
    sendfileFault = c.sendfile;
    spliceCalls = sendfileCalls = 0;
    std::string received;
    bool sent;
    if (c.to_pipe) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      std::thread reader([&] {
        char buffer[65536];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, n);
        close(fds[0]);
      });
      sandbox::SetDownloadFd(fds[1]);
      VELT::APIDownload download;
      sent = download.Output(path);
      close(fds[1]);
      reader.join();
    } else {
      ASSERT_EQ(ftruncate(fd_, 0), 0);
      ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);
      sandbox::SetDownloadFd(fd_);
      VELT::APIDownload download;
      sent = download.Output(path);
      received = Written();
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(spliceCalls > 0, c.splice_used);
    EXPECT_EQ(sendfileCalls > 0, c.sendfile_used);
    if (c.sent) {
      EXPECT_EQ(received.size(), expected.size());
      EXPECT_TRUE(received == expected);
    } else {
      // A failed body is short, never padded or repeated, so the client sees it cut.
      EXPECT_LT(received.size(), expected.size());
      EXPECT_EQ(received, expected.substr(0, received.size()));
    }
  }
  sandbox::SetDownloadKernel({});
  sandbox::SetDownloadFd(fd_);
}

TEST_F(DownloadTest, HeadersThatWouldBreakTheBlockAreRefused) {
  struct Case {
    std::string name;
    std::string value;
  } refused[] = {
      {"content-disposition", "a\r\nSet-Cookie: x"},
      {"content-disposition", "a\nb"},
      {"content-disposition", "a\rb"},
      {"content-disposition", std::string("a\0b", 3)},
      {"content-disposition", "bell\x07"},
      {"", "x"},
      {"bad name", "x"},
      {"bad:name", "x"},
      {"name\r\n", "x"},
      {"Content-Length", "1"},
      {"status", "302 Found"},
  };
  VELT::APIDownload download;
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name + " / " + c.value);
    EXPECT_FALSE(download.SetHeader(c.name, c.value));
  }
  EXPECT_TRUE(download.SetHeader("X-Tab", "a\tb"));
  EXPECT_TRUE(download.Output(File("12")));
  EXPECT_EQ(Written(), Head(2, "X-Tab: a\tb\r\n") + "12");
}

TEST_F(DownloadTest, PlannedHeaderAnswersItsResultAndAddsNothing) {
  struct Case {
    const char* answer;
    bool result;
  } cases[] = {
      {R"({"result": true})", true},
      {R"({"result": false})", false},
      {R"({})", false},
      {R"({"errno": 5})", false},
      {R"({"result": null})", false},
      {R"({"result": "yes"})", false},
      {R"({"result": 1})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Json::Value answer;
    std::istringstream(c.answer) >> answer;
    sandbox::ScopedFault fault("APIDownload::SetHeader", answer, 1);
    VELT::APIDownload download;
    EXPECT_EQ(download.SetHeader("content-disposition", "attachment"), c.result);
  }
  // A planned call does no real work: the header never reaches the response.
  VELT::APIDownload download;
  {
    sandbox::ScopedFault fault("APIDownload::SetHeader", Json::Value(Json::objectValue), 1);
    download.SetHeader("content-disposition", "attachment");
  }
  EXPECT_TRUE(download.Output(File("12")));
  EXPECT_EQ(Written(), Head(2) + "12");
}

TEST_F(DownloadTest, CallsAreJournalledAndCanBePlanned) {
  Json::Value fail;
  fail["result"] = false;
  sandbox::ScopedFault fault("APIDownload::Output", fail, 1);
  std::string path = File("x");
  VELT::APIDownload download;
  download.SetHeader("content-disposition", "attachment");
  EXPECT_FALSE(download.Output(path));
  EXPECT_EQ(Written(), "");
  int before = sandbox::DownloadsWritten();
  EXPECT_TRUE(download.Output(path));
  EXPECT_EQ(sandbox::DownloadsWritten(), before + 1);

  std::vector<sandbox::JournalEntry> journal = sandbox::ReadJournal();
  std::vector<std::string> calls;
  for (const auto& entry : journal) calls.push_back(entry.call);
  EXPECT_EQ(calls, (std::vector<std::string>{"APIDownload::APIDownload", "APIDownload::SetHeader",
                                             "APIDownload::Output", "APIDownload::Output"}));
  EXPECT_EQ(journal[2].args["path"], path);
}

}  // namespace
