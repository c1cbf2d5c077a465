// Built with no journal and no syncing until the end: an index that is not
// complete is never used, because the session's row is stored only after it.
#include "sandbox/backup/restore/session_index.h"

#include "sandbox/state/json_text.h"
#include "sandbox/state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace sandbox {
namespace {

using VELT::Backup::ConfigRestore;

const char kSchema[] =
    "CREATE TABLE item(service TEXT NOT NULL, name TEXT NOT NULL, number INTEGER NOT NULL,"
    " description TEXT NOT NULL, admin INTEGER NOT NULL, volume TEXT NOT NULL,"
    " path TEXT NOT NULL, links TEXT NOT NULL, PRIMARY KEY(service, name)) WITHOUT ROWID;"
    "CREATE TABLE document(service TEXT PRIMARY KEY, doc TEXT NOT NULL);"
    "CREATE TABLE service(id TEXT PRIMARY KEY, count INTEGER NOT NULL);";

// A bounded page cache whatever the file's size.
const char kBuildPragmas[] =
    "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA locking_mode = EXCLUSIVE;"
    "PRAGMA cache_size = -8192; PRAGMA temp_store = FILE;";

void BindText(sqlite3_stmt* st, int index, const std::string& text) {
  sqlite3_bind_text(st, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// Runs a statement that returns no rows; the SQLite result code.
int StepDone(sqlite3_stmt* st) {
  int rc = sqlite3_step(st);
  sqlite3_reset(st);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

std::string SessionIndexPath(const std::string& copyPath) {
  // A folder of their own, beside the copies' folder, which holds copies only.
  const std::string folder = StateDir() + "/restore_indexes";
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot make " + folder);
  const std::string::size_type slash = copyPath.rfind('/');
  return folder + "/" + (slash == std::string::npos ? copyPath : copyPath.substr(slash + 1)) +
         ".db";
}

SessionIndexBuilder::SessionIndexBuilder(std::string path) : path_(std::move(path)) {}

SessionIndexBuilder::~SessionIndexBuilder() {
  sqlite3_finalize(insertItem_);
  sqlite3_close(db_);
  if (!kept_) unlink(path_.c_str());
}

ConfigRestore::ErrorCode SessionIndexBuilder::failure(int rc, std::string* why) {
  if (why != nullptr) *why = "session index: " + std::string(sqlite3_errstr(rc));
  return rc == SQLITE_FULL ? ConfigRestore::ERR_NO_SPACE : ConfigRestore::ERR_IO;
}

ConfigRestore::ErrorCode SessionIndexBuilder::open() {
  // Made here first, so that its mode is the copy's and not the umask's.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return errno == ENOSPC || errno == EDQUOT ? ConfigRestore::ERR_NO_SPACE : ConfigRestore::ERR_IO;
  close(fd);
  int rc =
      sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db_, kBuildPragmas, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_prepare_v2(db_,
                            "INSERT INTO item(service, name, number, description, admin, volume,"
                            " path, links) VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
                            -1, &insertItem_, nullptr);
  }
  return rc == SQLITE_OK ? ConfigRestore::ERR_NONE : failure(rc, nullptr);
}

ConfigRestore::ErrorCode SessionIndexBuilder::row(const std::string& service, ListItem& item,
                                                  std::string* why) {
  BindText(insertItem_, 1, service);
  BindText(insertItem_, 2, item.name);
  sqlite3_bind_int64(insertItem_, 3, item.number);
  BindText(insertItem_, 4, item.description);
  sqlite3_bind_int(insertItem_, 5, item.admin ? 1 : 0);
  BindText(insertItem_, 6, item.volume);
  BindText(insertItem_, 7, item.path);
  // Names hold no control characters, so a line feed can join them.
  std::string links;
  for (const std::string& other : item.links) {
    if (!links.empty()) links += '\n';
    links += other;
  }
  BindText(insertItem_, 8, links);
  int rc = StepDone(insertItem_);
  if (rc == SQLITE_CONSTRAINT) {
    *why = service + ": duplicate name \"" + item.name + "\"";
    return ConfigRestore::ERR_DAMAGED;
  }
  if (rc != SQLITE_OK) return failure(rc, why);
  return ConfigRestore::ERR_NONE;
}

ConfigRestore::ErrorCode SessionIndexBuilder::document(const std::string& service, Json::Value& doc,
                                                       std::string* why) {
  sqlite3_stmt* st = nullptr;
  int rc =
      sqlite3_prepare_v2(db_, "INSERT INTO document(service, doc) VALUES(?, ?)", -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    const std::string text = JsonText(doc);
    BindText(st, 1, service);
    BindText(st, 2, text);
    rc = StepDone(st);
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_OK) return failure(rc, why);
  services_.emplace_back(service, 1);
  return ConfigRestore::ERR_NONE;
}

ConfigRestore::ErrorCode SessionIndexBuilder::endList(const std::string& service, uint64_t count,
                                                      std::string*) {
  services_.emplace_back(service, count);
  return ConfigRestore::ERR_NONE;
}

ConfigRestore::ErrorCode SessionIndexBuilder::commit() {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, "INSERT INTO service(id, count) VALUES(?, ?)", -1, &st, nullptr);
  for (const auto& [id, count] : services_) {
    if (rc != SQLITE_OK) break;
    BindText(st, 1, id);
    sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(count));
    rc = StepDone(st);
  }
  sqlite3_finalize(st);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(insertItem_);
  insertItem_ = nullptr;
  if (rc != SQLITE_OK) return failure(rc, nullptr);
  rc = sqlite3_close(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return failure(rc, nullptr);
  // Synced once, now that it is whole.
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ConfigRestore::ERR_IO;
  bool synced = fsync(fd) == 0;
  close(fd);
  return synced ? ConfigRestore::ERR_NONE : ConfigRestore::ERR_IO;
}

SessionIndex::~SessionIndex() { sqlite3_close(db_); }

bool SessionIndex::open(const std::string& path) {
  sqlite3_close(db_);
  db_ = nullptr;
  services_.clear();
  if (access(path.c_str(), R_OK) != 0) return false;
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK)
    return false;
  sqlite3_exec(db_, "PRAGMA cache_size = -8192", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT id FROM service", -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW)
    services_.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}

bool SessionIndex::has(const std::string& id) const {
  return std::find(services_.begin(), services_.end(), id) != services_.end();
}

std::unique_ptr<ListItemCursor> SessionIndex::items(const std::string& id, bool withLinks) const {
  return std::make_unique<ListItemCursor>(
      db_,
      withLinks ? "SELECT name, number, description, admin, volume, path, links FROM item"
                  " WHERE service = ?1 ORDER BY name"
                : "SELECT name, number, description, admin, volume, path FROM item"
                  " WHERE service = ?1 ORDER BY name",
      nullptr, std::vector<std::string>{id});
}

std::unique_ptr<ListItemCursor> SessionIndex::identities(const std::string& id) const {
  return std::make_unique<ListItemCursor>(
      db_, "SELECT name, number, '', 0, volume, path FROM item WHERE service = ?1 ORDER BY name",
      nullptr, std::vector<std::string>{id});
}

std::optional<ListItem> SessionIndex::find(const std::string& id, const std::string& name) const {
  ListItemCursor cursor(db_,
                        "SELECT name, number, description, admin, volume, path, links FROM item"
                        " WHERE service = ?1 AND name = ?2",
                        nullptr, {id, name});
  ListItem item;
  if (!cursor.next(item)) return std::nullopt;
  return item;
}

Json::Value SessionIndex::document(const std::string& id) const {
  sqlite3_stmt* st = nullptr;
  Json::Value doc;
  if (sqlite3_prepare_v2(db_, "SELECT doc FROM document WHERE service = ?", -1, &st, nullptr) ==
      SQLITE_OK) {
    BindText(st, 1, id);
    if (sqlite3_step(st) == SQLITE_ROW)
      doc = ParseJson(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  }
  sqlite3_finalize(st);
  return doc;
}

}  // namespace sandbox
