// The backup file: a gzip-compressed tar archive holding "manifest.json" first
// and one "services/<id>.json" document per service (see docs/backup-format.md).
#pragma once

#include "platform/veltbackup/config_restore.h"
#include "sandbox/backup/config_store.h"

#include <json/value.h>

#include <cstddef>
#include <cstdint>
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

// Receives a backup file's contents while the reader validates them, one item
// at a time, so that a file of any size is read in bounded memory.
class BackupFileVisitor {
 public:
  virtual ~BackupFileVisitor() = default;
  // True when the visitor takes list items as rows (row()) instead of JSON
  // values (item()): the reader then checks each item on its JSON events and
  // fills the row directly, without a JSON value per item.
  virtual bool TakesRows() const { return false; }
  // One item of list service `service`, of the item form (a name repeated
  // within a service is for the visitor to catch). ERR_NONE goes on; another
  // code, with `why`, refuses the file with it. `item` may be moved from.
  virtual VELT::Backup::ConfigRestore::ErrorCode Item(const std::string& service, Json::Value& item,
                                                      std::string* why);
  // As item(), for a visitor that takes rows: the row ListItemOf gives of the item.
  virtual VELT::Backup::ConfigRestore::ErrorCode Row(const std::string& service, ListItem& row,
                                                     std::string* why);
  // The whole document of settings service `service`, of its form.
  virtual VELT::Backup::ConfigRestore::ErrorCode Document(const std::string& service,
                                                          Json::Value& doc, std::string* why) = 0;
  // The end of list service `service` after `count` items.
  virtual VELT::Backup::ConfigRestore::ErrorCode EndList(const std::string& service, uint64_t count,
                                                         std::string* why) {
    (void)service, (void)count, (void)why;
    return VELT::Backup::ConfigRestore::ERR_NONE;
  }
};

// Reads and validates the backup file at `path` in one pass, as ReadBackupFile
// does, handing each item and settings document to `visitor` as it comes.
// True with `manifest` filled when the whole file passed; else false with
// `error` set (the visitor may have seen part of the file).
bool ReadBackupStream(const std::string& path, BackupManifest* manifest, BackupFileVisitor& visitor,
                      BackupFileError* error);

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

// Takes the JSON text of one document in pieces.
class DocumentSink {
 public:
  virtual ~DocumentSink() = default;
  // Appends `size` bytes; false when they cannot be kept (errno tells why).
  virtual bool Write(const char* data, size_t size) = 0;
};

// As WriteBackupFile, but `document` writes the text of each service to the
// sink in pieces, so no document is held whole: the archive takes each piece
// as it comes and compresses it on worker threads while the next is made.
bool WriteBackupStream(
    const std::string& path, const BackupManifest& manifest,
    const std::function<bool(const std::string& id, DocumentSink& sink)>& document);

// Writes the current document of service `id` to `sink`, item by item from the
// configuration's rows. False when the sink fails, or (errno EILSEQ) when a
// text is not UTF-8 and so cannot be JSON.
bool WriteServiceDocument(const std::string& id, DocumentSink& sink);

// The manifest a backup made now on this appliance carries, for every service.
BackupManifest CurrentManifest();
// The compact JSON text of the current document of service `id`, built one item
// at a time.
std::string ServiceDocumentText(const std::string& id);

}  // namespace sandbox
