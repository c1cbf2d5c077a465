// libarchive frames each header; the data, its padding and the archive's end
// are the tar format's plain blocks of zeros around it.
#include "sandbox/backup/tar_gz_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>

namespace sandbox {
namespace {

const size_t kBlock = 512;
// Two zero blocks end a tar archive.
const char kZeros[2 * kBlock] = {};

// Where libarchive writes a header; once it is there, every later write is
// refused, so that closing does not pad out data that is never written.
struct HeaderOut {
  std::string bytes;
  bool done = false;
};

la_ssize_t Append(archive*, void* data, const void* buffer, size_t size) {
  HeaderOut* out = static_cast<HeaderOut*>(data);
  if (out->done) return -1;
  out->bytes.append(static_cast<const char*>(buffer), size);
  return static_cast<la_ssize_t>(size);
}

struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

}  // namespace

std::string TarHeader(const std::string& name, uint64_t size, time_t mtime) {
  HeaderOut out;
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  // Declared after `out`, so it is closed (and refused) before `out` goes.
  std::unique_ptr<archive, WriteFree> a(archive_write_new());
  // Unblocked, so the header reaches `out` as soon as it is written.
  if (!a || !entry || archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK ||
      archive_write_open(a.get(), &out, nullptr, Append, nullptr) != ARCHIVE_OK) {
    return std::string();
  }
  archive_entry_set_pathname(entry.get(), name.c_str());
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0600);
  archive_entry_set_mtime(entry.get(), mtime, 0);
  const bool ok = archive_write_header(a.get(), entry.get()) == ARCHIVE_OK && !out.bytes.empty() &&
                  out.bytes.size() % kBlock == 0;
  out.done = true;
  return ok ? out.bytes : std::string();
}

TarGzWriter::TarGzWriter(int fd, time_t mtime, size_t chunk, unsigned threads)
    : members_(fd, chunk, threads), mtime_(mtime), chunk_(chunk) {}

bool TarGzWriter::Fail(int error) {
  if (error_ == 0) error_ = error;
  return false;
}

bool TarGzWriter::Begin(const std::string& name) {
  if (open_) return Fail(EINVAL);
  name_ = name;
  size_ = 0;
  head_.clear();
  held_ = false;
  open_ = true;
  return this->Error() == 0;
}

bool TarGzWriter::Write(const char* data, size_t size) {
  if (!open_) return Fail(EINVAL);
  if (Error() != 0) return false;
  size_ += size;
  if (!held_) {
    if (head_.size() + size <= chunk_) {
      head_.append(data, size);
      return true;
    }
    // Too long to hold: keep a place for the header, of the length it will have.
    const std::string probe = TarHeader(name_, 0, mtime_);
    const std::string stored = probe.empty() ? probe : GzipMember(probe.data(), probe.size(), 0);
    if (stored.empty()) return Fail(ENOMEM);
    place_ = members_.Reserve(stored.size());
    held_ = true;
    const bool ok = members_.Write(head_.data(), head_.size());
    head_.clear();
    if (!ok) return false;
  }
  return members_.Write(data, size);
}

bool TarGzWriter::End() {
  if (!open_) return Fail(EINVAL);
  open_ = false;
  if (Error() != 0) return false;
  const std::string header = TarHeader(name_, size_, mtime_);
  if (header.empty()) return Fail(ENOMEM);
  const size_t padding = (kBlock - size_ % kBlock) % kBlock;
  if (!held_) {
    return members_.Write(header.data(), header.size()) &&
           members_.Write(head_.data(), head_.size()) && members_.Write(kZeros, padding);
  }
  // A header that grew (a pax extension for a size past the ustar field) no
  // longer fits its place: fill() refuses it.
  const std::string stored = GzipMember(header.data(), header.size(), 0);
  if (stored.empty()) return Fail(ENOMEM);
  return members_.Write(kZeros, padding) && members_.Fill(place_, stored);
}

bool TarGzWriter::Finish() {
  if (open_) return Fail(EINVAL);
  return Error() == 0 && members_.Write(kZeros, sizeof kZeros) && members_.Finish();
}

}  // namespace sandbox
