// Built with no journal and no syncing until the end: an index that is not
// complete is never used, because the session's row is stored only after it.
// Items are stored in blocks of consecutive names, each a row holding the
// items encoded one after another, so that the work per item is its encoding
// and decoding rather than an SQLite row of its own.
#include "sandbox/restore/session_index.h"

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

// The layout of the index; an index of another layout is not read.
const int kFormat = 2;

const char kSchema[] =
    "PRAGMA user_version = 2;"
    "CREATE TABLE block(service TEXT NOT NULL, first TEXT NOT NULL, count INTEGER NOT NULL,"
    " data BLOB NOT NULL, PRIMARY KEY(service, first)) WITHOUT ROWID;"
    "CREATE TABLE document(service TEXT PRIMARY KEY, doc TEXT NOT NULL);"
    "CREATE TABLE service(id TEXT PRIMARY KEY, count INTEGER NOT NULL);"
    // Items of a file that does not come in name order wait here, one row each.
    "CREATE TEMP TABLE staging(name TEXT PRIMARY KEY, data BLOB NOT NULL) WITHOUT ROWID;";

// A bounded page cache whatever the file's size.
const char kBuildPragmas[] =
    "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA locking_mode = EXCLUSIVE;"
    "PRAGMA cache_size = -8192; PRAGMA temp_store = FILE;";

// About this many bytes of encoded items make a block.
const size_t kBlockBytes = 16 << 10;

void BindText(sqlite3_stmt* st, int index, const std::string& text) {
  sqlite3_bind_text(st, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// Runs a statement that returns no rows; the SQLite result code.
int StepDone(sqlite3_stmt* st) {
  int rc = sqlite3_step(st);
  sqlite3_reset(st);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// --- the encoding of an item: its fields in row order, texts and counts
// prefixed by their length as a base-128 varint, the number zigzag-coded.

void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void PutText(std::string& out, const std::string& text) {
  PutVarint(out, text.size());
  out.append(text);
}

void Encode(std::string& out, const ListItem& item) {
  PutText(out, item.name);
  const uint64_t n = static_cast<uint64_t>(item.number);
  PutVarint(out, (n << 1) ^ (item.number < 0 ? ~uint64_t(0) : 0));
  PutText(out, item.description);
  out.push_back(item.admin ? 1 : 0);
  PutText(out, item.volume);
  PutText(out, item.path);
  PutVarint(out, item.links.size());
  for (const std::string& link : item.links) PutText(out, link);
}

// Which fields a reader of the index fills.
enum class Fields { kAll, kNoLinks, kIdentity };

// Decodes items one after another from encoded bytes.
class Decoder {
 public:
  Decoder() = default;
  Decoder(const char* begin, const char* end) : p_(begin), end_(end) {}
  bool AtEnd() const { return p_ == end_; }

  // The next item; throws when the bytes are not items.
  void Next(ListItem& item, Fields fields) {
    Text(&item.name);
    const uint64_t z = Varint();
    item.number = static_cast<long long>((z >> 1) ^ (~(z & 1) + 1));
    Text(fields == Fields::kIdentity ? nullptr : &item.description);
    if (fields == Fields::kIdentity) item.description.clear();
    Need(1);
    item.admin = fields != Fields::kIdentity && *p_ != 0;
    ++p_;
    Text(&item.volume);
    Text(&item.path);
    const uint64_t links = Varint();
    if (fields != Fields::kAll) {
      item.links.clear();
      for (uint64_t i = 0; i < links; ++i) Text(nullptr);
      return;
    }
    if (links > static_cast<uint64_t>(end_ - p_)) Damaged();
    item.links.resize(links);
    for (std::string& link : item.links) Text(&link);
  }

 private:
  [[noreturn]] static void Damaged() { throw std::runtime_error("session index damaged"); }
  void Need(uint64_t n) {
    if (n > static_cast<uint64_t>(end_ - p_)) Damaged();
  }
  uint64_t Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      Need(1);
      const unsigned char c = static_cast<unsigned char>(*p_++);
      v |= static_cast<uint64_t>(c & 0x7f) << shift;
      if (!(c & 0x80)) return v;
    }
    Damaged();
  }
  void Text(std::string* out) {
    const uint64_t n = Varint();
    Need(n);
    if (out != nullptr) out->assign(p_, static_cast<size_t>(n));
    p_ += n;
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;
};

// The items of one service of an index, block after block in name order.
class BlockCursor : public ItemCursor {
 public:
  BlockCursor(sqlite3* db, const std::string& service, Fields fields, const NameRange& range = {})
      : fields_(fields), service_(service), range_(range) {
    // A range starts at the block that holds its first name, if any does.
    std::string sql = "SELECT data FROM block WHERE service = ?1";
    if (range_.from)
      sql +=
          " AND first >= coalesce((SELECT max(first) FROM block WHERE service = ?1"
          " AND first <= ?2), '')";
    if (range_.to) sql += " AND first < ?3";
    sql += " ORDER BY first";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st_);
      throw std::runtime_error("cannot read the session index");
    }
    BindText(st_, 1, service_);
    if (range_.from) BindText(st_, 2, *range_.from);
    if (range_.to) BindText(st_, 3, *range_.to);
  }
  ~BlockCursor() override { sqlite3_finalize(st_); }
  BlockCursor(const BlockCursor&) = delete;
  BlockCursor& operator=(const BlockCursor&) = delete;

  bool Next(ListItem& item) override {
    for (;;) {
      if (ended_) return false;
      while (decoder_.AtEnd()) {
        const int rc = sqlite3_step(st_);
        if (rc == SQLITE_DONE) return false;
        if (rc != SQLITE_ROW) throw std::runtime_error("cannot read the session index");
        // The blob stays valid until the next step.
        const char* data = static_cast<const char*>(sqlite3_column_blob(st_, 0));
        decoder_ = Decoder(data, data + sqlite3_column_bytes(st_, 0));
      }
      decoder_.Next(item, fields_);
      if (range_.After(item.name)) {
        ended_ = true;
        return false;
      }
      if (!range_.Before(item.name)) return true;
    }
  }

 private:
  Fields fields_;
  std::string service_;
  NameRange range_;
  bool ended_ = false;
  sqlite3_stmt* st_ = nullptr;
  Decoder decoder_;
};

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
  sqlite3_finalize(insert_block_);
  sqlite3_finalize(insert_staged_);
  sqlite3_close(db_);
  if (!kept_) unlink(path_.c_str());
}

