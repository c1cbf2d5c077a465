// Reader holds as POSIX record locks on the state folder's lock file.
#include "sandbox/taskmanager/reader_hold.h"

#include "sandbox/state/state.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace sandbox {
namespace {

// This process's holds. POSIX locks belong to the process and closing any
// descriptor of the file drops them all, so the process keeps one descriptor
// and counts its holds per byte itself.
struct Holds {
  std::mutex mutex;
  int fd = -1;
  std::string dir;                           // the state folder `fd` belongs to
  std::map<long long, int> counts;           // byte -> holds on it
  std::map<const void*, long long> handles;  // handle -> its byte
};

Holds& H() {
  static Holds* holds = new Holds();  // never destroyed: handles may outlive statics
  return *holds;
}

// A child holds none of its parent's locks: it starts with no holds. The file
// stays open; its descriptor serves the child's own locks as well.
void PrepareFork() { H().mutex.lock(); }
void ParentAfterFork() { H().mutex.unlock(); }
void ChildAfterFork() {
  Holds& h = H();
  h.counts.clear();
  h.handles.clear();
  h.mutex.unlock();
}

long long ByteOf(const std::string& id) {
  std::uint32_t hash = 2166136261u;  // FNV-1a: the same in every process and build
  for (unsigned char c : id) {
    hash ^= c;
    hash *= 16777619u;
  }
  return static_cast<long long>(hash & 0x7fffffffu);  // within a 32-bit off_t
}

int Lock(int fd, int command, short type, long long byte) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(byte);
  lock.l_len = 1;
  int rc;
  do {
    rc = fcntl(fd, command, &lock);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The lock file of the current state folder (the caller holds the mutex), or
// -1 when there is none to open.
int FileLocked(Holds& h) {
  static std::once_flag atfork;
  std::call_once(atfork, [] { pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork); });
  std::string dir;
  try {
    dir = StateDir();
  } catch (const std::runtime_error&) {
    return -1;
  }
  if (h.fd >= 0 && h.dir == dir) return h.fd;
  if (h.fd >= 0) {
    // Another state folder (tests switch between them): the holds on the old
    // one's records end with its file.
    close(h.fd);
    h.fd = -1;
    h.counts.clear();
    h.handles.clear();
  }
  const std::string path = dir + "/" + kReaderLockFile;
  h.fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (h.fd >= 0) h.dir = dir;
  return h.fd;
}

}  // namespace

void HoldForReading(const void* handle, const std::string& id) {
  // Asked before the mutex, which a mark holds through its transaction. Inside
  // a transaction of our own a hold cannot wait: the mark being set may be
  // waiting for that very transaction.
  const bool mayWait = !InTransaction();
  Holds& h = H();
  std::lock_guard<std::mutex> lock(h.mutex);
  const int fd = FileLocked(h);
  if (fd < 0 || h.handles.count(handle)) return;
  const long long byte = ByteOf(id);
  int& count = h.counts[byte];
  if (count == 0 && Lock(fd, mayWait ? F_SETLKW : F_SETLK, F_RDLCK, byte) != 0) {
    h.counts.erase(byte);
    return;
  }
  ++count;
  h.handles[handle] = byte;
}

void ReleaseHold(const void* handle) {
  Holds& h = H();
  std::lock_guard<std::mutex> lock(h.mutex);
  auto found = h.handles.find(handle);
  if (found == h.handles.end()) return;
  const long long byte = found->second;
  h.handles.erase(found);
  auto count = h.counts.find(byte);
  if (count == h.counts.end() || --count->second > 0) return;
  h.counts.erase(count);
  if (h.fd >= 0) Lock(h.fd, F_SETLK, F_UNLCK, byte);
}

void WithReadersDone(const std::string& id, const std::function<void()>& setMark) {
  Holds& h = H();
  std::lock_guard<std::mutex> lock(h.mutex);
  const int fd = FileLocked(h);
  if (fd < 0) {
    setMark();
    return;
  }
  const long long byte = ByteOf(id);
  // Tried, not waited for, so that the wait has a bound; the naps are short,
  // since a reader's hold lasts one request.
  const auto deadline = std::chrono::steady_clock::now() + kMarkWaitsForReaders;
  std::chrono::microseconds nap(100);
  while (Lock(fd, F_SETLK, F_WRLCK, byte) != 0) {
    if ((errno != EAGAIN && errno != EACCES) || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, std::chrono::microseconds(5000));
  }
  // Back to this process's own holds, whatever the mark did.
  auto restore = [&] { Lock(fd, F_SETLK, h.counts.count(byte) ? F_RDLCK : F_UNLCK, byte); };
  try {
    setMark();
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

}  // namespace sandbox
