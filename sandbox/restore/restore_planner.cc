#include "sandbox/restore/restore_planner.h"

#include "sandbox/state/state.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

namespace sandbox {
namespace {

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// The page cache of a connection that reads one table once, in order.
constexpr int kScanCacheKiB = 512;

// A read connection of the calling thread's own to the state database.
std::shared_ptr<sqlite3> OpenStateReader() {
  const std::string file = StateDir() + "/sandbox.db";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + file);
  }
  sqlite3_busy_timeout(db, 10000);
  sqlite3_exec(db, ("PRAGMA cache_size = -" + std::to_string(kScanCacheKiB)).c_str(), nullptr,
               nullptr, nullptr);
  return std::shared_ptr<sqlite3>(db, sqlite3_close);
}

void BindRange(sqlite3_stmt* stmt, const NameRange& range) {
  int n = 0;
  for (const std::string& bound : range.Bounds())
    sqlite3_bind_text(stmt, ++n, bound.data(), static_cast<int>(bound.size()), SQLITE_TRANSIENT);
}

void ColumnText(sqlite3_stmt* stmt, int column, std::string& out) {
  const unsigned char* t = sqlite3_column_text(stmt, column);
  out.assign(t ? reinterpret_cast<const char*>(t) : "",
             static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

// The local items without links, read ahead.
class LocalRowsAhead : public ItemCursor {
 public:
  LocalRowsAhead(const std::string& service, const NameRange& range)
      : ahead_([service, range]() -> Prefetch<ListItem>::Producer {
          std::shared_ptr<sqlite3> db = OpenStateReader();
          std::shared_ptr<ItemCursor> rows(LocalListItems(service, false, db.get(), range));
          // The cursor goes before its connection.
          return [db, rows](ListItem& item) { return rows->Next(item); };
        }) {}
  bool Next(ListItem& item) override { return ahead_.Next(item); }
  const ListItem* NextItem() override { return ahead_.NextRef(); }

 private:
  Prefetch<ListItem> ahead_;
};

bool SameRow(const ListItem& a, const ListItem& b) {
  return a.number == b.number && a.description == b.description && a.admin == b.admin &&
         a.volume == b.volume && a.path == b.path;
}

// Names of sorted `from` missing in sorted `other`, unless `skip` holds them.
void Missing(const std::vector<std::string>& from, const std::vector<std::string>& other,
             const NameSet* skip, std::vector<std::string>& out) {
  out.clear();
  auto o = other.begin();
  for (const std::string& name : from) {
    while (o != other.end() && *o < name) ++o;
    if (o != other.end() && *o == name) continue;
    if (skip && skip->count(name)) continue;
    out.push_back(name);
  }
}

}  // namespace

bool SameValue(const Json::Value& a, const Json::Value& b) {
  if (a.isIntegral() && b.isIntegral() && !a.isBool() && !b.isBool())
    return a.asLargestInt() == b.asLargestInt();
  return a == b;
}

LocalLinks::LocalLinks(const std::string& service, sqlite3* db) {
  if (!db) {
    EnsureConfigSchema();
    db = Db();
  }
  db_ = db;
  if (sqlite3_prepare_v2(db_, LocalLinksSql(service).c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    throw std::runtime_error(std::string("cannot read memberships: ") + sqlite3_errmsg(db_));
  }
  Step();
}

LocalLinks::LocalLinks(const std::string& service, ReadAhead, const NameRange& range) {
  using Pair = std::pair<std::string, std::string>;
  ahead_ = std::make_unique<Prefetch<Pair>>([service, range]() -> Prefetch<Pair>::Producer {
    std::shared_ptr<sqlite3> db = OpenStateReader();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), LocalLinksSql(service, range).c_str(), -1, &raw, nullptr) !=
        SQLITE_OK) {
      sqlite3_finalize(raw);
      throw std::runtime_error(std::string("cannot read memberships: ") + sqlite3_errmsg(db.get()));
    }
    BindRange(raw, range);
    std::shared_ptr<sqlite3_stmt> stmt(raw, sqlite3_finalize);
    // The statement goes before its connection.
    return [db, stmt](Pair& pair) {
      const int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) return false;
      if (rc != SQLITE_ROW)
        throw std::runtime_error(std::string("membership query failed: ") +
                                 sqlite3_errmsg(db.get()));
      ColumnText(stmt.get(), 0, pair.first);
      ColumnText(stmt.get(), 1, pair.second);
      return true;
    };
  });
  Step();
}

