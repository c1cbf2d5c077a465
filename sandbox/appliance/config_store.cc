// Users, groups and shared folders are tables (membership is one relation that
// both the user and the group documents show); the other services are stored as
// one document each.
#include "sandbox/appliance/config_store.h"

#include "sandbox/state/json_text.h"
#include "sandbox/state/state.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace sandbox {
namespace {

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS cfg_user("
    "  name TEXT PRIMARY KEY, uid INTEGER NOT NULL, description TEXT NOT NULL,"
    "  admin INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cfg_group(name TEXT PRIMARY KEY, gid INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cfg_member("
    "  grp TEXT NOT NULL, usr TEXT NOT NULL, PRIMARY KEY(grp, usr));"
    "CREATE INDEX IF NOT EXISTS cfg_member_usr ON cfg_member(usr, grp);"
    "CREATE TABLE IF NOT EXISTS cfg_share("
    "  name TEXT PRIMARY KEY, volume TEXT NOT NULL, path TEXT NOT NULL,"
    "  description TEXT NOT NULL);"
    // One identity, one item: no two users share a uid, no two groups a gid,
    // no two shared folders a path, whoever writes.
    "CREATE UNIQUE INDEX IF NOT EXISTS cfg_user_uid ON cfg_user(uid);"
    "CREATE UNIQUE INDEX IF NOT EXISTS cfg_group_gid ON cfg_group(gid);"
    "CREATE UNIQUE INDEX IF NOT EXISTS cfg_share_place ON cfg_share(volume, path);"
    "CREATE TABLE IF NOT EXISTS cfg_document(service TEXT PRIMARY KEY, doc TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cfg_generation(service TEXT PRIMARY KEY, n INTEGER NOT NULL);";

void Ensure() { EnsureConfigSchema(); }

const ServiceInfo& Known(const std::string& id) {
  const ServiceInfo* info = FindService(id);
  if (info == nullptr) throw std::invalid_argument("unknown service: " + id);
  return *info;
}

// --- reading ------------------------------------------------------------

Json::Value Parse(const std::string& text) {
  Json::Value v;
  std::string errors;
  if (!TryParseJson(text, v, &errors)) {
    throw std::runtime_error("stored document is not JSON: " + errors);
  }
  return v;
}

Json::Value DefaultDocument(const std::string& id) {
  Json::Value doc(Json::objectValue);
  if (id == "network") {
    doc["hostname"] = "velt";
    doc["dns"] = Json::Value(Json::arrayValue);
    doc["web_port"] = 5000;
  } else if (id == "time") {
    doc["timezone"] = "UTC";
    doc["ntp"] = Json::Value(Json::arrayValue);
  } else if (id == "file_service") {
    doc["smb"] = true;
    doc["nfs"] = false;
  }
  return doc;
}

// The statements that read each local list in name order, in the column
// order of ListItemCursor.
struct ListReader {
  const char* rows;
  const char* links;
};
const ListReader kUserReader = {
    "SELECT name, uid, description, admin, '', '' FROM cfg_user ORDER BY name",
    "SELECT usr, grp FROM cfg_member ORDER BY usr, grp",
};
const ListReader kGroupReader = {
    "SELECT name, gid, '', 0, '', '' FROM cfg_group ORDER BY name",
    "SELECT grp, usr FROM cfg_member ORDER BY grp, usr",
};
const ListReader kShareReader = {
    "SELECT name, 0, description, 0, volume, path FROM cfg_share ORDER BY name",
    nullptr,
};

const ListReader& ReaderOf(const std::string& id) {
  return id == "user" ? kUserReader : id == "group" ? kGroupReader : kShareReader;
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql, const std::vector<std::string>& params) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    std::string why = sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    throw std::runtime_error("cannot prepare list query: " + why);
  }
  for (size_t i = 0; i < params.size(); ++i) {
    sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].data(),
                      static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
  }
  return stmt;
}

