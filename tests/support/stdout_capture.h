// Stands in for the process's standard output while a handler that closes it
// runs: `stdout` is swapped for an in-memory stream and put back afterwards.
#pragma once

#include <cstdio>
#include <string>

namespace testsupport {

class StdoutCapture {
 public:
  StdoutCapture();
  // Restores the real stdout; closes the stand-in unless the code under test did.
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // True once the code under test has called fclose on the stand-in.
  bool closed() const { return closed_; }
  // What was written to the stand-in.
  const std::string& text() const { return text_; }

 private:
  static ssize_t Write(void* cookie, const char* data, size_t size);
  static int Close(void* cookie);

  FILE* saved_;
  FILE* standIn_;
  bool closed_ = false;
  std::string text_;
};

}  // namespace testsupport
