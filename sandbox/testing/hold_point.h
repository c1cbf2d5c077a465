// A point where a planned call waits for the test ({"hold": path()} in an
// answer, or a step that holds there): the test sees the call arrive and lets
// it go, so that nothing waits for a time.
#pragma once

#include <string>

namespace sandbox {

// A fifo in a fresh folder of its own under $TMPDIR (or /tmp), outside any
// state, so that a test can remove the state while a call is held.
class HoldPoint {
 public:
  HoldPoint();
  // Lets a held call go (or one that arrives while it ends, a second call
  // included) and removes the fifo.
  ~HoldPoint();
  HoldPoint(const HoldPoint&) = delete;
  HoldPoint& operator=(const HoldPoint&) = delete;

  const std::string& path() const { return path_; }

  // Returns once a call is held here (blocks until then).
  void WaitReached();
  // Lets the held call go on; WaitReached() first.
  void Release();

 private:
  std::string folder_;
  std::string path_;
  int writer_ = -1;
};

}  // namespace sandbox
