// The system log as the module's processes get it: linked before libc, so the
// syslog calls below are the library's.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Standard error goes to a file while the object lives; text() reads it.
class StderrFile {
 public:
  StderrFile() {
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velt-syslog-XXXXXX";
    int fd = mkstemp(&path_[0]);
    saved_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrFile() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    unlink(path_.c_str());
  }
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  std::string path_;
  int saved_;
};

TEST(SystemLogTest, EachMessageIsOneEscapedLineOnStandardError) {
  const std::string pid = std::to_string(getpid());
  const std::string longValue(3000, 'v');
  std::string text;
  {
    StderrFile err;
    openlog("velt-test", LOG_PID | LOG_PERROR, LOG_USER);
    errno = ENOENT;
    syslog(LOG_ERR, "%s:%d folder [%s]: %m", "unit", 7, "a\r\nFORGED");
    syslog(LOG_ERR, "long [%s]", longValue.c_str());
    setlogmask(LOG_UPTO(LOG_WARNING));
    syslog(LOG_INFO, "filtered out");
    setlogmask(LOG_UPTO(LOG_DEBUG));
    closelog();
    openlog("velt-test", LOG_PERROR, LOG_USER);
    syslog(LOG_NOTICE, "no pid\n");
    closelog();
    openlog("velt-test", LOG_PID, LOG_USER);
    syslog(LOG_ERR, "not copied");
    closelog();
    text = err.Text();
  }
  EXPECT_EQ(text, "velt-test[" + pid + "]: unit:7 folder [a#015#012FORGED]: " +
                      std::string(std::strerror(ENOENT)) + "\n" + "velt-test[" + pid + "]: long [" +
                      longValue + "]\n" + "velt-test: no pid\n");
}

TEST(SystemLogTest, ErrnoIsKeptAcrossACall) {
  openlog("velt-test", 0, LOG_USER);
  errno = EACCES;
  syslog(LOG_ERR, "something");
  EXPECT_EQ(errno, EACCES);
  closelog();
}

}  // namespace
