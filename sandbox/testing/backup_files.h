// Whole backup files for tests: read into documents, written from texts, and
// the current document of a service as one text. The appliance itself streams
// them (sandbox/cfx/backup_file.h, current_backup.h).
#pragma once

#include "sandbox/cfx/backup_file.h"

#include <functional>
#include <string>

namespace sandbox {

// Reads and validates the whole backup file at `path` against this appliance's
// settings: gzip, archive, manifest (format not newer than ours, same os_name)
// and every document. True with `manifest` and `docs` filled; else false with
// `error` set. `docs` may be null to validate without keeping the documents.
bool ReadBackupFile(const std::string& path, BackupManifest* manifest, ServiceDocuments* docs,
                    BackupFileError* error);

// Writes a backup file at `path`: a temporary file in the same folder, synced,
// then renamed, so `path` is either the complete file or untouched. `document`
// gives the JSON text of each service of `manifest.services`, false on failure.
// True when written; on failure errno tells why when a system call failed.
bool WriteBackupFile(const std::string& path, const BackupManifest& manifest,
                     const std::function<bool(const std::string& id, std::string* text)>& document);

// The compact JSON text of the current document of service `id`, built one item
// at a time.
std::string ServiceDocumentText(const std::string& id);

}  // namespace sandbox