LocalLinks::~LocalLinks() { sqlite3_finalize(stmt_); }

void LocalLinks::Step() {
  if (ahead_) {
    ahead_pair_ = ahead_->NextRef();
    more_ = ahead_pair_ != nullptr;
    return;
  }
  // One take of the connection's mutex for the step and its columns.
  sqlite3_mutex* mutex = sqlite3_db_mutex(db_);
  sqlite3_mutex_enter(mutex);
  struct Leave {
    sqlite3_mutex* m;
    ~Leave() { sqlite3_mutex_leave(m); }
  } leave{mutex};
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_DONE) {
    more_ = false;
    return;
  }
  if (rc != SQLITE_ROW)
    throw std::runtime_error(std::string("membership query failed: ") + sqlite3_errmsg(db_));
  more_ = true;
  ColumnText(stmt_, 0, owner_read_);
  ColumnText(stmt_, 1, other_read_);
}

void LocalLinks::Of(const std::string& owner, std::vector<std::string>& others) {
  others.clear();
  while (more_ && Owner().compare(owner) < 0) Step();
  while (more_ && Owner() == owner) {
    others.push_back(Other());
    Step();
  }
}

namespace {

void Join(const std::string& service, ItemCursor& backup, ItemCursor& localRows, LocalLinks* links,
          IdentityHolders& holders, const std::vector<PlanVariant>& variants) {
  const bool linked = links != nullptr;
  const std::vector<std::string> none;
  const std::vector<std::string>* theirs = &none;
  std::vector<std::string> sorted, ours;
  PlanItem plan;
  // Each side's item stays its cursor's until that cursor is asked again.
  const ListItem* b = backup.NextItem();
  const ListItem* l = localRows.NextItem();
  while (b || l) {
    // std::string compares bytes as SQLite's BINARY collation orders them.
    const int order = !b ? 1 : !l ? -1 : b->name.compare(l->name);
    const ListItem* bp = order <= 0 ? b : nullptr;
    const ListItem* lp = order >= 0 ? l : nullptr;
    const std::string& name = bp ? bp->name : lp->name;
    if (linked) {
      // The local pairs of the name, whether or not an item of it exists here.
      links->Of(name, ours);
      // The file's list as it is when sorted already (the writer's order),
      // else a sorted copy.
      theirs = &none;
      if (bp) {
        theirs = &bp->links;
        if (!std::is_sorted(theirs->begin(), theirs->end()) ||
            std::adjacent_find(theirs->begin(), theirs->end()) != theirs->end()) {
          sorted = Sorted(bp->links);
          theirs = &sorted;
        }
      }
    }
    // Whoever holds the file's item's identity here under another name, asked
    // once per name and only of an item that would take a new identity.
    bool holderKnown = false;
    std::string holder;
    for (const PlanVariant& v : variants) {
      // Reset in place: the lists keep their storage from name to name.
      plan.backup = bp;
      plan.local = lp;
      plan.row_changed = false;
      plan.own.joins.clear();
      plan.own.leaves.clear();
      plan.cross.joins.clear();
      plan.cross.leaves.clear();
      plan.holder.clear();
      if (linked) plan.local_links = &ours;
      if (bp && (!lp || v.overwrite) && !(lp && SameIdentity(service, *bp, *lp))) {
        if (!holderKnown) holder = holders.Of(*bp);
        holderKnown = true;
        plan.holder = holder;
      }
      if (!plan.holder.empty()) {
        plan.state = PlanState::kClash;
      } else if (!bp) {
        plan.state = PlanState::kOnlyHere;
      } else if (lp && !v.overwrite) {
        plan.state =
            SameRow(*bp, *lp) && *theirs == ours ? PlanState::kUnchanged : PlanState::kKept;
      } else {
        plan.row_changed = !lp || !SameRow(*bp, *lp);
        if (linked) {
          Missing(*theirs, ours, v.decided_elsewhere, plan.own.joins);
          Missing(ours, *theirs, v.decided_elsewhere, plan.own.leaves);
        }
        plan.state = !lp                                     ? PlanState::kAdded
                     : plan.row_changed || !plan.own.Empty() ? PlanState::kReplaced
                                                             : PlanState::kUnchanged;
      }
      if (v.cross) v.cross->Of(name, plan.cross);
      v.sink->Item(service, plan);
    }
    if (order <= 0) b = backup.NextItem();
    if (order >= 0) l = localRows.NextItem();
  }
}

}  // namespace

