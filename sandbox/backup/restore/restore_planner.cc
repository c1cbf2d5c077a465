#include "sandbox/backup/restore/restore_planner.h"

#include "sandbox/state/state.h"

#include <algorithm>
#include <stdexcept>

namespace sandbox {
namespace {

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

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

// Ids read from JSON text and ids built in memory may differ in integer type.
bool SameValue(const Json::Value& a, const Json::Value& b) {
  if (a.isIntegral() && b.isIntegral() && !a.isBool() && !b.isBool())
    return a.asLargestInt() == b.asLargestInt();
  return a == b;
}

}  // namespace

const char* PlanStateName(PlanState state) {
  switch (state) {
    case PlanState::kAdded:
      return "added";
    case PlanState::kReplaced:
      return "replaced";
    case PlanState::kKept:
      return "kept";
    case PlanState::kUnchanged:
      return "unchanged";
    case PlanState::kOnlyHere:
      return "only_here";
  }
  return "unchanged";
}

LocalLinks::LocalLinks(const std::string& service, sqlite3* db) {
  if (!db) {
    EnsureConfigSchema();
    db = Db();
  }
  db_ = db;
  const char* sql = service == "user" ? "SELECT usr, grp FROM cfg_member ORDER BY usr, grp"
                                      : "SELECT grp, usr FROM cfg_member ORDER BY grp, usr";
  if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    throw std::runtime_error(std::string("cannot read memberships: ") + sqlite3_errmsg(db_));
  }
  Step();
}

LocalLinks::~LocalLinks() { sqlite3_finalize(stmt_); }

void LocalLinks::Step() {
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
  auto text = [&](int column, std::string& out) {
    const unsigned char* t = sqlite3_column_text(stmt_, column);
    out.assign(t ? reinterpret_cast<const char*>(t) : "",
               static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  };
  text(0, owner_);
  text(1, other_);
}

void LocalLinks::Of(const std::string& owner, std::vector<std::string>& others) {
  others.clear();
  while (more_ && owner_.compare(owner) < 0) Step();
  while (more_ && owner_ == owner) {
    others.push_back(other_);
    Step();
  }
}

void PlanList(const std::string& service, ItemCursor& backup, ItemCursor& localRows,
              const std::vector<PlanVariant>& variants, sqlite3* db) {
  const bool linked = service != "share";
  std::unique_ptr<LocalLinks> links;
  if (linked) links = std::make_unique<LocalLinks>(service, db);
  const std::vector<std::string> none;
  const std::vector<std::string>* theirs = &none;
  std::vector<std::string> sorted, ours;
  PlanItem plan;
  ListItem b, l;
  bool moreBackup = backup.Next(b), moreLocal = localRows.Next(l);
  while (moreBackup || moreLocal) {
    // std::string compares bytes as SQLite's BINARY collation orders them.
    const int order = !moreBackup ? 1 : !moreLocal ? -1 : b.name.compare(l.name);
    const ListItem* bp = order <= 0 ? &b : nullptr;
    const ListItem* lp = order >= 0 ? &l : nullptr;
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
    for (const PlanVariant& v : variants) {
      // Reset in place: the lists keep their storage from name to name.
      plan.backup = bp;
      plan.local = lp;
      plan.row_changed = false;
      plan.own.joins.clear();
      plan.own.leaves.clear();
      plan.cross.joins.clear();
      plan.cross.leaves.clear();
      if (linked) plan.local_links = &ours;
      if (!bp) {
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
    if (order <= 0) moreBackup = backup.Next(b);
    if (order >= 0) moreLocal = localRows.Next(l);
  }
}

NameSet RestoredNames(ItemCursor& backup, ItemCursor& local, bool overwrite) {
  NameSet names;
  ListItem b, l;
  bool moreBackup = backup.Next(b), moreLocal = local.Next(l);
  while (moreBackup) {
    while (moreLocal && l.name.compare(b.name) < 0) moreLocal = local.Next(l);
    if (overwrite || !moreLocal || l.name != b.name) names.insert(b.name);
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
