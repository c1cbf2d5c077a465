// Where a writer of the backup file puts a document's JSON text.
#pragma once

#include <cstddef>

namespace sandbox {

// Takes the JSON text of one document in pieces.
class DocumentSink {
 public:
  virtual ~DocumentSink() = default;
  // Appends `size` bytes; false when they cannot be kept (errno tells why).
  virtual bool Write(const char* data, size_t size) = 0;
};

}  // namespace sandbox
