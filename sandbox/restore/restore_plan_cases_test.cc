// Generated cases of the restore: a random appliance configuration and a
// random backup file (users, groups, shared folders and settings on both
// sides, names only in the file, only here and in both, with equal and other
// fields, identities that other names hold on the other side, settings that
// differ in case only, memberships that cross between restored and local
// items, dangling ones, administrators by flag and by the administrators
// group), each restored with a random selection and overwrite choice. For
// each case the results must agree pair by pair: the configuration the
// runner leaves and the one an in-memory model of the restore rule gives
// (identity clashes left out, a service that would leave the job's user or
// the appliance without an administrator rolled back and the restore stopped
// there); the one the planner predicts (its plan applied to the configuration
// before) and the model without that stop; the content tree's counts and the
// model's; and the figures the runner records and the configuration's actual
// change. Seeded: a failing case prints its seed and the differences;
// VELT_PLAN_SEED and VELT_PLAN_FILES replay one.
#include "platform/taskmanager/task.h"
#include "platform/veltbackup/config_backup.h"
#include "platform/veltbackup/config_restore.h"
#include "sandbox/appliance/config_store.h"
#include "sandbox/restore/restore_plan_preview.h"
#include "sandbox/restore/restore_planner.h"
#include "sandbox/restore/restore_runner.h"
#include "sandbox/restore/session_index.h"
#include "sandbox/restore/session_store.h"
#include "sandbox/state/state.h"
#include "sandbox/testing/temp_state.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace sandbox {
namespace {

using VELT::Backup::ConfigRestore;

struct Row {
  long long number = 0;
  std::string description, volume, path;
  bool admin = false;
  bool operator==(const Row& o) const {
    return std::tie(number, description, volume, path, admin) ==
           std::tie(o.number, o.description, o.volume, o.path, o.admin);
  }
  bool operator!=(const Row& o) const { return !(*this == o); }
};

using Pair = std::pair<std::string, std::string>;  // (group, user)

// The group pool: the administrators group among them, so that restores
// take administrators away and bring them.
const char* const kGroups[] = {"g0", "g1", "administrators", "g3", "g4"};
// The user the generated restores run as.
const char kJobUser[] = "u0";

// A whole configuration, small enough to hold: the model's form of it.
struct Model {
  std::map<std::string, std::map<std::string, Row>> lists;  // "user", "group", "share"
  std::set<Pair> pairs;
  std::map<std::string, Json::Value> settings;

