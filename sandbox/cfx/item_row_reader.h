// Reads the items of a list document straight into rows as its text streams
// in: the item form is checked on the JSON events themselves, so no JSON value
// is built for an item. It accepts exactly what ReadDocument with an item
// handler, ValidateServiceItem and ListItemOf together accept, and gives the
// rows ListItemOf would give.
#pragma once

#include "sandbox/appliance/config_store.h"
#include "sandbox/cfx/document_reader.h"

#include <cstddef>
#include <functional>
#include <string>

namespace sandbox {

// Called with each item of a list document as a row, in order; false (with
// `why` set) stops the reading. The row may be moved from.
using RowHandler = std::function<bool(ListItem& row, std::string* why)>;

// Why a list document was refused: its bytes, its JSON, the form of an item
// (`item` is then its position) or the handler.
struct RowFault {
  enum Kind { kNone, kSource, kText, kItem, kHandler };
  Kind kind = kNone;
  size_t item = 0;
  std::string message;
};

// Parses the source, of at most `limit` bytes, as the document of list service
// `service` (user, group or share): an object whose "items" is an array of
// items of the service's form; other keys may hold any JSON. Each item goes to
// `rows` as soon as it is complete. The JSON rules are ReadDocument's. True
// with `count` set to the number of items when the whole text passed; else
// false with `fault` set.
bool ReadListRows(ByteSource& source, size_t limit, const std::string& service,
                  const RowHandler& rows, size_t* count, RowFault* fault);

}  // namespace sandbox
