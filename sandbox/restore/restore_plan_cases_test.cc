// Generated cases of the restore: a random appliance configuration and a
// random backup file (users, groups, shared folders and settings on both
// sides, names only in the file, only here and in both, with equal and other
// fields, memberships that cross between restored and local items, dangling
// ones), each restored with a random selection and overwrite choice. For each
// case three results must agree pair by pair: the configuration the runner
// leaves, the one the planner predicts (its plan applied to the configuration
// before), and the one an in-memory model of the restore rule gives; the
// content tree's counts must equal the model's. Seeded: a failing case prints
// its seed and the differences; VELT_PLAN_SEED and VELT_PLAN_FILES replay one.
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

// Small pools of names and values, so that sides meet often.
Model RandomModel(std::mt19937& rng) {
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  Model m;
  m.lists["user"], m.lists["group"], m.lists["share"];
  const char* descriptions[] = {"", "a", "b"};
  for (int i = 0; i < 8; ++i) {
    if (!chance(60)) continue;
    m.lists["user"]["u" + std::to_string(i)] =
        Row{1000 + pick(3) * 100 + i, descriptions[pick(3)], "", "", chance(20)};
  }
  for (int i = 0; i < 5; ++i) {
    if (!chance(60)) continue;
    m.lists["group"]["g" + std::to_string(i)] = Row{100 + pick(2) * 50 + i, "", "", "", false};
  }
  for (int i = 0; i < 5; ++i) {
    if (!chance(60)) continue;
    const std::string volume = pick(2) ? "/volume1" : "/volume2";
    m.lists["share"]["s" + std::to_string(i)] =
        Row{0, descriptions[pick(3)], volume, volume + (pick(3) ? "/s" : "/t") + std::to_string(i),
            false};
  }
  // Pairs among the pool, so some name a user or group this side lacks.
  for (int g = 0; g < 5; ++g) {
    for (int u = 0; u < 8; ++u) {
      if (chance(25)) m.pairs.emplace("g" + std::to_string(g), "u" + std::to_string(u));
    }
  }
  Json::Value network(Json::objectValue), time(Json::objectValue), files(Json::objectValue);
  network["hostname"] = pick(2) ? "velt" : "nas-b";
  network["dns"] =
      Texts(pick(2) ? std::vector<std::string>{"192.0.2.53"} : std::vector<std::string>{});
  network["web_port"] = pick(2) ? 5000 : 5001;
  time["timezone"] = pick(2) ? "UTC" : "Europe/Paris";
  time["ntp"] = Texts({"pool.ntp.org"});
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

// The restore rule, written plainly: services in catalogue order; a restored
// user replaces its pairs with its groups, a restored group its pairs with its
// members; settings take the file's document.
Model ModelRestore(const Model& before, const FileModel& file, const std::set<std::string>& sel,
                   bool overwrite) {
  Model after = before;
  for (const char* id : {"user", "group", "share"}) {
    if (!sel.count(id)) continue;
    for (const auto& [name, row] : file.m.lists.at(id)) {
      const bool exists = after.lists[id].count(name) > 0;
      if (exists && !overwrite) continue;
      after.lists[id][name] = row;
      if (std::string(id) == "user") {
        for (auto it = after.pairs.begin(); it != after.pairs.end();)
          it = it->second == name ? after.pairs.erase(it) : std::next(it);
        for (const std::string& g : file.GroupsOf(name)) after.pairs.emplace(g, name);
      } else if (std::string(id) == "group") {
        for (auto it = after.pairs.begin(); it != after.pairs.end();)
          it = it->first == name ? after.pairs.erase(it) : std::next(it);
        for (const std::string& u : file.MembersOf(name)) after.pairs.emplace(name, u);
      }
    }
  }
  for (const char* id : {"network", "time", "file_service"})
    if (sel.count(id)) after.settings[id] = file.m.settings.at(id);
  return after;
}

// The counts the model gives for one list service's plan: each name by what
// happens to it, and the pairs added and removed in all.
std::map<std::string, long long> ModelCounts(const std::string& id, const Model& before,
                                             const Model& after, const FileModel& file,
                                             const std::set<std::string>& sel, bool overwrite) {
  std::map<std::string, long long> c;
  for (const char* k : {"added", "replaced", "kept", "unchanged", "linked", "only_here", "touched"})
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
    return sel.count(service) && file.m.lists.at(service).count(name) &&
           (overwrite || !before.lists.at(service).count(name));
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
    if (pairsChange && (state == "kept" || state == "linked" || state == "only_here"))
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
  int cases = 0, failures = 0;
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
      const Model model = ModelRestore(stored, file, sel, overwrite);

      Json::Value params(Json::objectValue);
      params["cfx_id"] = id;
      params["services"] = text;
      params["overwrite"] = overwrite;
      params["user"] = "admin";
      RunRestoreJob(0, params);
      const Model after = Read();

      std::vector<std::string> wrong;
      for (const std::string& l : Diff("model", model, "plan", predicted)) wrong.push_back(l);
      for (const std::string& l : Diff("plan", predicted, "runner", after)) wrong.push_back(l);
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
      if (!wrong.empty()) {
        ++failures;
        ADD_FAILURE() << where << "\n" << Lines(wrong);
      }
    }
    EXPECT_EQ(0, ConfigRestore::taskRemove(id));
  }
  if (failures == 0) std::printf("%d cases\n", cases);
  if (!std::getenv("VELT_PLAN_FILES")) {
    EXPECT_GE(cases, 1000);
  }
}

}  // namespace
}  // namespace sandbox
