// A file descriptor owned by one object: closed when it goes, or at once by
// closeNow() where the close's result matters (a written file).
#pragma once

#include <unistd.h>

namespace sandbox {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return fd_; }
  // Closes now and reports the result.
  bool CloseNow() {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace sandbox