ConfigRestore::ErrorCode SessionIndexBuilder::Failure(int rc, std::string* why) {
  if (why != nullptr) *why = "session index: " + std::string(sqlite3_errstr(rc));
  return rc == SQLITE_FULL ? ConfigRestore::ERR_NO_SPACE : ConfigRestore::ERR_IO;
}

ConfigRestore::ErrorCode SessionIndexBuilder::Open() {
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
    rc =
        sqlite3_prepare_v2(db_, "INSERT INTO block(service, first, count, data) VALUES(?, ?, ?, ?)",
                           -1, &insert_block_, nullptr);
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_prepare_v2(db_, "INSERT INTO staging(name, data) VALUES(?, ?)", -1,
                            &insert_staged_, nullptr);
  }
  return rc == SQLITE_OK ? ConfigRestore::ERR_NONE : Failure(rc, nullptr);
}

int SessionIndexBuilder::FlushBlock() {
  if (in_block_ == 0) return SQLITE_OK;
  BindText(insert_block_, 1, service_);
  BindText(insert_block_, 2, first_);
  sqlite3_bind_int64(insert_block_, 3, static_cast<sqlite3_int64>(in_block_));
  sqlite3_bind_blob(insert_block_, 4, block_.data(), static_cast<int>(block_.size()),
                    SQLITE_STATIC);
  const int rc = StepDone(insert_block_);
  block_.clear();
  in_block_ = 0;
  return rc;
}

