// The test's end of a hold: open for writing to meet the held call, close to release it.
#include "sandbox/testing/hold_point.h"

#include "sandbox/testing/temp_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sandbox {

HoldPoint::HoldPoint() {
  folder_ = MakeTempFolder("velt-hold-");
  path_ = folder_ + "/hold";
  if (mkfifo(path_.c_str(), 0600) != 0) {
    const int saved = errno;
    rmdir(folder_.c_str());
    throw std::runtime_error(std::string("cannot make a fifo: ") + std::strerror(saved));
  }
}

HoldPoint::~HoldPoint() {
  if (writer_ < 0) {
    // A writer that never blocks: a call held now, or one that opens the
    // fifo before it is gone, meets it and reads the end at once.
    writer_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  unlink(path_.c_str());
  if (writer_ >= 0) close(writer_);
  rmdir(folder_.c_str());
}

void HoldPoint::WaitReached() {
  if (writer_ >= 0) return;
  do {
    writer_ = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  } while (writer_ < 0 && errno == EINTR);
  if (writer_ < 0)
    throw std::runtime_error(std::string("cannot open the fifo: ") + std::strerror(errno));
}

void HoldPoint::Release() {
  if (writer_ >= 0) close(writer_);
  writer_ = -1;
}

}  // namespace sandbox
