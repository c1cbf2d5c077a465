// Members are compressed independently, so any number can be in hand at once;
// each costs a few hundred bytes of size against one continuous stream.
#include "sandbox/backup/gzip_members.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace sandbox {
namespace {

// How much lower than the caller's a worker's scheduling priority is.
constexpr int kWorkerNice = 5;

}  // namespace

// One zlib stream that makes gzip members, kept for the members of one thread.
class Deflater {
 public:
  explicit Deflater(int level) {
    // gzip's own choices: 32 KiB window, memory level 8, default strategy;
    // window bits 15 + 16 ask zlib for the gzip header and trailer.
    ok_ = deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses `size` bytes at `data` into `out` as one member; its length in `outSize`.
  bool Member(const char* data, size_t size, std::vector<char>& out, size_t& outSize) {
    if (!ok_ || deflateReset(&z_) != Z_OK) return false;
    const size_t bound = deflateBound(&z_, static_cast<uLong>(size));
    if (out.size() < bound) out.resize(bound);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(size);
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    // With room for the bound, one call finishes the member.
    if (deflate(&z_, Z_FINISH) != Z_STREAM_END) return false;
    outSize = out.size() - z_.avail_out;
    return true;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

std::string GzipMember(const char* data, size_t size, int level) {
  Deflater deflater(level);
  std::vector<char> out;
  size_t outSize = 0;
  if (!deflater.Member(data, size, out, outSize)) return std::string();
  return std::string(out.data(), outSize);
}

unsigned GzipMemberWriter::DefaultThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores <= 1 ? 1 : std::min(4u, cores - 1);
}

GzipMemberWriter::GzipMemberWriter(int fd, size_t chunk, unsigned threads)
    : fd_(fd),
      chunk_(std::max<size_t>(chunk, 1)),
      threads_(threads),
      // Two jobs a worker keep each busy while the caller fills the next.
      ring_(threads == 0 ? 1 : 2 * threads + 2),
      offset_(lseek(fd, 0, SEEK_CUR)) {
  if (offset_ < 0) error_ = errno;
}

GzipMemberWriter::~GzipMemberWriter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  queued_.notify_all();
  for (std::thread& t : workers_) t.join();
}

bool GzipMemberWriter::Fail(int error) {
  if (error_ == 0) error_ = error;
  return false;
}

GzipMemberWriter::Job* GzipMemberWriter::Acquire() {
  Job& job = ring_[next_seq_ % ring_.size()];
  if (job.state != Job::kFree) {
    // The ring is used in order, so this is the oldest job not yet written.
    {
      std::unique_lock<std::mutex> lock(mu_);
      ready_.wait(lock, [&] { return job.state == Job::kReady; });
    }
    WriteOut(job);
    job.state = Job::kFree;
  }
  job.seq = next_seq_++;
  job.hole = false;
  job.ok = true;
  job.in_size = 0;
  job.out_size = 0;
  return &job;
}

bool GzipMemberWriter::Write(const char* data, size_t size) {
  if (error_ != 0 || finished_) return Fail(error_ != 0 ? error_ : EINVAL);
  while (size > 0) {
    if (current_ == nullptr) {
      current_ = Acquire();
      if (!current_->in) current_->in.reset(new char[chunk_]);
    }
    const size_t n = std::min(size, chunk_ - current_->in_size);
    std::memcpy(current_->in.get() + current_->in_size, data, n);
    current_->in_size += n, data += n, size -= n;
    if (current_->in_size == chunk_ && !Cut()) return false;
  }
  return error_ == 0;
}

bool GzipMemberWriter::Cut() {
  if (current_ == nullptr) return error_ == 0;
  Job* job = current_;
  current_ = nullptr;
  return Submit(job);
}

bool GzipMemberWriter::Submit(Job* job) {
  if (workers_.empty() && threads_ > 0 && job->in_size == chunk_) StartWorkers();
  if (workers_.empty()) {
    if (!deflater_) deflater_.reset(new Deflater(Z_DEFAULT_COMPRESSION));
    job->ok = deflater_->Member(job->in.get(), job->in_size, job->out, job->out_size);
    job->state = Job::kReady;
    return job->ok || Fail(ENOMEM);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    job->state = Job::kQueued;
    queue_.push_back(job);
  }
  queued_.notify_one();
  return error_ == 0;
}

void GzipMemberWriter::StartWorkers() {
  try {
    while (workers_.size() < threads_) workers_.emplace_back(&GzipMemberWriter::Work, this);
  } catch (const std::system_error&) {
    // Fewer workers, or none: the caller's thread compresses what none takes.
  }
}

void GzipMemberWriter::Work() {
  // The caller's thread sets the pace (it reads the rows); on a busy machine
  // a worker yields to it rather than share its core evenly. Best effort.
  const id_t self = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, self);
  if (errno == 0) setpriority(PRIO_PROCESS, self, std::min(nice + kWorkerNice, 19));
  Deflater deflater(Z_DEFAULT_COMPRESSION);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    queued_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    Job* job = queue_.front();
    queue_.pop_front();
    lock.unlock();
    job->ok = deflater.Member(job->in.get(), job->in_size, job->out, job->out_size);
    lock.lock();
    job->state = Job::kReady;
    ready_.notify_all();
  }
}

bool GzipMemberWriter::WriteOut(Job& job) {
  if (error_ != 0) return false;
  if (!job.ok) return Fail(ENOMEM);
  if (job.hole) written_holes_[job.seq] = {offset_, job.out_size};
  for (size_t done = 0; done < job.out_size;) {
    ssize_t n = pwrite(fd_, job.out.data() + done, job.out_size - done, offset_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
    offset_ += n;
  }
  ++next_write_;
  return true;
}

uint64_t GzipMemberWriter::Reserve(size_t size) {
  Cut();
  Job* job = Acquire();
  job->hole = true;
  job->out.assign(size, 0);
  job->out_size = size;
  job->state = Job::kReady;
  return job->seq;
}

bool GzipMemberWriter::Fill(uint64_t hole, const std::string& member) {
  if (error_ != 0) return false;
  if (hole >= next_write_) {
    Job& job = ring_[hole % ring_.size()];
    if (job.seq != hole || !job.hole || job.state != Job::kReady) return Fail(EINVAL);
    if (member.size() != job.out_size) return Fail(EFBIG);
    std::memcpy(job.out.data(), member.data(), member.size());
    return true;
  }
  auto it = written_holes_.find(hole);
  if (it == written_holes_.end()) return Fail(EINVAL);
  if (member.size() != it->second.second) return Fail(EFBIG);
  for (size_t done = 0; done < member.size();) {
    ssize_t n = pwrite(fd_, member.data() + done, member.size() - done,
                       it->second.first + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  written_holes_.erase(it);
  return true;
}

bool GzipMemberWriter::Finish() {
  if (finished_) return error_ == 0;
  Cut();
  while (next_write_ < next_seq_ && error_ == 0) {
    Job& job = ring_[next_write_ % ring_.size()];
    {
      std::unique_lock<std::mutex> lock(mu_);
      ready_.wait(lock, [&] { return job.state == Job::kReady; });
    }
    WriteOut(job);
    job.state = Job::kFree;
  }
  finished_ = true;
  // The file's end is where the last member ends, even over an older, longer file.
  if (error_ == 0 && ftruncate(fd_, offset_) != 0) Fail(errno);
  return error_ == 0;
}

}  // namespace sandbox