int SessionIndexBuilder::Stage(const ListItem& item) {
  std::string data;
  Encode(data, item);
  BindText(insert_staged_, 1, item.name);
  sqlite3_bind_blob(insert_staged_, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
  return StepDone(insert_staged_);
}

int SessionIndexBuilder::StartStaging() {
  sorted_ = false;
  int rc = FlushBlock();
  if (rc != SQLITE_OK) return rc;
  {
    BlockCursor stored(db_, service_, Fields::kAll);
    ListItem item;
    while (rc == SQLITE_OK && stored.Next(item)) rc = Stage(item);
  }
  if (rc != SQLITE_OK) return rc;
  sqlite3_stmt* st = nullptr;
  rc = sqlite3_prepare_v2(db_, "DELETE FROM block WHERE service = ?", -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    BindText(st, 1, service_);
    rc = StepDone(st);
  }
  sqlite3_finalize(st);
  return rc;
}

int SessionIndexBuilder::BlocksFromStaging() {
  sqlite3_stmt* st = nullptr;
  int rc =
      sqlite3_prepare_v2(db_, "SELECT name, data FROM staging ORDER BY name", -1, &st, nullptr);
  while (rc == SQLITE_OK) {
    const int step = sqlite3_step(st);
    if (step != SQLITE_ROW) {
      rc = step == SQLITE_DONE ? SQLITE_OK : step;
      break;
    }
    if (in_block_ == 0) {
      first_.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                    static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    }
    block_.append(static_cast<const char*>(sqlite3_column_blob(st, 1)),
                  static_cast<size_t>(sqlite3_column_bytes(st, 1)));
    ++in_block_;
    if (block_.size() >= kBlockBytes) rc = FlushBlock();
  }
  sqlite3_finalize(st);
  if (rc == SQLITE_OK) rc = FlushBlock();
  if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "DELETE FROM staging", nullptr, nullptr, nullptr);
  return rc;
}

ConfigRestore::ErrorCode SessionIndexBuilder::Row(const std::string& service, ListItem& item,
                                                  std::string* why) {
  if (service != service_) {
    service_ = service;
    sorted_ = true;
    last_.clear();
  }
  int rc = SQLITE_OK;
  if (sorted_) {
    // Names are never empty, so the first item is always after "".
    const int order = item.name.compare(last_);
    if (order > 0) {
      if (in_block_ == 0) first_ = item.name;
      Encode(block_, item);
      ++in_block_;
      last_ = item.name;
      rc = block_.size() >= kBlockBytes ? FlushBlock() : SQLITE_OK;
      return rc == SQLITE_OK ? ConfigRestore::ERR_NONE : Failure(rc, why);
    }
    if (order < 0) rc = StartStaging();
  }
  if (rc == SQLITE_OK) rc = sorted_ ? SQLITE_CONSTRAINT : Stage(item);
  if (rc == SQLITE_CONSTRAINT) {
    *why = service + ": duplicate name \"" + item.name + "\"";
    return ConfigRestore::ERR_DAMAGED;
  }
  return rc == SQLITE_OK ? ConfigRestore::ERR_NONE : Failure(rc, why);
}

ConfigRestore::ErrorCode SessionIndexBuilder::Document(const std::string& service, Json::Value& doc,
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
  if (rc != SQLITE_OK) return Failure(rc, why);
  services_.emplace_back(service, 1);
  return ConfigRestore::ERR_NONE;
}

ConfigRestore::ErrorCode SessionIndexBuilder::EndList(const std::string& service, uint64_t count,
                                                      std::string* why) {
  // A list without items never named itself through row().
  if (service != service_) {
    service_ = service;
    sorted_ = true;
  }
  const int rc = sorted_ ? FlushBlock() : BlocksFromStaging();
  service_.clear();
  last_.clear();
  if (rc != SQLITE_OK) return Failure(rc, why);
  services_.emplace_back(service, count);
  return ConfigRestore::ERR_NONE;
}