IndexItemsAhead::IndexItemsAhead(const std::string& indexPath, const std::string& service,
                                 bool withLinks, const NameRange& range)
    : ahead_([indexPath, service, withLinks, range]() -> Prefetch<ListItem>::Producer {
        auto index = std::make_shared<SessionIndex>();
        if (!index->Open(indexPath)) throw std::runtime_error("cannot open " + indexPath);
        index->CapCache(kScanCacheKiB);
        std::shared_ptr<ItemCursor> items(index->Items(service, withLinks, range));
        // The cursor goes before its index.
        return [index, items](ListItem& item) { return items->Next(item); };
      }) {}

void PlanList(const std::string& service, ItemCursor& backup, ItemCursor& localRows,
              const std::vector<PlanVariant>& variants, sqlite3* db) {
  std::unique_ptr<LocalLinks> links;
  if (service != "share") links = std::make_unique<LocalLinks>(service, db);
  IdentityHolders holders(service, db);
  Join(service, backup, localRows, links.get(), holders, variants);
}

void PlanListHere(const std::string& service, ItemCursor& backup,
                  const std::vector<PlanVariant>& variants, const NameRange& range) {
  EnsureConfigSchema();
  if (!FindService(service) || !FindService(service)->is_list)
    throw std::invalid_argument(service + " is not a list service");
  LocalRowsAhead localRows(service, range);
  std::unique_ptr<LocalLinks> links;
  if (service != "share")
    links = std::make_unique<LocalLinks>(service, LocalLinks::ReadAhead{}, range);
  // On a connection of its own, as the rows: the configuration as it stood
  // before the caller's writes.
  std::shared_ptr<sqlite3> reader = OpenStateReader();
  IdentityHolders holders(service, reader.get());
  Join(service, backup, localRows, links.get(), holders, variants);
}

NameSet RestoredNames(const std::string& service, ItemCursor& backup, ItemCursor& local,
                      bool overwrite, IdentityHolders* holders) {
  NameSet names;
  ListItem b, l;
  bool moreBackup = backup.Next(b), moreLocal = local.Next(l);
  while (moreBackup) {
    while (moreLocal && l.name.compare(b.name) < 0) moreLocal = local.Next(l);
    const bool here = moreLocal && l.name == b.name;
    if (overwrite || !here) {
      const bool held =
          holders && !(here && SameIdentity(service, b, l)) && !holders->Of(b).empty();
      if (!held) names.insert(b.name);
    }
    moreBackup = backup.Next(b);
  }
  return names;
}

Json::Value PlanSettings(const std::string& service, const Json::Value& backup,
                         const Json::Value& local) {
  (void)service;
  Json::Value settings(Json::arrayValue);
  std::vector<std::string> fields = backup.getMemberNames();
  std::sort(fields.begin(), fields.end());
  for (const std::string& field : fields) {
    Json::Value s(Json::objectValue);
    s["name"] = field;
    s["local"] = local.get(field, Json::Value());
    s["backup"] = backup[field];
    s["changed"] = !SameValue(backup[field], local.get(field, Json::Value()));
    settings.append(s);
  }
  return settings;
}

bool SettingsChange(const std::string& service, const Json::Value& backup,
                    const Json::Value& local) {
  const Json::Value settings = PlanSettings(service, backup, local);
  for (const Json::Value& s : settings) {
    if (s["changed"].asBool()) return true;
  }
  // A stored document holds exactly the known fields; one that holds others
  // (or lacks some) is rewritten to that form.
  for (const std::string& field : local.getMemberNames()) {
    if (!backup.isMember(field)) return true;
  }
  return false;
}

std::vector<std::string> ApplyOrder(const std::vector<std::string>& ids) {
  std::vector<std::string> order;
  for (const ServiceInfo& info : ServiceCatalogue()) {
    if (info.is_list && std::find(ids.begin(), ids.end(), info.id) != ids.end())
      order.push_back(info.id);
  }
  for (const std::string& id : ids) {
    const ServiceInfo* info = FindService(id);
    if (info && !info->is_list) order.push_back(id);
  }
  return order;
}

}  // namespace sandbox
