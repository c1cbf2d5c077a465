// Captures what the code under test writes to the system log. The test program
// defines syslog and its variants itself (they take precedence over libc's), so
// every line the module logs, in this process or a child forked from it,
// reaches the active capture.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct LogEntry {
  int priority;
  std::string text;     // the whole line
  std::string unit;     // from a "unit:line " prefix, else empty
  int line = -1;        // from the prefix, else -1
  std::string message;  // the text after the prefix (the whole text without one)
};

// Collects the log lines written while it exists; at most one at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, in order, with %m already expanded.
  std::vector<LogEntry> entries() const;
  // The texts of entries().
  std::vector<std::string> lines() const;
  // The messages of entries(), prefix removed.
  std::vector<std::string> messages() const;
  // Forgets the lines so far.
  void clear();

 private:
  std::string path_;
};

// Expects exactly `messages`, in order, each at LOG_ERR with the prefix of
// `unit` and a line number.
void ExpectLogged(const LogCapture& log, const std::string& unit,
                  const std::vector<std::string>& messages);

}  // namespace testsupport
