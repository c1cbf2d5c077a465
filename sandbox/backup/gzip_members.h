// A gzip file written as a series of members, compressed by worker threads
// while the caller produces the bytes: the file is the stream's compression
// whatever reader unpacks it, as gzip files may hold several members.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sandbox {

class Deflater;

// The gzip member of `data` compressed at `level` (0, stored, to 9); empty
// when zlib cannot be had. Its length depends only on the data's length at
// level 0.
std::string GzipMember(const char* data, size_t size, int level);

// Writes a byte stream to `fd`, from its current position, as gzip members of
// at most `chunk` bytes each at gzip's default level. A member fills on the
// caller's thread and is compressed on one of `threads` workers (started
// once a first member is full; none for a stream that fits in one) or, with
// no workers, at once; members reach the file in stream order. Memory stays
// within about 2 * (2 * threads + 2) * chunk.
class GzipMemberWriter {
 public:
  // `threads` 0 compresses on the caller's thread.
  GzipMemberWriter(int fd, size_t chunk, unsigned threads);
  // Stops the workers; what was not finished is not written.
  ~GzipMemberWriter();
  GzipMemberWriter(const GzipMemberWriter&) = delete;
  GzipMemberWriter& operator=(const GzipMemberWriter&) = delete;

  // Appends to the stream. False once anything failed (see error()).
  bool Write(const char* data, size_t size);
  // Ends the current member, so that what follows starts one of its own.
  bool Cut();
  // Ends the current member and keeps the next `size` bytes of the file for a
  // member that fill() gives later, once it is known. Returns its handle.
  uint64_t Reserve(size_t size);
  // Puts `member`, of exactly the reserved size, in place of reservation `hole`.
  bool Fill(uint64_t hole, const std::string& member);
  // Compresses and writes the rest; true when every member reached the file.
  bool Finish();
  // The errno of the first failure, 0 while none.
  int Error() const { return error_; }
  // The number of workers started so far.
  size_t Workers() const { return workers_.size(); }

  // The worker count for this machine: its cores less the caller's, at most 4.
  static unsigned DefaultThreads();

 private:
  struct Job {
    enum State { kFree, kQueued, kReady };
    State state = kFree;
    uint64_t seq = 0;
    bool hole = false;
    bool ok = true;
    std::unique_ptr<char[]> in;
    size_t in_size = 0;
    std::vector<char> out;  // the member, or a hole's placeholder, in its first outSize bytes
    size_t out_size = 0;
  };

  Job* Acquire();
  bool Submit(Job* job);
  bool WriteOut(Job& job);
  void Work();
  void StartWorkers();
  bool Fail(int error);

  const int fd_;
  const size_t chunk_;
  const unsigned threads_;
  std::vector<Job> ring_;
  Job* current_ = nullptr;
  uint64_t next_seq_ = 0;
  uint64_t next_write_ = 0;
  off_t offset_;
  std::map<uint64_t, std::pair<off_t, size_t>> written_holes_;  // offset and size
  std::unique_ptr<Deflater> deflater_;                          // the caller's own
  int error_ = 0;
  bool finished_ = false;

  std::mutex mu_;
  std::condition_variable queued_, ready_;
  std::deque<Job*> queue_;  // jobs waiting for a worker, oldest first
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace sandbox
