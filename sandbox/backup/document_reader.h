// Reads the JSON text of a backup file's entry as it streams in: a list
// document gives its items one at a time, so no document is held whole.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <functional>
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

// Why an entry's text was refused.
struct DocumentFault {
  bool source = false;  // the bytes could not be read (else the text is not acceptable)
  std::string message;
};

// Called with each element of a list document's "items", in order; false (with
// `why` set) stops the reading. The element may be moved from.
using ItemHandler = std::function<bool(Json::Value& item, std::string* why)>;

// Parses the source as one JSON text, the way the backup reader takes JSON:
// UTF-8 only, no repeated keys, nothing after the value, comments and trailing
// commas allowed, at most 1000 levels deep, at most `limit` bytes. With `items`
// set, the text must be an object whose "items" is an array: each element goes
// to `items` as soon as it is complete, and `whole` gets the rest of the object
// (with "items" as an empty array). Without it, `whole` gets the whole value.
// False with `fault` set when the bytes are unreadable or the text is refused.
bool ReadDocument(ByteSource& source, size_t limit, const ItemHandler* items, Json::Value* whole,
                  DocumentFault* fault);

}  // namespace sandbox