ConfigRestore::ErrorCode SessionIndexBuilder::Commit() {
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
  sqlite3_finalize(insert_block_);
  insert_block_ = nullptr;
  sqlite3_finalize(insert_staged_);
  insert_staged_ = nullptr;
  if (rc != SQLITE_OK) return Failure(rc, nullptr);
  rc = sqlite3_close(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return Failure(rc, nullptr);
  // Synced once, now that it is whole.
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ConfigRestore::ERR_IO;
  bool synced = fsync(fd) == 0;
  close(fd);
  return synced ? ConfigRestore::ERR_NONE : ConfigRestore::ERR_IO;
}

SessionIndex::~SessionIndex() { sqlite3_close(db_); }

bool SessionIndex::Open(const std::string& path) {
  sqlite3_close(db_);
  db_ = nullptr;
  services_.clear();
  counts_.clear();
  path_ = path;
  if (access(path.c_str(), R_OK) != 0) return false;
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK)
    return false;
  sqlite3_exec(db_, "PRAGMA cache_size = -8192", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  bool ours = sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
              sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == kFormat;
  sqlite3_finalize(st);
  st = nullptr;
  if (!ours ||
      sqlite3_prepare_v2(db_, "SELECT id, count FROM service", -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    services_.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    counts_.push_back(static_cast<uint64_t>(sqlite3_column_int64(st, 1)));
  }
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}

bool SessionIndex::Has(const std::string& id) const {
  return std::find(services_.begin(), services_.end(), id) != services_.end();
}

uint64_t SessionIndex::Count(const std::string& id) const {
  auto it = std::find(services_.begin(), services_.end(), id);
  return it == services_.end() ? 0 : counts_[static_cast<size_t>(it - services_.begin())];
}

void SessionIndex::CapCache(int kib) {
  if (db_)
    sqlite3_exec(db_, ("PRAGMA cache_size = -" + std::to_string(kib)).c_str(), nullptr, nullptr,
                 nullptr);
}

std::unique_ptr<ItemCursor> SessionIndex::Items(const std::string& id, bool withLinks,
                                                const NameRange& range) const {
  return std::make_unique<BlockCursor>(db_, id, withLinks ? Fields::kAll : Fields::kNoLinks, range);
}

std::vector<std::string> SessionIndex::SplitNames(const std::string& id, std::size_t parts) const {
  std::vector<std::string> names;
  if (parts < 2) return names;
  // The first names of evenly spaced blocks; a list of few blocks is cut by
  // its items instead, which are then few.
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT first FROM block WHERE service = ?1 ORDER BY first", -1, &st,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    throw std::runtime_error("cannot read the session index");
  }
  BindText(st, 1, id);
  std::vector<std::string> firsts;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    firsts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                        static_cast<size_t>(sqlite3_column_bytes(st, 0)));
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) throw std::runtime_error("cannot read the session index");
  if (firsts.size() < parts) {
    firsts.clear();
    std::unique_ptr<ItemCursor> items = Identities(id);
    ListItem item;
    while (items->Next(item)) firsts.push_back(item.name);
  }
  for (std::size_t i = 1; i < parts; ++i) {
    const std::size_t at = firsts.size() * i / parts;
    if (at == 0 || at >= firsts.size()) continue;
    if (names.empty() || names.back() != firsts[at]) names.push_back(firsts[at]);
  }
  return names;
}

std::unique_ptr<ItemCursor> SessionIndex::Identities(const std::string& id) const {
  return std::make_unique<BlockCursor>(db_, id, Fields::kIdentity);
}

std::optional<ListItem> SessionIndex::Find(const std::string& id, const std::string& name) const {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "SELECT data FROM block WHERE service = ?1 AND first <= ?2"
                         " ORDER BY first DESC LIMIT 1",
                         -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    throw std::runtime_error("cannot read the session index");
  }
  BindText(st, 1, id);
  BindText(st, 2, name);
  std::optional<ListItem> found;
  const int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    const char* data = static_cast<const char*>(sqlite3_column_blob(st, 0));
    Decoder decoder(data, data + sqlite3_column_bytes(st, 0));
    ListItem item;
    try {
      while (!decoder.AtEnd()) {
        decoder.Next(item, Fields::kAll);
        if (item.name == name) {
          found = std::move(item);
          break;
        }
      }
    } catch (...) {
      sqlite3_finalize(st);
      throw;
    }
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE)
    throw std::runtime_error("cannot read the session index");
  return found;
}

Json::Value SessionIndex::Document(const std::string& id) const {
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
