// The backup file: a gzip-compressed tar archive holding "manifest.json" first
// and one "services/<id>.json" document per service (see docs/backup-format.md).
#pragma once

#include "platform/veltbackup/config_restore.h"

#include <json/value.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sandbox {

// What "manifest.json" says about a backup file.
struct BackupManifest {
  int format_version = 0;
  std::string cfx_version;
  std::string os_name;
  std::string created;  // ISO 8601 UTC, e.g. "2026-12-22T16:52:32Z"
  std::vector<std::string> services;
};

// The documents of a backup file by service id.
using ServiceDocuments = std::map<std::string, Json::Value>;

// Why a backup file was refused.
struct BackupFileError {
  // ERR_NOT_BACKUP (not gzip, or not our archive), ERR_DAMAGED (truncated or
  // corrupt data, bad JSON, wrong document form), ERR_NEWER_FORMAT,
  // ERR_OTHER_OS (os_name holds the file's system), ERR_IO (cannot be read).
  VELT::Backup::ConfigRestore::ErrorCode code = VELT::Backup::ConfigRestore::ERR_NONE;
  std::string os_name;
  std::string message;  // for logs
};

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

// The manifest a backup made now on this appliance carries, for every service.
BackupManifest CurrentManifest();
// The compact JSON text of the current document of service `id`, built one item
// at a time.
std::string ServiceDocumentText(const std::string& id);

}  // namespace sandbox
