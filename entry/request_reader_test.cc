#include "entry/request_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/writer.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace entry {
namespace {

std::string Compact(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

class RequestReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/entry_reader_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    uploads_ = root_ + "/uploads";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Reads a call whose body is `body`, sent with `content_type`.
  std::optional<EntryError> Read(const std::string& method, const std::string& query,
                                 const std::string& content_type, const std::string& body,
                                 Call& call, const ReadLimits& limits = ReadLimits(),
                                 std::string content_length = "") {
    std::string body_path = root_ + "/body";
    std::ofstream(body_path, std::ios::binary) << body;
    int fd = open(body_path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    if (content_length.empty()) content_length = std::to_string(body.size());
    CgiRequest cgi{method, query, content_type, content_length, "admin"};
    auto error = ReadCall(cgi, fd, limits, uploads_, call);
    close(fd);
    return error;
  }

  // Names left in the upload folder.
  std::vector<std::string> UploadFolderEntries() {
    std::vector<std::string> names;
    if (!std::filesystem::exists(uploads_)) return names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(uploads_)) {
      names.push_back(e.path().string());
    }
    return names;
  }

  std::string root_;
  std::string uploads_;
};

const char kCall[] = "api=VELT.Backup.Config.Backup&version=1&method=status";

TEST_F(RequestReaderTest, ParametersAreTypedByTheirTransport) {
  struct Case {
    const char* label;
    std::string request_method, query, content_type, body;
    std::string params;
  } cases[] = {
      {"query", "GET",
       std::string(kCall) + "&task_id=confbkp_bkp_1&overwrite=true&ids=%5B%22all%22%5D&q=%22x%22",
       "", "", R"({"ids":["all"],"overwrite":true,"q":"x","task_id":"confbkp_bkp_1"})"},
      {"urlencoded body wins over query", "POST", std::string(kCall) + "&task_id=a",
       "application/x-www-form-urlencoded", "task_id=b&n=5", R"({"n":5,"task_id":"b"})"},
      {"json body keeps its types", "POST", "", "application/json; charset=utf-8",
       R"({"api":"VELT.Backup.Config.Backup","version":1,"method":"status","task_id":"5","n":5})",
       R"({"n":5,"task_id":"5"})"},
      {"client cannot name the stored upload", "POST",
       std::string(kCall) + "&cfx_file_tmp=/etc/passwd", "application/x-www-form-urlencoded",
       "cfx_file_tmp=%2Fetc%2Fshadow&cfx_file=x.cfx", R"({"cfx_file":"x.cfx"})"},
      {"json body cannot name it either", "POST", kCall, "application/json",
       R"({"cfx_file_tmp":"/etc/passwd"})", "{}"},
      {"HEAD reads no body", "HEAD", kCall, "application/json", "not json", "{}"},
      {"numbers that fit, and text that only holds one", "GET",
       std::string(kCall) + "&s=%221e999%22&tiny=1e-999&path=/tmp/1e999", "", "",
       R"({"path":"/tmp/1e999","s":"1e999","tiny":0.0})"},
  };
  for (const Case& c : cases) {
    Call call;
    auto error = Read(c.request_method, c.query, c.content_type, c.body, call);
    ASSERT_FALSE(error) << c.label << ": " << error->message;
    EXPECT_EQ(call.api, "VELT.Backup.Config.Backup") << c.label;
    EXPECT_EQ(call.version, 1) << c.label;
    EXPECT_EQ(call.method, "status") << c.label;
    EXPECT_EQ(Compact(call.params), c.params) << c.label;
  }
}

std::string Multipart(const std::string& file_name, const std::string& contents,
                      const std::string& extra_fields = "") {
  return "--BB\r\nContent-Disposition: form-data; name=\"api\"\r\n\r\nVELT.Backup.Config.Restore"
         "\r\n--BB\r\nContent-Disposition: form-data; name=\"version\"\r\n\r\n1"
         "\r\n--BB\r\nContent-Disposition: form-data; name=\"method\"\r\n\r\nupload" +
         extra_fields +
         "\r\n--BB\r\nContent-Disposition: form-data; name=\"cfx_file\"; filename=\"" + file_name +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + contents + "\r\n--BB--\r\n";
}

const char kMultipartType[] = "multipart/form-data; boundary=BB";

// `body` without its final "\r\n--BB--\r\n": every part complete, the body unclosed.
std::string WithoutClosingDelimiter(const std::string& body) {
  return body.substr(0, body.size() - std::string("\r\n--BB--\r\n").size());
}

TEST_F(RequestReaderTest, UploadIsStoredAndRemovedWithTheCall) {
  std::string contents("\x1f\x8b\x08\0binary\r\n--B", 15);
  std::string extra =
      "\r\n--BB\r\nContent-Disposition: form-data; name=\"cfx_file_tmp\"\r\n\r\n/etc/passwd";
  std::string stored;
  {
    Call call;
    auto error = Read("POST", "", kMultipartType,
                      Multipart("C:\\Users\\me\\conf.cfx", contents, extra), call);
    ASSERT_FALSE(error) << error->message;
    EXPECT_EQ(call.method, "upload");
    EXPECT_EQ(call.params["cfx_file"].asString(), "conf.cfx");
    stored = call.params["cfx_file_tmp"].asString();
    ASSERT_TRUE(call.upload);
    EXPECT_EQ(stored, call.upload->Path());
    EXPECT_EQ(stored.rfind(uploads_ + "/", 0), 0u) << stored;
    std::ifstream in(stored, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), contents);
    struct stat st;
    ASSERT_EQ(stat(uploads_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // What a re-pack leaves beside the upload goes with it.
    std::ofstream(stored.substr(0, stored.size() - 1) + ".gz") << "left";
  }
  EXPECT_FALSE(std::filesystem::exists(stored));
  EXPECT_TRUE(UploadFolderEntries().empty());
}

TEST_F(RequestReaderTest, RefusalsCarryTheirCodes) {
  ReadLimits small;
  small.upload_bytes = 1000;
  small.field_bytes = 300;
  struct Case {
    const char* label;
    std::string request_method, query, content_type, body, content_length;
    int code;
    std::string message;
  } cases[] = {
      {"PUT", "PUT", kCall, "", "", "", kHttpMethodNotAllowed, "use GET or POST"},
      {"no api", "GET", "version=1&method=list", "", "", "", kMalformedRequest, "api is missing"},
      {"no method", "GET", "api=A&version=1", "", "", "", kMalformedRequest, "method is missing"},
      {"no version", "GET", "api=A&method=list", "", "", "", kMalformedRequest,
       "version is missing"},
      {"version not a number", "GET", "api=A&method=list&version=one", "", "", "",
       kMalformedRequest, "version is not a positive integer"},
      {"version zero", "GET", "api=A&method=list&version=0", "", "", "", kMalformedRequest,
       "version is not a positive integer"},
      {"broken escape", "GET", std::string(kCall) + "&x=%2", "", "", "", kMalformedRequest,
       "malformed query string"},
      {"bad length", "POST", kCall, "application/json", "{}", "2x", kMalformedRequest,
       "bad Content-Length"},
      {"body shorter than its length", "POST", kCall, "application/json", "{}", "10",
       kMalformedRequest, "the body ended early"},
      {"unknown content type", "POST", kCall, "text/plain", "hello", "", kMalformedRequest,
       "unsupported Content-Type: text/plain"},
      {"json array body", "POST", kCall, "application/json", "[1]", "", kMalformedRequest,
       "the body is not a JSON object"},
      {"json with trailing text", "POST", kCall, "application/json", "{} x", "", kMalformedRequest,
       "the body is not a JSON object"},
      {"json number out of range", "POST", kCall, "application/json", R"({"task_id": 1e999})", "",
       kMalformedRequest, "the number 1e999 in the JSON body is out of range"},
      {"json number out of range, shortened", "POST", kCall, "application/json",
       "{\"n\": [-1" + std::string(60, '0') + "e300]}", "", kMalformedRequest,
       "the number -1" + std::string(38, '0') + "... in the JSON body is out of range"},
      {"json out of range and broken", "POST", kCall, "application/json", R"({"n": 1e999,})", "",
       kMalformedRequest, "the body is not a JSON object"},
      {"query number out of range", "GET", std::string(kCall) + "&n=-1e400", "", "", "",
       kMalformedRequest, "the number -1e400 in n is out of range"},
      {"form number out of range", "POST", kCall, "application/x-www-form-urlencoded",
       "ids=%5B1e999%5D", "", kMalformedRequest, "the number 1e999 in ids is out of range"},
      {"multipart number out of range beside an upload", "POST", "", kMultipartType,
       Multipart("a.cfx", "1",
                 "\r\n--BB\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n1e999"),
       "", kMalformedRequest, "the number 1e999 in n is out of range"},
      {"json nested too deeply", "POST", kCall, "application/json",
       "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}", "", kMalformedRequest,
       "the JSON body is nested too deeply"},
      {"multipart without boundary", "POST", kCall, "multipart/form-data", "x", "",
       kMalformedRequest, "multipart body without a usable boundary"},
      {"broken multipart", "POST", "", kMultipartType, "--BB\r\nnonsense\r\n\r\n", "",
       kMalformedRequest, "malformed multipart body"},
      {"two files", "POST", "", kMultipartType,
       Multipart("a", "1",
                 "\r\n--BB\r\nContent-Disposition: form-data; name=\"cfx_file\"; "
                 "filename=\"b\"\r\n\r\n2"),
       "", kMalformedRequest, "more than one file in cfx_file"},
      {"form body over the field limit", "POST", kCall, "application/x-www-form-urlencoded",
       "a=" + std::string(400, 'x'), "", kRequestTooLarge,
       "the request body is over the limit of 300 bytes"},
      {"multipart fields over the field limit", "POST", "", kMultipartType,
       Multipart("a", "1",
                 "\r\n--BB\r\nContent-Disposition: form-data; name=\"big\"\r\n\r\n" +
                     std::string(400, 'x')),
       "", kRequestTooLarge, "the form fields are over the limit of 300 bytes"},
      {"upload over the limit", "POST", "", kMultipartType,
       Multipart("big.cfx", std::string(1001, 'z')), "", kRequestTooLarge,
       "the uploaded file is over the limit of 1000 bytes"},
      {"multipart without its closing delimiter", "POST", "", kMultipartType,
       WithoutClosingDelimiter(Multipart("a.cfx", "123")), "", kMalformedRequest,
       "malformed multipart body"},
      {"closing delimiter cut short", "POST", "", kMultipartType,
       WithoutClosingDelimiter(Multipart("a.cfx", "123")) + "\r\n--BB-", "", kMalformedRequest,
       "malformed multipart body"},
      {"length far over the limit", "POST", "", kMultipartType, "", "99999999", kRequestTooLarge,
       "the upload is over the limit of 1000 bytes"},
  };
  for (const Case& c : cases) {
    Call call;
    auto error =
        Read(c.request_method, c.query, c.content_type, c.body, call, small, c.content_length);
    ASSERT_TRUE(error) << c.label;
    EXPECT_EQ(error->code, c.code) << c.label << ": " << error->message;
    EXPECT_EQ(error->message, c.message) << c.label;
    EXPECT_FALSE(call.upload) << c.label;
    EXPECT_TRUE(UploadFolderEntries().empty()) << c.label;
  }
}

TEST_F(RequestReaderTest, UploadFolderThatCannotBeMadeIsAnInternalError) {
  std::ofstream(root_ + "/file") << "not a folder";
  uploads_ = root_ + "/file/uploads";
  Call call;
  auto error = Read("POST", "", kMultipartType, Multipart("x.cfx", "123"), call);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kInternalError);
  EXPECT_EQ(error->message, "cannot create the upload folder " + uploads_ + ": Not a directory");
  EXPECT_FALSE(call.upload);
  EXPECT_FALSE(call.params.isMember("cfx_file"));
}

// A full disk, as a file size limit: the write of the upload fails part way.
TEST_F(RequestReaderTest, UploadThatCannotBeWrittenIsAnInternalError) {
  const std::string body = Multipart("x.cfx", std::string(64 * 1024, 'z'));
  const std::string body_path = root_ + "/body";
  std::ofstream(body_path, std::ios::binary) << body;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only this process is limited, so nothing else of the test is cut short.
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    const int fd = open(body_path.c_str(), O_RDONLY);
    CgiRequest cgi{"POST", "", kMultipartType, std::to_string(body.size()), "admin"};
    Call call;
    const auto error = ReadCall(cgi, fd, ReadLimits(), uploads_, call);
    const bool ok = error && error->code == kInternalError &&
                    error->message == "cannot store the uploaded file" && !call.upload &&
                    UploadFolderEntries().empty();
    if (!ok) fprintf(stderr, "refusal: %s\n", error ? error->message.c_str() : "(none)");
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A browser sends every file input of a form; only cfx_file is stored, and the
// fields after another file still count.
TEST_F(RequestReaderTest, AnotherFilePartIsSkippedToItsEnd) {
  // Longer than the parser's window, with text that looks like a delimiter but is not one.
  const std::string other = std::string(200 * 1024, 'o') + "\r\n--B\r\nx--BB" + std::string(9, 'p');
  const std::string body =
      "--BB\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"a.jpg\"\r\n\r\n" + other +
      "\r\n--BB\r\nContent-Disposition: form-data; name=\"api\"\r\n\r\nVELT.Backup.Config.Restore" +
      "\r\n--BB\r\nContent-Disposition: form-data; name=\"version\"\r\n\r\n1" +
      "\r\n--BB\r\nContent-Disposition: form-data; name=\"method\"\r\n\r\nlist" +
      "\r\n--BB\r\nContent-Disposition: form-data; name=\"cfx_id\"\r\n\r\n\"confbkp_rst_1\"" +
      "\r\n--BB--\r\n";
  Call call;
  auto error = Read("POST", "", kMultipartType, body, call);
  ASSERT_FALSE(error) << error->message;
  EXPECT_EQ(call.api, "VELT.Backup.Config.Restore");
  EXPECT_EQ(call.version, 1);
  EXPECT_EQ(call.method, "list");
  EXPECT_EQ(Compact(call.params), R"({"cfx_id":"confbkp_rst_1"})");
  EXPECT_FALSE(call.upload);
  EXPECT_TRUE(UploadFolderEntries().empty());
}

// The descriptor of this process that is open on `path`, or -1.
int DescriptorOn(const std::string& path) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == path) return std::stoi(e.path().filename());
  }
  return -1;
}