// Steps `stmt`; true while a row is there.
bool StepRow(sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw std::runtime_error(std::string("list query failed: ") +
                           sqlite3_errmsg(sqlite3_db_handle(stmt)));
}

void ColumnText(sqlite3_stmt* stmt, int column, std::string& out) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  out.assign(text ? reinterpret_cast<const char*>(text) : "",
             static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

// --- writing ------------------------------------------------------------

// An item is written by its name; an identity another name holds is refused
// by the unique indexes (never resolved by removing that other item).
struct ListWriter {
  const char* exists;
  const char* insert;
  const char* unlink;  // removes the item's memberships; null when it has none
  const char* link;
  const char* clear;  // statements run by kReplace
  const char* clear_links;
};

const ListWriter kUserWriter = {
    "SELECT 1 FROM cfg_user WHERE name = ?",
    "INSERT INTO cfg_user(name, uid, description, admin) VALUES(?, ?, ?, ?) ON CONFLICT(name) "
    "DO UPDATE SET uid = excluded.uid, description = excluded.description, admin = excluded.admin",
    "DELETE FROM cfg_member WHERE usr = ?",
    "INSERT OR IGNORE INTO cfg_member(usr, grp) VALUES(?, ?)",
    "DELETE FROM cfg_user",
    "DELETE FROM cfg_member",
};
const ListWriter kGroupWriter = {
    "SELECT 1 FROM cfg_group WHERE name = ?",
    "INSERT INTO cfg_group(name, gid) VALUES(?, ?) ON CONFLICT(name) DO UPDATE SET gid = "
    "excluded.gid",
    "DELETE FROM cfg_member WHERE grp = ?",
    "INSERT OR IGNORE INTO cfg_member(grp, usr) VALUES(?, ?)",
    "DELETE FROM cfg_group",
    "DELETE FROM cfg_member",
};
const ListWriter kShareWriter = {
    "SELECT 1 FROM cfg_share WHERE name = ?",
    "INSERT INTO cfg_share(name, volume, path, description) VALUES(?, ?, ?, ?) ON CONFLICT(name) "
    "DO UPDATE SET volume = excluded.volume, path = excluded.path, "
    "description = excluded.description",
    nullptr,
    nullptr,
    "DELETE FROM cfg_share",
    nullptr,
};

void ApplyItems(const std::string& id, ApplyMode mode, const std::function<bool(ListItem&)>& next) {
  const ListWriter& w = id == "user" ? kUserWriter : id == "group" ? kGroupWriter : kShareWriter;
  if (mode == ApplyMode::kReplace) {
    Statement(Db(), w.clear).Run();
    if (w.clear_links != nullptr) Statement(Db(), w.clear_links).Run();
  }
  Statement exists(Db(), w.exists);
  Statement insert(Db(), w.insert);
  std::unique_ptr<Statement> unlink, link;
  if (w.unlink != nullptr) {
    unlink.reset(new Statement(Db(), w.unlink));
    link.reset(new Statement(Db(), w.link));
  }
  ListItem item;
  while (next(item)) {
    if (mode == ApplyMode::kMergeKeep) {
      exists.Reset();
      exists.Bind(1, item.name);
      if (exists.Step()) continue;
    }
    insert.Reset();
    insert.Bind(1, item.name);
    if (id == "user") {
      insert.Bind(2, item.number).Bind(3, item.description).Bind(4, item.admin ? 1ll : 0ll);
    } else if (id == "group") {
      insert.Bind(2, item.number);
    } else {
      insert.Bind(2, item.volume).Bind(3, item.path).Bind(4, item.description);
    }
    insert.Run();
    if (!unlink) continue;
    unlink->Reset();
    unlink->Bind(1, item.name).Run();
    for (const std::string& other : item.links) {
      link->Reset();
      link->Bind(1, item.name).Bind(2, other).Run();
    }
  }
}

void ApplyList(const std::string& id, const Json::Value& items, ApplyMode mode) {
  Json::ArrayIndex index = 0;
  ApplyItems(id, mode, [&](ListItem& item) {
    if (index >= items.size()) return false;
    item = ListItemOf(id, items[index++]);
    return true;
  });
}

}  // namespace

