// The index of a restore session: the items and documents of its backup file
// in an SQLite database of the session's own, built in the one pass that
// validates the file, so that every later call is an indexed query rather than
// another reading of the file. Items are kept in blocks of consecutive names
// (docs/restore-sessions.md), so that a million of them are a few thousand rows.
#pragma once

#include "platform/veltbackup/config_restore.h"
#include "sandbox/appliance/config_store.h"
#include "sandbox/cfx/backup_file.h"

#include <json/value.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sandbox {

// Where the index of the session whose copy is `copyPath` lives: a file of the
// same name in the state folder's "restore_indexes" (made, mode 0700, when
// missing). Throws std::runtime_error when the folder cannot be made.
std::string SessionIndexPath(const std::string& copyPath);

// Builds a new index while the reader streams the file. The index file is
// removed again unless keep() is called after commit().
class SessionIndexBuilder : public BackupFileVisitor {
 public:
  explicit SessionIndexBuilder(std::string path);
  ~SessionIndexBuilder() override;
  SessionIndexBuilder(const SessionIndexBuilder&) = delete;
  SessionIndexBuilder& operator=(const SessionIndexBuilder&) = delete;

  // Makes the empty index (mode 0600): ERR_NONE, ERR_NO_SPACE or ERR_IO.
  VELT::Backup::ConfigRestore::ErrorCode Open();
  bool TakesRows() const override { return true; }
  // A repeated name within a service refuses the file as damaged.
  VELT::Backup::ConfigRestore::ErrorCode Row(const std::string& service, ListItem& item,
                                             std::string* why) override;
  VELT::Backup::ConfigRestore::ErrorCode Document(const std::string& service, Json::Value& doc,
                                                  std::string* why) override;
  VELT::Backup::ConfigRestore::ErrorCode EndList(const std::string& service, uint64_t count,
                                                 std::string* why) override;
  // Stores everything and syncs the file: ERR_NONE, ERR_NO_SPACE or ERR_IO.
  VELT::Backup::ConfigRestore::ErrorCode Commit();
  void Keep() { kept_ = true; }

  // The services seen, each with its item count (1 for a settings service).
  const std::vector<std::pair<std::string, uint64_t>>& Services() const { return services_; }

 private:
  VELT::Backup::ConfigRestore::ErrorCode Failure(int rc, std::string* why);
  // Stores the block in hand; an SQLite result code.
  int FlushBlock();
  // Moves the blocks stored so far of the current service into the staging
  // table, from where they and the rest go in name order at the end.
  int StartStaging();
  int Stage(const ListItem& item);
  // Cuts the staged items of the current service into blocks, in name order.
  int BlocksFromStaging();

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_block_ = nullptr;
  sqlite3_stmt* insert_staged_ = nullptr;
  std::vector<std::pair<std::string, uint64_t>> services_;
  // The list service being read: its items so far come in strict name order
  // (the writer's order) and go straight into blocks; else they are staged.
  std::string service_;
  bool sorted_ = true;
  std::string last_;   // the name of the item before
  std::string block_;  // the items of the block in hand, encoded
  std::string first_;  // the first name of the block in hand
  uint64_t in_block_ = 0;
  bool kept_ = false;
};

// An index opened for reading.
class SessionIndex {
 public:
  SessionIndex() = default;
  ~SessionIndex();
  SessionIndex(const SessionIndex&) = delete;
  SessionIndex& operator=(const SessionIndex&) = delete;

  // Opens the index at `path`; false when it is missing or unreadable.
  bool Open(const std::string& path);
  // True when the backup file holds service `id`.
  bool Has(const std::string& id) const;
  // The number of items of service `id` in the file (1 for a settings service, 0 when absent).
  uint64_t Count(const std::string& id) const;
  // The items of list service `id` in name order (with links when
  // `withLinks`), only those of `range`.
  std::unique_ptr<ItemCursor> Items(const std::string& id, bool withLinks,
                                    const NameRange& range = {}) const;
  // Up to `parts` - 1 names of list service `id`, ascending, that cut its
  // items into about equal ranges.
  std::vector<std::string> SplitNames(const std::string& id, std::size_t parts) const;
  // The items of list service `id` in name order with only their names and
  // identities (uid, gid, or volume and path), as LocalListIdentities gives them.
  std::unique_ptr<ItemCursor> Identities(const std::string& id) const;
  // The item `name` of list service `id` with its links, if the file holds it.
  std::optional<ListItem> Find(const std::string& id, const std::string& name) const;
  // The document of settings service `id` (null when the file does not hold it).
  Json::Value Document(const std::string& id) const;
  // Caps the page cache at `kib` KiB: a reader that only scans once in order
  // gains nothing from a larger one.
  void CapCache(int kib);
  // The file it was opened from.
  const std::string& Path() const { return path_; }

 private:
  sqlite3* db_ = nullptr;
  std::string path_;
  std::vector<std::string> services_;
  std::vector<uint64_t> counts_;
};

}  // namespace sandbox
