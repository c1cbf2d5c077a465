// What a backup made now holds: the manifest and the documents of the
// configuration as it stands, read from the configuration store for export.
#pragma once

#include "sandbox/cfx/backup_file.h"
#include "sandbox/cfx/document_sink.h"

#include <string>

namespace sandbox {

// Writes the current document of service `id` to `sink`, item by item from the
// configuration's rows. False when the sink fails, or (errno EILSEQ) when a
// text is not UTF-8 and so cannot be JSON.
bool WriteServiceDocument(const std::string& id, DocumentSink& sink);

// The manifest a backup made now on this appliance carries, for every service.
BackupManifest CurrentManifest();

}  // namespace sandbox
