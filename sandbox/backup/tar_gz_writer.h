// A gzip-compressed tar archive of regular files written as their data comes,
// before each file's size is known, in bounded memory and with the
// compression on worker threads (see gzip_members.h).
#pragma once

#include "sandbox/backup/gzip_members.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace sandbox {

// Writes the archive to `fd` in libarchive's restricted pax form, the tar
// stream cut into gzip members. A file that ends within `chunk` bytes goes
// out with its header in the same member; for a longer one the header's
// member, stored rather than compressed so that its length is known, takes a
// place kept before the data and is written once the size is known.
class TarGzWriter {
 public:
  TarGzWriter(int fd, time_t mtime, size_t chunk, unsigned threads);

  // Starts regular file `name` (mode 0600); its data follows with write().
  bool Begin(const std::string& name);
  // Appends to the current file's data.
  bool Write(const char* data, size_t size);
  // Ends the current file.
  bool End();
  // Ends the archive and writes what is left; true when all of it reached the file.
  bool Finish();
  // The errno of the first failure, 0 while none.
  int Error() const { return error_ != 0 ? error_ : members_.Error(); }

 private:
  bool Fail(int error);

  GzipMemberWriter members_;
  const time_t mtime_;
  const size_t chunk_;
  std::string name_;
  uint64_t size_ = 0;
  bool open_ = false;
  std::string head_;   // the data of a file until it is known to need a kept place
  bool held_ = false;  // a place is kept for the current file's header
  uint64_t place_ = 0;
  int error_ = 0;
};

// The tar header that libarchive writes for regular file `name` of `size`
// bytes, mode 0600, modified at `mtime`; empty when it cannot be made.
std::string TarHeader(const std::string& name, uint64_t size, time_t mtime);

}  // namespace sandbox