// The path of the file the reader stores in `uploads` (made already, empty),
// once the reader has written to it: followed with inotify from the folder of
// the uploads down to the file, never looked for on a clock.
std::string StoredOnceWritten(int inotify, const std::string& uploads) {
  std::string folder;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = read(inotify, buffer, sizeof buffer);
    if (n <= 0) return std::string();
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (folder.empty() && (event->mask & IN_CREATE) && (event->mask & IN_ISDIR)) {
        folder = uploads + "/" + event->name;
        inotify_add_watch(inotify, folder.c_str(), IN_MODIFY);
      } else if (!folder.empty() && (event->mask & IN_MODIFY)) {
        return folder + "/" + event->name;
      }
    }
    // Written before its folder was watched: then it is there already.
    if (!folder.empty()) {
      for (const auto& e : std::filesystem::directory_iterator(folder)) {
        if (e.is_regular_file() && e.file_size() > 0) return e.path().string();
      }
    }
  }
}

// The stored file's close is where some file systems report a write that did
// not reach the disk: the upload is then an internal error and nothing stays.
TEST_F(RequestReaderTest, UploadWhoseCloseFailsIsAnInternalError) {
  const std::string body = Multipart("x.cfx", "contents");
  // Everything up to the last byte of the file's part but a delimiter's tail,
  // so that the whole file is written before the close.
  const size_t held = std::string("B--\r\n").size();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(mkdir(uploads_.c_str(), 0700), 0);
  const int inotify = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(inotify, 0);
  ASSERT_GE(inotify_add_watch(inotify, uploads_.c_str(), IN_CREATE), 0);
  std::string stored;
  std::thread client([&] {
    const std::string first = body.substr(0, body.size() - held);
    EXPECT_EQ(write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
    // Once the file is written, its descriptor goes away under the reader, as a failing close.
    stored = StoredOnceWritten(inotify, uploads_);
    const int fd = stored.empty() ? -1 : DescriptorOn(stored);
    EXPECT_GE(fd, 0) << "the upload was never opened";
    if (fd >= 0) close(fd);
    EXPECT_EQ(write(fds[1], body.data() + first.size(), held), static_cast<ssize_t>(held));
    close(fds[1]);
  });
  CgiRequest cgi{"POST", "", kMultipartType, std::to_string(body.size()), "admin"};
  Call call;
  const auto error = ReadCall(cgi, fds[0], ReadLimits(), uploads_, call);
  client.join();
  close(fds[0]);
  close(inotify);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kInternalError);
  EXPECT_EQ(error->message, "cannot store the uploaded file");
  EXPECT_FALSE(call.upload);
  EXPECT_FALSE(call.params.isMember("cfx_file_tmp"));
  EXPECT_FALSE(stored.empty());
  EXPECT_TRUE(UploadFolderEntries().empty());
}

TEST_F(RequestReaderTest, UploadAtTheLimitPasses) {
  ReadLimits small;
  small.upload_bytes = 1000;
  Call call;
  auto error =
      Read("POST", "", kMultipartType, Multipart("x.cfx", std::string(1000, 'z')), call, small);
  ASSERT_FALSE(error) << error->message;
  EXPECT_EQ(call.upload->Size(), 1000u);
}

}  // namespace
}  // namespace entry