  std::set<std::string> GroupsOf(const std::string& user) const {
    std::set<std::string> out;
    for (const Pair& p : pairs)
      if (p.second == user) out.insert(p.first);
    return out;
  }
  std::set<std::string> MembersOf(const std::string& group) const {
    std::set<std::string> out;
    for (const Pair& p : pairs)
      if (p.first == group) out.insert(p.second);
    return out;
  }
};

std::string Compact(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

Json::Value Texts(const std::vector<std::string>& names) {
  Json::Value list(Json::arrayValue);
  for (const std::string& n : names) list.append(n);
  return list;
}

// Stores `m` as the appliance's configuration: rows through the store, then
// every pair as it is, dangling ones too (a pair whose user or group is gone).
void Store(const Model& m) {
  Json::Value users(Json::objectValue), groups(Json::objectValue), shares(Json::objectValue);
  users["items"] = groups["items"] = shares["items"] = Json::Value(Json::arrayValue);
  for (const auto& [name, r] : m.lists.at("user")) {
    Json::Value v(Json::objectValue);
    v["name"] = name;
    v["uid"] = static_cast<Json::Int64>(r.number);
    v["description"] = r.description;
    v["admin"] = r.admin;
    users["items"].append(v);
  }
  for (const auto& [name, r] : m.lists.at("group")) {
    Json::Value v(Json::objectValue);
    v["name"] = name;
    v["gid"] = static_cast<Json::Int64>(r.number);
    groups["items"].append(v);
  }
  for (const auto& [name, r] : m.lists.at("share")) {
    Json::Value v(Json::objectValue);
    v["name"] = name;
    v["volume"] = r.volume;
    v["path"] = r.path;
    v["description"] = r.description;
    shares["items"].append(v);
  }
  WriteService("user", users);
  WriteService("group", groups);
  WriteService("share", shares);
  WithTransaction([&] {
    for (const Pair& p : m.pairs) {
      Statement q(Db(), "INSERT INTO cfg_member(grp, usr) VALUES(?, ?)");
      q.Bind(1, p.first).Bind(2, p.second).Run();
    }
  });
  for (const auto& [id, doc] : m.settings) WriteService(id, doc);
}

// The appliance's configuration as stored, read straight from its tables.
Model Read() {
  Model m;
  m.lists["user"], m.lists["group"], m.lists["share"];
  {
    Statement q(Db(), "SELECT name, uid, description, admin FROM cfg_user");
    while (q.Step())
      m.lists["user"][q.Text(0)] = Row{q.Integer(1), q.Text(2), "", "", q.Integer(3) != 0};
  }
  {
    Statement q(Db(), "SELECT name, gid FROM cfg_group");
    while (q.Step()) m.lists["group"][q.Text(0)] = Row{q.Integer(1), "", "", "", false};
  }
  {
    Statement q(Db(), "SELECT name, volume, path, description FROM cfg_share");
    while (q.Step()) m.lists["share"][q.Text(0)] = Row{0, q.Text(3), q.Text(1), q.Text(2), false};
  }
  {
    Statement q(Db(), "SELECT grp, usr FROM cfg_member");
    while (q.Step()) m.pairs.emplace(q.Text(0), q.Text(1));
  }
  for (const char* id : {"network", "time", "file_service"}) m.settings[id] = ReadService(id);
  return m;
}

// Small pools of names and values, so that sides meet often: identities come
// from pools shorter than the names', so another name often holds one.
Model RandomModel(std::mt19937& rng) {
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  Model m;
  m.lists["user"], m.lists["group"], m.lists["share"];
  const char* descriptions[] = {"", "a", "b"};
  std::set<long long> uids, gids;
  std::set<std::string> places;
  for (int i = 0; i < 8; ++i) {
    const long long uid = 1000 + pick(10);
    if (!chance(60) || !uids.insert(uid).second) continue;
    m.lists["user"]["u" + std::to_string(i)] = Row{uid, descriptions[pick(3)], "", "", chance(20)};
  }
  for (int i = 0; i < 5; ++i) {
    const long long gid = 100 + pick(7);
    if (!chance(60) || !gids.insert(gid).second) continue;
    m.lists["group"][kGroups[i]] = Row{gid, "", "", "", false};
  }
  for (int i = 0; i < 5; ++i) {
    const std::string volume = pick(2) ? "/volume1" : "/volume2";
    const std::string path = volume + "/p" + std::to_string(pick(4));
    if (!chance(60) || !places.insert(path).second) continue;
    m.lists["share"]["s" + std::to_string(i)] = Row{0, descriptions[pick(3)], volume, path, false};
  }
  // Pairs among the pool, so some name a user or group this side lacks.
  for (int g = 0; g < 5; ++g) {
    for (int u = 0; u < 8; ++u) {
      if (chance(25)) m.pairs.emplace(kGroups[g], "u" + std::to_string(u));
    }
  }
  Json::Value network(Json::objectValue), time(Json::objectValue), files(Json::objectValue);
  // Host names that differ in case only are different names to store.
  const char* hosts[] = {"velt", "nas-b", "NAS-B"};
  network["hostname"] = hosts[pick(3)];
  network["dns"] =
      Texts(pick(2) ? std::vector<std::string>{"192.0.2.53"} : std::vector<std::string>{});
  network["web_port"] = pick(2) ? 5000 : 5001;
  time["timezone"] = pick(2) ? "UTC" : "Europe/Paris";
  time["ntp"] = Texts({pick(2) ? "pool.ntp.org" : "Pool.NTP.org"});
  files["smb"] = chance(50);
  files["nfs"] = chance(50);
  m.settings["network"] = network;
  m.settings["time"] = time;
  m.settings["file_service"] = files;
  return m;
}

// What a backup file of `m` holds: each user lists its groups and each group
// its members, from the one relation, as the export writes them.
struct FileModel {
  Model m;
  std::set<std::string> GroupsOf(const std::string& user) const { return m.GroupsOf(user); }
  std::set<std::string> MembersOf(const std::string& group) const { return m.MembersOf(group); }
};

// What the model says one service of a restore did.
struct ModelFigures {
  std::string state;  // "restored", "unchanged", "failed", "not_reached", "absent"
  std::string cause;
  long long added = 0, replaced = 0, kept = 0, links_added = 0, links_removed = 0, not_restored = 0;
  std::vector<std::string> settings;
};

bool Holds(const Model& m, const std::string& id, const std::string& name, const Row& row) {
  for (const auto& [other, r] : m.lists.at(id)) {
    if (other == name) continue;
    if (id == "share" ? r.volume == row.volume && r.path == row.path : r.number == row.number)
      return true;
  }
  return false;
}

bool SameIdentityRow(const std::string& id, const Row& a, const Row& b) {
  return id == "share" ? a.volume == b.volume && a.path == b.path : a.number == b.number;
}

// True when item `name` of the file is restored into `m` by a restore with `overwrite`.
bool Restores(const Model& m, const FileModel& file, const std::string& id, const std::string& name,
              bool overwrite) {
  auto theirs = file.m.lists.at(id).find(name);
  if (theirs == file.m.lists.at(id).end()) return false;
  auto ours = m.lists.at(id).find(name);
  const bool here = ours != m.lists.at(id).end();
  if (here && !overwrite) return false;
  return (here && SameIdentityRow(id, theirs->second, ours->second)) ||
         !Holds(m, id, name, theirs->second);
}

struct AdminFacts {
  bool user = false, any = false;
};
AdminFacts AdminsOf(const Model& m) {
  AdminFacts f;
  for (const auto& [name, r] : m.lists.at("user")) {
    const bool admin = r.admin || m.pairs.count({"administrators", name});
    if (admin && name == kJobUser) f.user = true;
    if (admin) f.any = true;
  }
  return f;
}

// The restore rule, written plainly: services in catalogue order; a restored
// item (not one whose identity another name holds here) takes the file's row;
// a restored user replaces its pairs with its groups, then a restored group
// its pairs with its members (the file's two lists are one relation, so the
// groups' pass changes no pair of a restored user); settings take the file's
// document. With `guard`, a user or group service that takes
// the administrator right from the job's user, or the last one from the
// appliance, is rolled back and the restore stops.
Model ModelRestore(const Model& before, const FileModel& file, const std::set<std::string>& sel,
                   bool overwrite, bool guard, std::map<std::string, ModelFigures>* figures) {
  Model after = before;
  bool stopped = false;
  for (const char* id : {"user", "group", "share", "network", "time", "file_service"}) {
    if (!sel.count(id)) continue;
    ModelFigures f;
    if (stopped) {
      f.state = "not_reached";
      if (figures) (*figures)[id] = f;
      continue;
    }
    const Model start = after;
    const bool list =
        std::string(id) == "user" || std::string(id) == "group" || std::string(id) == "share";
    if (!list) {
      const Json::Value& doc = file.m.settings.at(id);
      for (const std::string& key : doc.getMemberNames())
        if (!SameValue(doc[key], start.settings.at(id).get(key, Json::Value())))
          f.settings.push_back(key);
      after.settings[id] = doc;
    }
    for (const auto& [name, row] : list ? file.m.lists.at(id) : std::map<std::string, Row>()) {
      const bool here = start.lists.at(id).count(name) > 0;
      if (!Restores(start, file, id, name, overwrite)) {
        if (here && !overwrite) {
          const bool same =
              row == start.lists.at(id).at(name) &&
              (std::string(id) == "share" ||
               (std::string(id) == "user" ? file.GroupsOf(name) : file.MembersOf(name)) ==
                   (std::string(id) == "user" ? start.GroupsOf(name) : start.MembersOf(name)));
          if (!same) ++f.kept;
        } else {
          ++f.not_restored;
        }
        continue;
      }
      bool changed = !here || start.lists.at(id).at(name) != row;
      after.lists[id][name] = row;
      if (std::string(id) == "user") {
        for (auto it = after.pairs.begin(); it != after.pairs.end();) {
          if (it->second == name && !file.GroupsOf(name).count(it->first)) {
            it = after.pairs.erase(it);
            changed = true;
          } else {
            ++it;
          }
        }
        for (const std::string& g : file.GroupsOf(name))
          if (after.pairs.emplace(g, name).second) changed = true;
      } else if (std::string(id) == "group") {
        for (auto it = after.pairs.begin(); it != after.pairs.end();) {
          if (it->first == name && !file.MembersOf(name).count(it->second)) {
            it = after.pairs.erase(it);
            changed = true;
          } else {
            ++it;
          }
        }
        for (const std::string& u : file.MembersOf(name))
          if (after.pairs.emplace(name, u).second) changed = true;
      }
      if (!here)
        ++f.added;
      else if (changed)
        ++f.replaced;
    }
    for (const Pair& p : after.pairs) f.links_added += start.pairs.count(p) ? 0 : 1;
    for (const Pair& p : start.pairs) f.links_removed += after.pairs.count(p) ? 0 : 1;
    if (guard && (std::string(id) == "user" || std::string(id) == "group")) {
      const AdminFacts was = AdminsOf(start), now = AdminsOf(after);
      if ((was.any && !now.any) || (was.user && !now.user)) {
        after = start;
        f = ModelFigures{};
        f.state = "failed";
        f.cause = was.any && !now.any ? "no_admin_left" : "user_not_admin";
        stopped = true;
        if (figures) (*figures)[id] = f;
        continue;
      }
    }
    const bool wrote =
        f.added + f.replaced + f.links_added + f.links_removed > 0 || !f.settings.empty();
    f.state = wrote ? "restored" : "unchanged";
    if (figures) (*figures)[id] = f;
  }
  return after;
}

// The counts the model gives for one list service's plan: each name by what
// happens to it, and the pairs added and removed in all.
std::map<std::string, long long> ModelCounts(const std::string& id, const Model& before,
                                             const Model& after, const FileModel& file,
                                             const std::set<std::string>& sel, bool overwrite) {
  std::map<std::string, long long> c;
  for (const char* k : {"added", "replaced", "kept", "unchanged", "linked", "only_here", "touched",
                        "identity_clashes"})
    c[k] = 0;
  const bool user = id == "user";
  const std::string other = user ? "group" : "user";
  auto pairsOf = [&](const Model& m, const std::string& name) {
    return user ? m.GroupsOf(name) : m.MembersOf(name);
  };
  auto listOf = [&](const std::string& name) {
    return user ? file.GroupsOf(name) : file.MembersOf(name);
  };
  // A restored group decides its own pairs; a user's list decides the rest.
  auto restored = [&](const std::string& service, const std::string& name) {
    return sel.count(service) && Restores(before, file, service, name, overwrite);
  };
  std::set<std::string> names;
  for (const auto& [n, r] : before.lists.at(id)) names.insert(n);
  for (const auto& [n, r] : file.m.lists.at(id)) names.insert(n);
  for (const std::string& n : names) {
    const bool here = before.lists.at(id).count(n), inFile = file.m.lists.at(id).count(n);
    const bool pairsChange = id != "share" && pairsOf(before, n) != pairsOf(after, n);
    std::string state;
    if (!inFile) {
      state = "only_here";
    } else if ((!here || overwrite) && !Restores(before, file, id, n, overwrite)) {
      state = "identity_clashes";
    } else if (!here) {
      state = "added";
    } else if (!overwrite) {
      const bool same = file.m.lists.at(id).at(n) == before.lists.at(id).at(n) &&
                        (id == "share" || listOf(n) == pairsOf(before, n));
      state = same ? "unchanged" : "kept";
    } else {
      bool own = file.m.lists.at(id).at(n) != before.lists.at(id).at(n);
      if (id != "share") {
        // The pairs this item's own list decides: all of a group's; of a user
        // those with groups that are not restored.
        std::set<std::string> mine = listOf(n), was = pairsOf(before, n);
        for (const std::string& o : mine)
          if (!was.count(o) && (!user || !restored("group", o))) own = true;
        for (const std::string& o : was)
          if (!mine.count(o) && (!user || !restored("group", o))) own = true;
      }
      state = own ? "replaced" : "unchanged";
    }
    if (state == "unchanged" && pairsChange) state = "linked";
    ++c[state];
    if (pairsChange && (state == "kept" || state == "linked" || state == "only_here" ||
                        state == "identity_clashes"))
      ++c["touched"];
  }
  long long added = 0, removed = 0;
  for (const Pair& p : after.pairs) added += before.pairs.count(p) ? 0 : 1;
  for (const Pair& p : before.pairs) removed += after.pairs.count(p) ? 0 : 1;
  if (id != "share") {
    c["links_added"] = added;
    c["links_removed"] = removed;
  }
  (void)other;
  return c;
}

// Applies a recorded plan to `m`: what the planner predicts.
class Prediction : public PlanSink {
 public:
  explicit Prediction(Model& m) : m_(m) {}
  void Item(const std::string& id, const PlanItem& p) override {
    if (p.row_changed) {
      const ListItem& b = *p.backup;
      m_.lists[id][b.name] = Row{b.number, b.description, b.volume, b.path, b.admin};
    }
    const bool user = id == "user";
    for (const std::string& o : p.own.joins)
      m_.pairs.insert(user ? Pair{o, p.Name()} : Pair{p.Name(), o});
    for (const std::string& o : p.own.leaves)
      m_.pairs.erase(user ? Pair{o, p.Name()} : Pair{p.Name(), o});
  }

 private:
  Model& m_;
};

// The planner's prediction of the restore of `sel` against the stored configuration.
Model Predict(const SessionIndex& index, const std::set<std::string>& sel, bool overwrite) {
  Model m = Read();
  Prediction sink(m);
  NameSet groups;
  const NameSet* decided = nullptr;
  if (sel.count("group")) {
    std::unique_ptr<ItemCursor> theirs = index.Identities("group");
    std::unique_ptr<ItemCursor> ours = LocalListIdentities("group");
    IdentityHolders holders("group");
    groups = RestoredNames("group", *theirs, *ours, overwrite, &holders);
    decided = &groups;
  }
  // Every service planned against the configuration before the restore.
  std::vector<std::pair<std::string, const NameSet*>> order = {
      {"user", decided}, {"group", nullptr}, {"share", nullptr}};
  const Model before = m;
  for (const auto& [id, skip] : order) {
    if (!sel.count(id)) continue;
    std::unique_ptr<ItemCursor> theirs = index.Items(id, id != "share");
    std::unique_ptr<ListItemCursor> ours = LocalListItems(id, false);
    PlanList(id, *theirs, *ours, {PlanVariant{overwrite, skip, nullptr, &sink}});
  }
  for (const char* id : {"network", "time", "file_service"}) {
    if (!sel.count(id)) continue;
    const Json::Value doc = index.Document(id);
    if (SettingsChange(id, doc, ReadService(id))) m.settings[id] = StoredSettings(id, doc);
  }
  (void)before;
  return m;
}

// The differences between two configurations, one line each.
std::vector<std::string> Diff(const std::string& a, const Model& x, const std::string& b,
                              const Model& y) {
  std::vector<std::string> out;
  for (const char* id : {"user", "group", "share"}) {
    std::set<std::string> names;
    for (const auto& [n, r] : x.lists.at(id)) names.insert(n);
    for (const auto& [n, r] : y.lists.at(id)) names.insert(n);
    for (const std::string& n : names) {
      auto p = x.lists.at(id).find(n), q = y.lists.at(id).find(n);
      const bool px = p != x.lists.at(id).end(), qy = q != y.lists.at(id).end();
      if (px && qy && p->second == q->second) continue;
      auto text = [](bool has, const Row& r) {
        return has ? std::to_string(r.number) + "/" + r.description + "/" + r.volume + r.path +
                         (r.admin ? "/admin" : "")
                   : std::string("none");
      };
      out.push_back(std::string(id) + " " + n + ": " + a + " " + text(px, px ? p->second : Row()) +
                    ", " + b + " " + text(qy, qy ? q->second : Row()));
    }
  }
  for (const Pair& p : x.pairs)
    if (!y.pairs.count(p)) out.push_back("pair " + p.first + "/" + p.second + " only in " + a);
  for (const Pair& p : y.pairs)
    if (!x.pairs.count(p)) out.push_back("pair " + p.first + "/" + p.second + " only in " + b);
  for (const auto& [id, doc] : x.settings) {
    const std::string mine = Compact(doc), theirs = Compact(y.settings.at(id));
    if (mine != theirs) out.push_back(id + ": " + a + " " + mine + ", " + b + " " + theirs);
  }
  return out;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += "  " + l + "\n";
  return text;
}

// The node of service `id` in a content tree.
Json::Value NodeOf(const Json::Value& tree, const std::string& id) {
  for (const Json::Value& category : tree)
    for (const Json::Value& service : category["services"])
      if (service["id"] == id) return service;
  return Json::Value();
}

// The differences between the figures the runner recorded, the model's and
// the configuration's actual change from `before` to `after`.
std::vector<std::string> FigureDifferences(const Json::Value& outcome,
                                           const std::map<std::string, ModelFigures>& model,
                                           const Model& before, const Model& after) {
  std::vector<std::string> out;
  std::map<std::string, Json::Value> got;
  for (const Json::Value& e : outcome["services"]) got[e["id"].asString()] = e;
  if (got.size() != model.size())
    out.push_back("outcome lists " + std::to_string(got.size()) + " services, model " +
                  std::to_string(model.size()));
  long long linksAdded = 0, linksRemoved = 0;
  for (const auto& [id, f] : model) {
    const Json::Value& e = got[id];
    const std::string state = e["state"].asString();
    if (state != f.state || e["cause"].asString() != f.cause)
      out.push_back(id + ": outcome " + state + "/" + e["cause"].asString() + ", model " + f.state +
                    "/" + f.cause);
    const std::pair<const char*, long long> numbers[] = {{"added", f.added},
                                                         {"replaced", f.replaced},
                                                         {"kept", f.kept},
                                                         {"links_added", f.links_added},
                                                         {"links_removed", f.links_removed},
                                                         {"not_restored", f.not_restored}};
    for (const auto& [key, n] : numbers) {
      if (e[key].asLargestInt() != n)
        out.push_back(id + " " + key + ": outcome " + std::to_string(e[key].asLargestInt()) +
                      ", model " + std::to_string(n));
    }
    std::vector<std::string> settings;
    for (const Json::Value& k : e["settings_changed"]) settings.push_back(k.asString());
    std::sort(settings.begin(), settings.end());
    if (settings != f.settings)
      out.push_back(id + " settings_changed: outcome " + Compact(e["settings_changed"]));
    linksAdded += e["links_added"].asLargestInt();
    linksRemoved += e["links_removed"].asLargestInt();
    // What the configuration shows changed: the new names and the settings.
    if (before.lists.count(id)) {
      long long added = 0;
      for (const auto& [name, r] : after.lists.at(id))
        added += before.lists.at(id).count(name) ? 0 : 1;
      if (added != e["added"].asLargestInt())
        out.push_back(id + ": " + std::to_string(added) + " new names here, outcome added " +
                      std::to_string(e["added"].asLargestInt()));
    } else {
      std::vector<std::string> moved;
      for (const std::string& key : after.settings.at(id).getMemberNames())
        if (!SameValue(after.settings.at(id)[key], before.settings.at(id).get(key, Json::Value())))
          moved.push_back(key);
      if (moved != settings)
        out.push_back(id + ": the settings that moved differ from the outcome's");
    }
  }
  long long pairsAdded = 0, pairsRemoved = 0;
  for (const Pair& p : after.pairs) pairsAdded += before.pairs.count(p) ? 0 : 1;
  for (const Pair& p : before.pairs) pairsRemoved += after.pairs.count(p) ? 0 : 1;
  if (pairsAdded != linksAdded || pairsRemoved != linksRemoved)
    out.push_back("pairs: " + std::to_string(pairsAdded) + " added, " +
                  std::to_string(pairsRemoved) + " removed here; outcome " +
                  std::to_string(linksAdded) + " and " + std::to_string(linksRemoved));
  return out;
}

unsigned EnvNumber(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

TEST(RestorePlanCases, RunnerPlanAndModelAgree) {
  TempStateDir state;
  const unsigned firstSeed = EnvNumber("VELT_PLAN_SEED", 1);
  const unsigned files = EnvNumber("VELT_PLAN_FILES", 250);
  const int kSelectionsPerFile = 4;
  const std::vector<std::string> all = {"user",    "group", "share",
                                        "network", "time",  "file_service"};
  int cases = 0, failures = 0, clashing = 0, stopped = 0, hosts = 0;
  for (unsigned seed = firstSeed; seed < firstSeed + files && failures < 3; ++seed) {
    std::mt19937 rng(seed);
    FileModel file{RandomModel(rng)};
    Store(file.m);
    // The file as the export writes it: the model of what it holds is the
    // configuration it was made from, without pairs of which neither side exists.
    file.m = Read();
    const std::string path = state.Path() + "/case.cfx";
    ASSERT_TRUE(VELT::Backup::ConfigBackup::exportCfx(path));
    // The session opens against one configuration; each case then restores
    // into another, so the tree must plan against the configuration of its moment.
    Store(RandomModel(rng));
    std::string id;
    ASSERT_EQ(0, ConfigRestore::taskCreate(path, id)) << "seed " << seed;
    RestoreSession session;
    ASSERT_TRUE(LoadSession(id, session));
    SessionIndex index;
    ASSERT_TRUE(OpenSessionData(session, index));
    for (int k = 0; k < kSelectionsPerFile; ++k) {
      const Model before = RandomModel(rng);
      Store(before);
      const Model stored = Read();  // pairs as stored: the same as `before`
      std::set<std::string> sel;
      std::vector<std::string> order;
      for (const std::string& s : all)
        if (rng() % 2) order.push_back(s);
      std::shuffle(order.begin(), order.end(), rng);  // the order must not matter
      sel.insert(order.begin(), order.end());
      const bool overwrite = rng() % 2;
      std::string text;
      for (const std::string& s : order) text += (text.empty() ? "" : ",") + s;
      const std::string where = "seed " + std::to_string(seed) + " case " + std::to_string(k) +
                                " services [" + text + "] overwrite " + (overwrite ? "on" : "off");

      Json::Value tree;
      ASSERT_EQ(0, ConfigRestore::taskTreeGet(id, false, tree)) << where;
      // Worked out over ranges of names side by side, the plans are the same,
      // samples and their order included (once a file: it costs threads).
      const Json::Value whole = k == 0 ? PlanPreviews(index, all, 3, 1) : Json::Value();
      const std::size_t parts = 2 + seed % 4;
      const Json::Value split = k == 0 ? PlanPreviews(index, all, 3, parts) : Json::Value();
      if (whole != split)
        ADD_FAILURE() << where << ": plans over " << parts << " ranges differ\n"
                      << Compact(whole) << "\n"
                      << Compact(split);
      const Model predicted = Predict(index, sel, overwrite);
      // The plan shows the restore as if no service stopped it; the runner
      // stops where the account rule says.
      const Model model = ModelRestore(stored, file, sel, overwrite, false, nullptr);
      std::map<std::string, ModelFigures> figures;
      const Model guarded = ModelRestore(stored, file, sel, overwrite, true, &figures);

      Json::Value params(Json::objectValue);
      params["cfx_id"] = id;
      params["services"] = text;
      params["overwrite"] = overwrite;
      params["user"] = kJobUser;
      QOR::Task(kRestoreTaskOwner, id).remove();  // each case's outcome on a record of its own
      RunRestoreJob(0, params);
      const Model after = Read();
      const Json::Value outcome = QOR::Task(kRestoreTaskOwner, id).getProperty("outcome");

      std::vector<std::string> wrong;
      for (const std::string& l : Diff("model", model, "plan", predicted)) wrong.push_back(l);
      for (const std::string& l : Diff("model", guarded, "runner", after)) wrong.push_back(l);
      for (const std::string& l : FigureDifferences(outcome, figures, stored, after))
        wrong.push_back(l);
      for (const char* list : {"user", "group", "share"}) {
        if (!sel.count(list)) continue;
        const std::string other = std::string(list) == "user" ? "group" : "user";
        std::string key = overwrite ? "overwrite" : "keep";
        if (std::string(list) != "share" && sel.count(other)) key += "+" + other;
        const Json::Value counts = NodeOf(tree, list)["preview"]["plans"][key]["counts"];
        for (const auto& [name, n] : ModelCounts(list, stored, model, file, sel, overwrite)) {
          if (counts[name].asLargestInt() != n)
            wrong.push_back(std::string(list) + " " + key + " " + name + ": preview " +
                            std::to_string(counts[name].asLargestInt()) + ", model " +
                            std::to_string(n));
        }
      }
      ++cases;
      bool clash = false, stop = false;
      for (const auto& [service, f] : figures) {
        clash = clash || f.not_restored > 0;
        stop = stop || f.state == "failed";
      }
      clashing += clash;
      stopped += stop;
      hosts +=
          sel.count("network") &&
          stored.settings.at("network")["hostname"] != file.m.settings.at("network")["hostname"] &&
          stored.settings.at("network")["hostname"].asString().size() ==
              file.m.settings.at("network")["hostname"].asString().size();
      if (!wrong.empty()) {
        ++failures;
        ADD_FAILURE() << where << "\n" << Lines(wrong);
      }
    }
    EXPECT_EQ(0, ConfigRestore::taskRemove(id));
  }
  if (failures == 0)
    std::printf(
        "%d cases, %d with items not restored for their identity, %d stopped by the "
        "account rule, %d with host names that differ in case only\n",
        cases, clashing, stopped, hosts);
  if (!std::getenv("VELT_PLAN_FILES")) {
    EXPECT_GE(cases, 1000);
  }
}

}  // namespace
}  // namespace sandbox
