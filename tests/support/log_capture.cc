// The syslog interposer behind LogCapture. Records go to a file opened for each
// line with O_APPEND, so lines written by a forked export worker survive it.
#include "tests/support/log_capture.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

constexpr int kLogErr = 3;  // <syslog.h> is not included: this file defines its functions

// The capture file; empty while no capture is active. Fixed storage so a forked
// child reads it without allocation.
char gCapturePath[4096];

// Rewrites "%m" into the text of `savedErrno`, as syslog does.
std::string ExpandErrno(const char* fmt, int savedErrno) {
  std::string out;
  for (const char* p = fmt; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == '%') {
      out += "%%";
      ++p;
    } else if (p[0] == '%' && p[1] == 'm') {
      for (const char* e = strerror(savedErrno); *e != '\0'; ++e) {
        if (*e == '%') out += '%';
        out += *e;
      }
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

void Record(int priority, const char* fmt, va_list args) {
  const int savedErrno = errno;
  const std::string format = ExpandErrno(fmt, savedErrno);
  va_list copy;
  va_copy(copy, args);
  const int length = vsnprintf(nullptr, 0, format.c_str(), copy);
  va_end(copy);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) vsnprintf(&text[0], text.size() + 1, format.c_str(), args);

  if (gCapturePath[0] == '\0') {
    fprintf(stderr, "syslog(%d): %s\n", priority, text.c_str());
  } else {
    // One write per record: a record of a child never interleaves with ours.
    std::string record;
    const std::int32_t header[2] = {priority, static_cast<std::int32_t>(text.size())};
    record.append(reinterpret_cast<const char*>(header), sizeof header);
    record += text;
    const int fd = open(gCapturePath, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t ignored = write(fd, record.data(), record.size());
      (void)ignored;
      close(fd);
    }
  }
  errno = savedErrno;
}

}  // namespace

extern "C" {

void vsyslog(int priority, const char* fmt, va_list args) { Record(priority, fmt, args); }

void syslog(int priority, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Record(priority, fmt, args);
  va_end(args);
}

void __vsyslog_chk(int priority, int, const char* fmt, va_list args) {
  Record(priority, fmt, args);
}

void __syslog_chk(int priority, int, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Record(priority, fmt, args);
  va_end(args);
}

}  // extern "C"

namespace testsupport {

LogCapture::LogCapture() {
  if (gCapturePath[0] != '\0') throw std::logic_error("a LogCapture is already active");
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velt-log-XXXXXX";
  const int fd = mkstemp(&pattern[0]);
  if (fd < 0) throw std::runtime_error("mkstemp failed for the log capture");
  close(fd);
  if (pattern.size() >= sizeof gCapturePath) throw std::runtime_error("capture path too long");
  path_ = pattern;
  strcpy(gCapturePath, path_.c_str());
}

LogCapture::~LogCapture() {
  gCapturePath[0] = '\0';
  unlink(path_.c_str());
}

std::vector<LogEntry> LogCapture::entries() const {
  std::ifstream in(path_, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<LogEntry> out;
  std::size_t pos = 0;
  std::int32_t header[2];
  while (pos + sizeof header <= data.size()) {
    memcpy(header, data.data() + pos, sizeof header);
    pos += sizeof header;
    const std::size_t length = static_cast<std::size_t>(header[1]);
    LogEntry entry;
    entry.priority = header[0];
    entry.text = data.substr(pos, length);
    entry.message = entry.text;
    const std::size_t colon = entry.text.find(':');
    const std::size_t space = entry.text.find(' ');
    if (colon != std::string::npos && space != std::string::npos && colon < space &&
        space > colon + 1 && entry.text.find_first_not_of("0123456789", colon + 1) == space) {
      entry.unit = entry.text.substr(0, colon);
      entry.line = std::stoi(entry.text.substr(colon + 1, space - colon - 1));
      entry.message = entry.text.substr(space + 1);
    }
    out.push_back(entry);
    pos += length;
  }
  return out;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (const LogEntry& entry : entries()) out.push_back(entry.text);
  return out;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const LogEntry& entry : entries()) out.push_back(entry.message);
  return out;
}

void ExpectLogged(const LogCapture& log, const std::string& unit,
                  const std::vector<std::string>& messages) {
  const std::vector<LogEntry> entries = log.entries();
  std::vector<std::string> got;
  for (const LogEntry& entry : entries) {
    got.push_back(entry.message);
    EXPECT_EQ(entry.priority, kLogErr) << entry.text;
    EXPECT_EQ(entry.unit, unit) << entry.text;
    EXPECT_GT(entry.line, 0) << entry.text;
  }
  EXPECT_EQ(got, messages);
}

void LogCapture::clear() {
  const int fd = open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd >= 0) close(fd);
}

}  // namespace testsupport
