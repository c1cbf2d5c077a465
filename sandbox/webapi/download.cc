// The download responder: CGI headers, then the file handed to the kernel to
// send, so memory stays bounded whatever the file's size.
#include "platform/webapi/api.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/webapi/host.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr off_t kBufferSize = 64 * 1024;
constexpr int kPipeSize = 1024 * 1024;

int downloadFd = 1;
int downloadsWritten = 0;

// The host writes these itself; a handler's copy would break the framing.
const char* const kHostHeaders[] = {"Status", "Content-Type", "Content-Length"};

// A token of RFC 9110: letters, digits and "!#$%&'*+-.^_`|~".
bool IsHeaderName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c))) return false;
  }
  for (const char* host : kHostHeaders) {
    if (strcasecmp(name.c_str(), host) == 0) return false;
  }
  return true;
}

// Printable text and tabs only: CR, LF, NUL and other controls could end the
// header block early or smuggle a header in.
bool IsHeaderValue(const std::string& value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Waits until `fd` takes more bytes (a non-blocking reader's pipe).
bool AwaitWritable(int fd) {
  struct pollfd ready = {fd, POLLOUT, 0};
  return poll(&ready, 1, -1) >= 0 || errno == EINTR;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && AwaitWritable(fd)) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Holds SIGPIPE back while the body is written: a client that went away must
// end the download with false, not kill the process before its clean-up runs.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlocked() {
    if (!was_pending_) {  // drop the SIGPIPE our own writes raised, if any
      struct timespec none = {0, 0};
      while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_;
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Copies [offset, offset + left) of `in` to `out` through a fixed buffer.
bool CopyThroughBuffer(int in, int out, off_t offset, off_t left) {
  std::vector<char> buffer(kBufferSize);
  while (left > 0) {
    ssize_t n =
        pread(in, buffer.data(), static_cast<size_t>(std::min<off_t>(left, kBufferSize)), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the file shrank or could not be read: the body is short
    if (!WriteAll(out, buffer.data(), static_cast<size_t>(n))) return false;
    offset += n;
    left -= n;
  }
  return true;
}

ssize_t KernelSplice(int in, loff_t* in_offset, int out, size_t size) {
  return splice(in, in_offset, out, nullptr, size, SPLICE_F_MOVE | SPLICE_F_MORE);
}

ssize_t KernelSendfile(int out, int in, off_t* in_offset, size_t size) {
  return sendfile(out, in, in_offset, size);
}

sandbox::DownloadKernel kernel = {KernelSplice, KernelSendfile};

// The ways of sending a body, best first; each later one works for more pairs.
enum class Way { kSplice, kSendfile, kBuffer };

// Sends `size` bytes of `in` to `out` without copying them through this
// process: spliced from the page cache into a pipe (the web server's), or
// sent with sendfile. Where the kernel says it cannot do one for this pair
// (ENOSYS, or EINVAL for descriptors it cannot splice or send between), the
// rest goes the next way, through a fixed buffer last. Any other error ends
// the download: the reader went away, or the file could not be read.
bool SendBody(int in, int out, off_t size) {
  struct stat target;
  bool pipe = fstat(out, &target) == 0 && S_ISFIFO(target.st_mode);
  // A larger pipe lets each of the server's reads take more at once; the
  // system's limit for this user may refuse it, and then the pipe stays as it is.
  if (pipe && fcntl(out, F_GETPIPE_SZ) < kPipeSize) fcntl(out, F_SETPIPE_SZ, kPipeSize);
  Way way = pipe ? Way::kSplice : Way::kSendfile;
  off_t offset = 0;
  while (offset < size) {
    size_t chunk = static_cast<size_t>(std::min<off_t>(size - offset, kPipeSize));
    ssize_t n;
    if (way == Way::kSplice) {
      loff_t from = offset;
      n = kernel.splice(in, &from, out, chunk);
    } else if (way == Way::kSendfile) {
      off_t from = offset;
      n = kernel.sendfile(out, in, &from, chunk);
    } else {
      return CopyThroughBuffer(in, out, offset, size - offset);
    }
    if (n > 0) {
      offset += n;
      continue;
    }
    if (n == 0) return false;  // the file shrank: the body is short
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (!AwaitWritable(out)) return false;
      continue;
    }
    if (errno != EINVAL && errno != ENOSYS) return false;
    way = way == Way::kSplice ? Way::kSendfile : Way::kBuffer;
  }
  return true;
}

}  // namespace

namespace VELT {

struct APIDownload::Impl {
  std::vector<std::pair<std::string, std::string>> headers;
  bool x_send_file_disabled = false;
  bool written = false;
};

APIDownload::APIDownload() : impl_(new Impl()) { sandbox::Enter("APIDownload::APIDownload"); }

APIDownload::~APIDownload() { delete impl_; }

bool APIDownload::SetHeader(const std::string& name, const std::string& value) {
  Json::Value args;
  args["name"] = name;
  args["value"] = value;
  if (auto answer = sandbox::Enter("APIDownload::SetHeader", args)) {
    // Only a planned true is a success; an answer without a boolean "result" is a failure.
    const Json::Value result = answer->get("result", Json::Value());
    return result.isBool() && result.asBool();
  }
  if (!IsHeaderName(name) || !IsHeaderValue(value)) return false;
  impl_->headers.emplace_back(name, value);
  return true;
}

// The sandbox's web server is never handed a path: the file is always streamed.
void APIDownload::SetXSendFileDisabled() {
  sandbox::Enter("APIDownload::SetXSendFileDisabled");
  impl_->x_send_file_disabled = true;
}

bool APIDownload::Output(const std::string& path) {
  Json::Value args;
  args["path"] = path;
  if (auto answer = sandbox::Enter("APIDownload::Output", args)) {
    return answer->get("result", false).asBool();
  }
  if (impl_->written) return false;  // a second body would corrupt the response
  // A link in the file's place could send any file the process may read.
  FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  if (file.Get() < 0 || fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

  int out = downloadFd;
  if (out == 1) std::fflush(stdout);  // whatever stdio holds goes out first
  impl_->written = true;
  SigpipeBlocked quiet;
  std::string head =
      "Status: 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
      std::to_string(st.st_size) + "\r\n";
  for (const auto& [name, value] : impl_->headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  if (!WriteAll(out, head.data(), head.size())) return false;

  if (!SendBody(file.Get(), out, st.st_size)) return false;
  ++downloadsWritten;
  return true;
}

}  // namespace VELT

namespace sandbox {

void SetDownloadFd(int fd) { downloadFd = fd; }
void SetDownloadKernel(const DownloadKernel& calls) {
  kernel.splice = calls.splice ? calls.splice : KernelSplice;
  kernel.sendfile = calls.sendfile ? calls.sendfile : KernelSendfile;
}
int DownloadFd() { return downloadFd; }
int DownloadsWritten() { return downloadsWritten; }

}  // namespace sandbox