void EnsureConfigSchema() { EnsureSchema("config_store", kSchema); }

ListItemCursor::ListItemCursor(sqlite3* db, const char* rowsSql, const char* linksSql,
                               const std::vector<std::string>& params) {
  rows_ = Prepare(db, rowsSql, params);
  columns_ = sqlite3_column_count(rows_);
  if (linksSql != nullptr) {
    try {
      links_ = Prepare(db, linksSql, params);
      NextLink();
    } catch (...) {
      sqlite3_finalize(rows_);
      sqlite3_finalize(links_);
      throw;
    }
  }
}

void ListItemCursor::NextLink() {
  more_links_ = StepRow(links_);
  if (more_links_) ColumnText(links_, 0, link_owner_);
}

ListItemCursor::~ListItemCursor() {
  sqlite3_finalize(rows_);
  sqlite3_finalize(links_);
}

// Holds a connection's mutex across many calls, each of which would take it
// again on its own (it is recursive), which costs far less than taking it anew.
class HeldMutex {
 public:
  explicit HeldMutex(sqlite3_stmt* stmt) : mutex_(sqlite3_db_mutex(sqlite3_db_handle(stmt))) {
    sqlite3_mutex_enter(mutex_);
  }
  ~HeldMutex() { sqlite3_mutex_leave(mutex_); }
  HeldMutex(const HeldMutex&) = delete;
  HeldMutex& operator=(const HeldMutex&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

bool ListItemCursor::Next(ListItem& item) {
  HeldMutex held(rows_);
  if (!StepRow(rows_)) return false;
  ColumnText(rows_, 0, item.name);
  item.number = sqlite3_column_int64(rows_, 1);
  ColumnText(rows_, 2, item.description);
  item.admin = sqlite3_column_int(rows_, 3) != 0;
  ColumnText(rows_, 4, item.volume);
  ColumnText(rows_, 5, item.path);
  item.links.clear();
  if (columns_ > 6) {
    const char* links = reinterpret_cast<const char*>(sqlite3_column_text(rows_, 6));
    const char* end = links + sqlite3_column_bytes(rows_, 6);
    while (links != nullptr && links < end) {
      const char* next = std::find(links, end, '\n');
      item.links.emplace_back(links, next);
      links = next + 1;
    }
  }
  if (links_ == nullptr) return true;
  // Both statements go in name order, so the links of this item are next.
  // The owner is compared as a copy: the BINARY collation that orders both
  // statements is the strings' byte order.
  while (more_links_ && link_owner_.compare(item.name) < 0) NextLink();
  while (more_links_ && link_owner_ == item.name) {
    item.links.emplace_back();
    ColumnText(links_, 1, item.links.back());
    NextLink();
  }
  return true;
}

std::unique_ptr<ListItemCursor> LocalListItems(const std::string& id, bool withLinks) {
  Ensure();
  return LocalListItems(id, withLinks, Db());
}

std::vector<std::string> NameRange::Bounds() const {
  std::vector<std::string> bounds;
  if (from) bounds.push_back(*from);
  if (to) bounds.push_back(*to);
  return bounds;
}

std::string NameRange::Condition(const std::string& column, int first) const {
  std::string sql;
  if (from) sql = column + " >= ?" + std::to_string(first++);
  if (to) sql += (sql.empty() ? "" : " AND ") + column + " < ?" + std::to_string(first);
  return sql;
}

namespace {

// `sql` with the bounds of `range` on `column` before its order: it still
// reads an index in order, from the first name of the range.
std::string Bounded(const char* sql, const std::string& column, const NameRange& range) {
  std::string text = sql;
  const std::string condition = range.Condition(column);
  if (!condition.empty()) text.insert(text.find(" ORDER BY "), " WHERE " + condition);
  return text;
}

}  // namespace

std::string LocalLinksSql(const std::string& id, const NameRange& range) {
  const ListReader& r = ReaderOf(id);
  if (r.links == nullptr) throw std::invalid_argument(id + " has no memberships");
  return Bounded(r.links, id == "user" ? "usr" : "grp", range);
}

std::unique_ptr<ListItemCursor> LocalListItems(const std::string& id, bool withLinks, sqlite3* db,
                                               const NameRange& range) {
  const ServiceInfo& info = Known(id);
  if (!info.is_list) throw std::invalid_argument(id + " is not a list service");
  const ListReader& r = ReaderOf(id);
  const std::string rows = Bounded(r.rows, "name", range);
  const std::string links = withLinks && r.links ? LocalLinksSql(id, range) : std::string();
  return std::make_unique<ListItemCursor>(db, rows.c_str(), links.empty() ? nullptr : links.c_str(),
                                          range.Bounds());
}

namespace {

// Reads rows of (name, uid or gid) or, for shared folders, (name, volume,
// path): a pass over every local item reads no column it does not compare.
class IdentityCursor : public ItemCursor {
 public:
  IdentityCursor(sqlite3* db, const char* sql, bool share)
      : rows_(Prepare(db, sql, {})), share_(share) {}
  ~IdentityCursor() override { sqlite3_finalize(rows_); }
  IdentityCursor(const IdentityCursor&) = delete;
  IdentityCursor& operator=(const IdentityCursor&) = delete;

  bool Next(ListItem& item) override {
    if (!StepRow(rows_)) return false;
    ColumnText(rows_, 0, item.name);
    if (share_) {
      item.number = 0;
      ColumnText(rows_, 1, item.volume);
      ColumnText(rows_, 2, item.path);
    } else {
      item.number = sqlite3_column_int64(rows_, 1);
      item.volume.clear();
      item.path.clear();
    }
    item.description.clear();
    item.admin = false;
    item.links.clear();
    return true;
  }

 private:
  sqlite3_stmt* rows_;
  bool share_;
};

}  // namespace

std::unique_ptr<ItemCursor> LocalListIdentities(const std::string& id) {
  const ServiceInfo& info = Known(id);
  if (!info.is_list) throw std::invalid_argument(id + " is not a list service");
  Ensure();
  const char* sql = id == "user"    ? "SELECT name, uid FROM cfg_user ORDER BY name"
                    : id == "group" ? "SELECT name, gid FROM cfg_group ORDER BY name"
                                    : "SELECT name, volume, path FROM cfg_share ORDER BY name";
  return std::make_unique<IdentityCursor>(Db(), sql, id == "share");
}

IdentityHolders::IdentityHolders(const std::string& id, sqlite3* db) : id_(id) {
  const ServiceInfo& info = Known(id);
  if (!info.is_list) throw std::invalid_argument(id + " is not a list service");
  if (!db) {
    Ensure();
    db = Db();
  }
  const char* sql =
      id == "user"    ? "SELECT name FROM cfg_user WHERE uid = ?1 AND name <> ?2 LIMIT 1"
      : id == "group" ? "SELECT name FROM cfg_group WHERE gid = ?1 AND name <> ?2 LIMIT 1"
                      : "SELECT name FROM cfg_share WHERE volume = ?1 AND path = ?3 AND name <> ?2 "
                        "LIMIT 1";
  q_ = std::make_unique<Statement>(db, sql);
  // An empty list holds no identity: a restore into it asks nothing.
  const std::string table = id == "user" ? "cfg_user" : id == "group" ? "cfg_group" : "cfg_share";
  Statement any(db, ("SELECT EXISTS(SELECT 1 FROM " + table + ")").c_str());
  empty_ = any.Step() && any.Integer(0) == 0;
}

IdentityHolders::~IdentityHolders() = default;

std::string IdentityHolders::Of(const ListItem& item) {
  if (empty_) return std::string();
  q_->Reset();
  if (id_ == "share")
    q_->Bind(1, item.volume).Bind(3, item.path);
  else
    q_->Bind(1, item.number);
  q_->Bind(2, item.name);
  std::string holder = q_->Step() ? q_->Text(0) : std::string();
  q_->Reset();
  return holder;
}

bool SameIdentity(const std::string& id, const ListItem& a, const ListItem& b) {
  if (id == "share") return a.volume == b.volume && a.path == b.path;
  return a.number == b.number;
}

std::optional<ListItem> LocalListItem(const std::string& id, const std::string& name) {
  const ServiceInfo& info = Known(id);
  if (!info.is_list) throw std::invalid_argument(id + " is not a list service");
  Ensure();
  static const char* const kOne[][2] = {
      {"SELECT name, uid, description, admin, '', '' FROM cfg_user WHERE name = ?1",
       "SELECT usr, grp FROM cfg_member WHERE usr = ?1 ORDER BY grp"},
      {"SELECT name, gid, '', 0, '', '' FROM cfg_group WHERE name = ?1",
       "SELECT grp, usr FROM cfg_member WHERE grp = ?1 ORDER BY usr"},
      {"SELECT name, 0, description, 0, volume, path FROM cfg_share WHERE name = ?1", nullptr},
  };
  const int row = id == "user" ? 0 : id == "group" ? 1 : 2;
  ListItemCursor cursor(Db(), kOne[row][0], kOne[row][1], {name});
  ListItem item;
  if (!cursor.Next(item)) return std::nullopt;
  return item;
}

void ForEachServiceItem(const std::string& id,
                        const std::function<void(const Json::Value&)>& item) {
  std::unique_ptr<ListItemCursor> cursor = LocalListItems(id, true);
  ListItem row;
  while (cursor->Next(row)) item(ItemValue(id, row));
}

Json::Value ReadService(const std::string& id) {
  const ServiceInfo& info = Known(id);
  Ensure();
  if (info.is_list) {
    Json::Value doc(Json::objectValue);
    Json::Value& items = doc["items"] = Json::Value(Json::arrayValue);
    ForEachServiceItem(id, [&items](const Json::Value& v) { items.append(v); });
    return doc;
  }
  Statement q(Db(), "SELECT doc FROM cfg_document WHERE service = ?");
  q.Bind(1, id);
  return q.Step() ? Parse(q.Text(0)) : DefaultDocument(id);
}

void ApplyServiceInTransaction(const std::string& id, const Json::Value& doc, ApplyMode mode) {
  const ServiceInfo& info = Known(id);
  std::string why;
  if (!ValidateServiceDocument(id, doc, &why)) throw std::invalid_argument(why);
  Ensure();
  BumpConfigGeneration(id);
  if (info.is_list) {
    ApplyList(id, doc["items"], mode);
    return;
  }
  Statement q(Db(), "INSERT OR REPLACE INTO cfg_document(service, doc) VALUES(?, ?)");
  q.Bind(1, id).Bind(2, EscapedJsonText(StoredSettings(id, doc))).Run();
}

Json::Value StoredSettings(const std::string& id, const Json::Value& doc) {
  // Keep only the known members so that what is stored is what is documented.
  Json::Value stored(Json::objectValue);
  for (const Field& f : FieldsOf(id)) stored[f.key] = doc[f.key];
  return stored;
}

long long ConfigGeneration(const std::string& id) {
  Ensure();
  Statement q(Db(), "SELECT n FROM cfg_generation WHERE service = ?");
  q.Bind(1, id);
  return q.Step() ? q.Integer(0) : 0;
}

void BumpConfigGeneration(const std::string& id) {
  Ensure();
  auto bump = [](const std::string& service) {
    Statement q(Db(),
                "INSERT INTO cfg_generation(service, n) VALUES(?, 1) "
                "ON CONFLICT(service) DO UPDATE SET n = n + 1");
    q.Bind(1, service).Run();
  };
  if (id == "user" || id == "group") {
    bump("user");
    bump("group");
  } else {
    bump(id);
  }
}

struct PlannedWriter::Statements {
  std::unique_ptr<Statement> insert, update, link, unlink;
};

PlannedWriter::PlannedWriter(const std::string& id) : id_(id), s_(new Statements) {
  const ServiceInfo& info = Known(id);
  if (!info.is_list) throw std::invalid_argument(id + " is not a list service");
  Ensure();
  db_ = Db();
  if (id == "user") {
    s_->insert.reset(new Statement(
        Db(), "INSERT INTO cfg_user(name, uid, description, admin) VALUES(?1, ?2, ?3, ?4)"));
    s_->update.reset(new Statement(
        Db(), "UPDATE cfg_user SET uid = ?2, description = ?3, admin = ?4 WHERE name = ?1"));
    s_->link.reset(new Statement(Db(), "INSERT OR IGNORE INTO cfg_member(usr, grp) VALUES(?, ?)"));
    s_->unlink.reset(new Statement(Db(), "DELETE FROM cfg_member WHERE usr = ? AND grp = ?"));
  } else if (id == "group") {
    s_->insert.reset(new Statement(Db(), "INSERT INTO cfg_group(name, gid) VALUES(?1, ?2)"));
    s_->update.reset(new Statement(Db(), "UPDATE cfg_group SET gid = ?2 WHERE name = ?1"));
    s_->link.reset(new Statement(Db(), "INSERT OR IGNORE INTO cfg_member(grp, usr) VALUES(?, ?)"));
    s_->unlink.reset(new Statement(Db(), "DELETE FROM cfg_member WHERE grp = ? AND usr = ?"));
  } else {
    s_->insert.reset(new Statement(
        Db(), "INSERT INTO cfg_share(name, volume, path, description) VALUES(?1, ?2, ?3, ?4)"));
    s_->update.reset(new Statement(
        Db(), "UPDATE cfg_share SET volume = ?2, path = ?3, description = ?4 WHERE name = ?1"));
  }
}

PlannedWriter::~PlannedWriter() = default;

void PlannedWriter::Touch() {
  if (writes_++ == 0) BumpConfigGeneration(id_);
}

void PlannedWriter::Row(const ListItem& item, bool exists) {
  Touch();
  Statement& q = exists ? *s_->update : *s_->insert;
  q.Reset();
  q.Bind(1, item.name);
  if (id_ == "user") {
    q.Bind(2, item.number).Bind(3, item.description).Bind(4, item.admin ? 1ll : 0ll);
  } else if (id_ == "group") {
    q.Bind(2, item.number);
  } else {
    q.Bind(2, item.volume).Bind(3, item.path).Bind(4, item.description);
  }
  q.Run();
}

bool PlannedWriter::Link(const std::string& owner, const std::string& other, bool add) {
  if (!s_->link) throw std::logic_error(id_ + " has no memberships");
  Touch();
  Statement& q = add ? *s_->link : *s_->unlink;
  q.Reset();
  q.Bind(1, owner).Bind(2, other).Run();
  return sqlite3_changes(db_) > 0;
}

void ApplyListItemsInTransaction(const std::string& id, ApplyMode mode,
                                 const std::function<bool(ListItem&)>& next) {
  const ServiceInfo& info = Known(id);
  if (!info.is_list) throw std::invalid_argument(id + " is not a list service");
  Ensure();
  BumpConfigGeneration(id);
  ApplyItems(id, mode, next);
}

void WriteService(const std::string& id, const Json::Value& doc) {
  MergeService(id, doc, ApplyMode::kReplace);
}

void MergeService(const std::string& id, const Json::Value& doc, ApplyMode mode) {
  Ensure();
  WithTransaction([&] { ApplyServiceInTransaction(id, doc, mode); });
}

}  // namespace sandbox
