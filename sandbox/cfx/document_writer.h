// Writes a list document's JSON text item by item, as the rows come, through
// one fixed buffer.
#pragma once

#include "sandbox/appliance/config_store.h"
#include "sandbox/cfx/document_sink.h"

#include <string>

namespace sandbox {

// Writes {"items": [...]} of list service `id` to `sink`, one item of `items`
// at a time. False when the sink fails, or (errno EILSEQ) when a text is not
// UTF-8 and so cannot be JSON. Throws what the cursor throws.
bool WriteListDocument(const std::string& id, ListItemCursor& items, DocumentSink& sink);

}  // namespace sandbox
