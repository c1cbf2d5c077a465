#include "tests/support/stdout_capture.h"

#include <stdexcept>

namespace testsupport {

StdoutCapture::StdoutCapture() : saved_(stdout) {
  cookie_io_functions_t functions = {};
  functions.write = &StdoutCapture::Write;
  functions.close = &StdoutCapture::Close;
  standIn_ = fopencookie(this, "w", functions);
  if (standIn_ == nullptr) throw std::runtime_error("fopencookie failed");
  fflush(saved_);
  stdout = standIn_;
}

StdoutCapture::~StdoutCapture() {
  stdout = saved_;
  if (!closed_) fclose(standIn_);
}

ssize_t StdoutCapture::Write(void* cookie, const char* data, size_t size) {
  static_cast<StdoutCapture*>(cookie)->text_.append(data, size);
  return static_cast<ssize_t>(size);
}

int StdoutCapture::Close(void* cookie) {
  static_cast<StdoutCapture*>(cookie)->closed_ = true;
  return 0;
}

}  // namespace testsupport
