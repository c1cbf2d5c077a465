// The bytes of a backup file's entry, as its readers take them.
#pragma once

#include <cstddef>
#include <string>

namespace sandbox {

// Where an entry's bytes come from, one chunk at a time.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills up to `size` bytes of `buffer`: the count, 0 at the end, -1 on an
  // error (then `error()` tells why).
  virtual long Read(char* buffer, size_t size) = 0;
  // Why the last read failed.
  virtual std::string Error() const = 0;
};

}  // namespace sandbox
