#include "sandbox/restore/restore_plan_preview.h"

#include "sandbox/appliance/config_store.h"
#include "sandbox/restore/restore_planner.h"
#include "sandbox/restore/restore_preview.h"
#include "sandbox/state/state.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace sandbox {
namespace {

// Membership pairs one side's pass decides, kept for the other side's pass in
// its name order: table by_user for the users' pass, by_group for the groups'.
class PairStore {
 public:
  PairStore() {
    // "": a private database on disk, removed when closed; its cache is bounded.
    // One thread writes it; later the passes of several ranges read it at once.
    if (sqlite3_open_v2("", &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      throw std::runtime_error("cannot open a temporary database");
    }
    Exec(
        "PRAGMA cache_size = -2048; PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"
        "CREATE TABLE by_user(variant INTEGER, owner TEXT, other TEXT, added INTEGER,"
        "  PRIMARY KEY(variant, owner, other)) WITHOUT ROWID;"
        "CREATE TABLE by_group(variant INTEGER, owner TEXT, other TEXT, added INTEGER,"
        "  PRIMARY KEY(variant, owner, other)) WITHOUT ROWID;"
        "BEGIN");
  }
  ~PairStore() {
    for (auto& [table, stmt] : inserts_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }
  PairStore(const PairStore&) = delete;
  PairStore& operator=(const PairStore&) = delete;

  void Add(const char* table, int variant, const std::string& owner, const std::string& other,
           bool added) {
    sqlite3_stmt*& stmt = inserts_[table];
    if (!stmt)
      stmt = Prepare(std::string("INSERT OR REPLACE INTO ") + table + " VALUES(?, ?, ?, ?)");
    sqlite3_reset(stmt);
    sqlite3_bind_int(stmt, 1, variant);
    sqlite3_bind_text(stmt, 2, owner.data(), static_cast<int>(owner.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, other.data(), static_cast<int>(other.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(stmt, 4, added ? 1 : 0);
    if (sqlite3_step(stmt) != SQLITE_DONE) Fail();
  }
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      Fail();
    }
    return stmt;
  }
  [[noreturn]] void Fail() {
    throw std::runtime_error(std::string("pairs: ") + sqlite3_errmsg(db_));
  }

 private:
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail();
  }
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> inserts_;
};

// A pair (owner, other, added) of the other side's pass.
using UnseenPair = std::function<void(const std::string&, const std::string&, bool)>;

// The pairs of one table and variant, by owner, of the owners of `range`.
class StoredCross : public CrossChanges {
 public:
  StoredCross(PairStore& store, const char* table, int variant, const NameRange& range = {})
      : stmt_(store.Prepare(std::string("SELECT owner, other, added FROM ") + table +
                            " WHERE variant = ?1" +
                            (range.from || range.to ? " AND " + range.Condition("owner", 2) : "") +
                            " ORDER BY owner, other")),
        store_(store) {
    sqlite3_bind_int(stmt_, 1, variant);
    int n = 1;
    for (const std::string& bound : range.Bounds())
      sqlite3_bind_text(stmt_, ++n, bound.data(), static_cast<int>(bound.size()), SQLITE_TRANSIENT);
    Step();
  }
  ~StoredCross() override { sqlite3_finalize(stmt_); }
  StoredCross(const StoredCross&) = delete;
  StoredCross& operator=(const StoredCross&) = delete;

  // Told each pair whose owner the pass has no item of: an account on
  // neither side, whose pairs have no row to be sampled with.
  void OnUnseen(UnseenPair unseen) { unseen_ = std::move(unseen); }
  // Passes the pairs after the pass's last item to OnUnseen's callback.
  void Finish() {
    while (more_) Skip();
  }

  void Of(const std::string& name, LinkChanges& changes) override {
    changes.joins.clear();
    changes.leaves.clear();
    while (more_ && owner_.compare(name) < 0) Skip();
    while (more_ && owner_ == name) {
      (added_ ? changes.joins : changes.leaves).push_back(other_);
      Step();
    }
  }

 private:
  void Step() {
    const int rc = sqlite3_step(stmt_);
    more_ = rc == SQLITE_ROW;
    if (!more_) {
      if (rc != SQLITE_DONE) store_.Fail();
      return;
    }
    owner_.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, 0)),
                  static_cast<size_t>(sqlite3_column_bytes(stmt_, 0)));
    other_.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, 1)),
                  static_cast<size_t>(sqlite3_column_bytes(stmt_, 1)));
    added_ = sqlite3_column_int(stmt_, 2) != 0;
  }
  void Skip() {
    if (unseen_) unseen_(owner_, other_, added_);
    Step();
  }
  sqlite3_stmt* stmt_;
  PairStore& store_;
  bool more_ = false, added_ = false;
  std::string owner_, other_;
  UnseenPair unseen_;
};

// The pairs of one table and variant from the stores of several ranges of the
// other side, in their order: each owner's pairs, still sorted by the other.
class MergedCross : public CrossChanges {
 public:
  MergedCross(const std::vector<std::unique_ptr<PairStore>>& stores, const char* table, int variant,
              const NameRange& range) {
    for (const auto& store : stores)
      parts_.push_back(std::make_unique<StoredCross>(*store, table, variant, range));
  }
  // The parts' unseen pairs go on in the order of one store of them all, so
  // that the samples do not depend on how the other side was cut.
  void OnUnseen(UnseenPair unseen) {
    unseen_ = std::move(unseen);
    for (const auto& part : parts_)
      part->OnUnseen([this](const std::string& owner, const std::string& other, bool added) {
        skipped_.emplace_back(owner, other, added);
      });
  }
  void Finish() {
    for (const auto& part : parts_) part->Finish();
    PassSkipped();
  }
  void Of(const std::string& name, LinkChanges& changes) override {
    changes.joins.clear();
    changes.leaves.clear();
    for (const auto& part : parts_) {
      part->Of(name, one_);
      changes.joins.insert(changes.joins.end(), one_.joins.begin(), one_.joins.end());
      changes.leaves.insert(changes.leaves.end(), one_.leaves.begin(), one_.leaves.end());
    }
    PassSkipped();
  }

 private:
  void PassSkipped() {
    if (skipped_.empty()) return;
    std::sort(skipped_.begin(), skipped_.end());
    for (const auto& [owner, other, added] : skipped_) unseen_(owner, other, added);
    skipped_.clear();
  }
  std::vector<std::unique_ptr<StoredCross>> parts_;
  LinkChanges one_;
  UnseenPair unseen_;
  std::vector<std::tuple<std::string, std::string, bool>> skipped_;
};

// The state of an item named by a membership, for the sample rows only:
// "added" (restored, new here), "restored" (restored over the one here),
// "here" (stays as it is here), "unselected" (in the file only, and the
// selection does not add it) or "absent" (on neither side).
class RefStates {
 public:
  RefStates(const SessionIndex& index, sqlite3* db) : index_(index), db_(db) {}
  const std::string& Of(const std::string& service, const std::string& name, bool selected,
                        bool overwrite) {
    const auto key = std::make_tuple(service, name, selected, overwrite);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    const bool here = Here(service, name);
    const bool inIndex = index_.Has(service) && index_.Find(service, name).has_value();
    const bool inFile = selected && inIndex;
    const char* state = inFile && !here               ? "added"
                        : inFile && here && overwrite ? "restored"
                        : here                        ? "here"
                        : inIndex                     ? "unselected"
                                                      : "absent";
    return cache_[key] = state;
  }

 private:
  bool Here(const std::string& service, const std::string& name) {
    const char* sql = service == "user"    ? "SELECT 1 FROM cfg_user WHERE name = ?"
                      : service == "group" ? "SELECT 1 FROM cfg_group WHERE name = ?"
                                           : "SELECT 1 FROM cfg_share WHERE name = ?";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      throw std::runtime_error(std::string("cannot look up ") + service);
    }
    sqlite3_bind_text(stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw std::runtime_error("look-up failed");
    return rc == SQLITE_ROW;
  }

  const SessionIndex& index_;
  sqlite3* db_;
  std::map<std::tuple<std::string, std::string, bool, bool>, std::string> cache_;
};

// A read connection of a thread's own to the state database.
class StateReader {
 public:
  StateReader() {
    const std::string file = StateDir() + "/sandbox.db";
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      sqlite3_close(db_);
      throw std::runtime_error("cannot open " + file);
    }
    sqlite3_busy_timeout(db_, 10000);
  }
  ~StateReader() { sqlite3_close(db_); }
  StateReader(const StateReader&) = delete;
  StateReader& operator=(const StateReader&) = delete;
  sqlite3* Get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

Json::Value Bucket(std::size_t count, const Json::Value& samples) {
  Json::Value b(Json::objectValue);
  b["count"] = static_cast<Json::UInt64>(count);
  b["samples"] = samples;
  b["more"] = static_cast<Json::UInt64>(count - samples.size());
  return b;
}

// One plan of one list service: counts and the first rows.
class PlanDigest : public PlanSink {
 public:
  struct Setup {
    std::string other;            // "group", "user", or "" for shared folders
    bool other_selected = false;  // the plan is the one with the other service too
    bool overwrite = false;
    PairStore* pairs_out = nullptr;  // where the own pairs go for the other side's pass
    const char* table = nullptr;
    int variant = 0;
    RestorePreview* legacy = nullptr;  // the keys the page read before
  };
  PlanDigest(Setup setup, RefStates& refs, std::size_t rows)
      : s_(std::move(setup)), refs_(refs), rows_(rows) {}

  void Item(const std::string& service, const PlanItem& p) override {
    const bool cross = !p.cross.Empty();
    const int bucket =
        p.state == PlanState::kUnchanged && cross ? kLinked : static_cast<int>(p.state);
    Slot& slot = slots_[bucket];
    ++slot.count;
    const bool touched =
        cross && (p.state == PlanState::kKept || p.state == PlanState::kUnchanged ||
                  p.state == PlanState::kOnlyHere || p.state == PlanState::kClash);
    if (touched) ++touched_.count;
    own_added_ += p.own.joins.size();
    own_removed_ += p.own.leaves.size();
    if (s_.pairs_out) {
      for (const std::string& o : p.own.joins)
        s_.pairs_out->Add(s_.table, s_.variant, o, p.Name(), true);
      for (const std::string& o : p.own.leaves)
        s_.pairs_out->Add(s_.table, s_.variant, o, p.Name(), false);
    }
    if (!s_.other.empty()) {
      if (!p.own.Empty()) LinkSamples(service, p.Name(), p.own, service);
      if (cross) LinkSamples(service, p.Name(), p.cross, s_.other);
    }
    if (s_.legacy) FeedLegacy(service, p);
    const bool rowWanted = slot.samples.size() < rows_;
    const bool touchedWanted = touched && touched_.samples.size() < rows_;
    if (!rowWanted && !touchedWanted) return;
    if (bucket == static_cast<int>(PlanState::kUnchanged)) {
      slot.samples.append(p.Name());
      return;
    }
    Json::Value row = RowOf(service, kBucketNames[bucket], p);
    if (touchedWanted) touched_.samples.append(row);
    if (rowWanted) slot.samples.append(std::move(row));
  }

  // Adds the plan of the names that follow this one's, worked out apart: the
  // same as one plan of both ranges.
  void Merge(const PlanDigest& later) {
    for (int b = 0; b < kBuckets; ++b) Append(slots_[b], later.slots_[b]);
    Append(touched_, later.touched_);
    own_added_ += later.own_added_;
    own_removed_ += later.own_removed_;
    other_added_ += later.other_added_;
    other_removed_ += later.other_removed_;
    Append(links_added_, later.links_added_);
    Append(links_removed_, later.links_removed_);
  }

  // A pair the other service's pass decides whose own account (of this
  // plan's service) is on neither side: sampled here, as this plan counts it.
  void UnseenPair(const std::string& service, const std::string& owner, const std::string& other,
                  bool added) {
    LinkChanges one;
    (added ? one.joins : one.leaves).push_back(other);
    LinkSamples(service, owner, one, s_.other);
  }

  // The pairs the other service's pass decides, which this plan shows too.
  void AddOtherPairs(std::size_t added, std::size_t removed) {
    other_added_ += added;
    other_removed_ += removed;
  }
  std::size_t OwnAdded() const { return own_added_; }
  std::size_t OwnRemoved() const { return own_removed_; }

  Json::Value Json() const {
    Json::Value plan(Json::objectValue);
    Json::Value& counts = plan["counts"] = Json::Value(Json::objectValue);
    for (int b = 0; b < kBuckets; ++b) {
      counts[kBucketNames[b]] = static_cast<Json::UInt64>(slots_[b].count);
      plan[kBucketNames[b]] = Bucket(slots_[b].count, slots_[b].samples);
    }
    counts["touched"] = static_cast<Json::UInt64>(touched_.count);
    plan["touched"] = Bucket(touched_.count, touched_.samples);
    const std::size_t added = own_added_ + other_added_, removed = own_removed_ + other_removed_;
    counts["links_added"] = static_cast<Json::UInt64>(added);
    counts["links_removed"] = static_cast<Json::UInt64>(removed);
    plan["links"]["added"] = Bucket(added, links_added_);
    plan["links"]["removed"] = Bucket(removed, links_removed_);
    return plan;
  }

 private:
  struct Slot {
    std::size_t count = 0;
    Json::Value samples{Json::arrayValue};
  };

  void Append(Json::Value& samples, const Json::Value& more) const {
    for (const Json::Value& v : more) {
      if (samples.size() >= rows_) return;
      samples.append(v);
    }
  }
  void Append(Slot& slot, const Slot& more) const {
    slot.count += more.count;
    Append(slot.samples, more.samples);
  }

  // The state of `name` of `service` in this plan, for a sample.
  const std::string& StateOf(const std::string& service, const std::string& name) {
    const bool selected = service != s_.other || s_.other_selected;
    return refs_.Of(service, name, selected, s_.overwrite);
  }

  Json::Value RefsOf(const std::string& service, const std::vector<std::string>& own,
                     const std::vector<std::string>& cross) {
    Json::Value refs(Json::arrayValue);
    for (const auto* list : {&own, &cross}) {
      for (const std::string& other : *list) {
        if (refs.size() >= rows_) return refs;
        Json::Value ref(Json::objectValue);
        ref["name"] = other;
        ref["state"] = StateOf(s_.other, other);
        ref["through"] = list == &own ? service : s_.other;
        refs.append(ref);
      }
    }
    return refs;
  }

  Json::Value RowOf(const std::string& service, const std::string& state, const PlanItem& p) {
    Json::Value row(Json::objectValue);
    row["name"] = p.Name();
    row["state"] = state;
    if (p.state == PlanState::kClash) row["holder"] = p.holder;
    if (p.backup && (p.state == PlanState::kAdded || p.state == PlanState::kReplaced ||
                     p.state == PlanState::kKept || p.state == PlanState::kClash)) {
      const Json::Value theirs = ItemValue(service, *p.backup);
      const bool kept = p.state == PlanState::kKept;
      Json::Value ours;
      if (p.local) ours = ItemValue(service, kept ? LinksAfter(p) : WithLinks(p));
      // A kept item shows what stays different after the restore, memberships
      // too (those the other side changes are no longer different); a restored
      // one's memberships are in "joins" and "leaves".
      row["fields"] = FieldDifferences(theirs, p.local ? &ours : nullptr, rows_, kept);
    } else {
      row["fields"] = Json::Value(Json::arrayValue);
    }
    row["joins"] = RefsOf(service, p.own.joins, p.cross.joins);
    row["leaves"] = RefsOf(service, p.own.leaves, p.cross.leaves);
    row["joins_count"] = static_cast<Json::UInt64>(p.own.joins.size() + p.cross.joins.size());
    row["leaves_count"] = static_cast<Json::UInt64>(p.own.leaves.size() + p.cross.leaves.size());
    return row;
  }

  void LinkSamples(const std::string& service, const std::string& name, const LinkChanges& c,
                   const std::string& through) {
    if (s_.other.empty()) return;
    for (const auto* list : {&c.joins, &c.leaves}) {
      Json::Value& samples = list == &c.joins ? links_added_ : links_removed_;
      for (const std::string& other : *list) {
        if (samples.size() >= rows_) break;
        const bool user = service == "user";
        Json::Value link(Json::objectValue);
        link["user"] = user ? name : other;
        link["group"] = user ? other : name;
        link["user_state"] = StateOf("user", user ? name : other);
        link["group_state"] = StateOf("group", user ? other : name);
        link["through"] = through;
        samples.append(link);
      }
    }
  }

  static ListItem WithLinks(const PlanItem& p) {
    ListItem local = *p.local;
    if (p.local_links) local.links = *p.local_links;
    return local;
  }

  // The local item with the memberships it has once the plan is applied.
  static ListItem LinksAfter(const PlanItem& p) {
    ListItem local = WithLinks(p);
    std::vector<std::string>& links = local.links;
    for (const LinkChanges* c : {&p.own, &p.cross}) {
      for (const std::string& gone : c->leaves)
        links.erase(std::remove(links.begin(), links.end(), gone), links.end());
      links.insert(links.end(), c->joins.begin(), c->joins.end());
    }
    std::sort(links.begin(), links.end());
    links.erase(std::unique(links.begin(), links.end()), links.end());
    return local;
  }

  void FeedLegacy(const std::string& service, const PlanItem& p) {
    RestorePreview& legacy = *s_.legacy;
    switch (p.state) {
      case PlanState::kOnlyHere:
        return legacy.AddLocalOnlyName(service, p.Name());
      case PlanState::kClash:
        return;
      case PlanState::kUnchanged:
        return legacy.AddUnchanged(service, p.Name());
      case PlanState::kAdded:
      case PlanState::kKept:
      case PlanState::kReplaced: {
        const bool added = p.state == PlanState::kAdded;
        if (!legacy.KeepsChanged(service, added)) return legacy.CountChanged(service, added);
        const Json::Value theirs = ItemValue(service, *p.backup);
        if (added) return legacy.AddItem(service, theirs, nullptr);
        const Json::Value ours = ItemValue(service, WithLinks(p));
        return legacy.AddItem(service, theirs, &ours);
      }
    }
  }

  Setup s_;
  RefStates& refs_;
  std::size_t rows_;
  // The buckets: the plan states in their order, then "linked".
  static constexpr int kLinked = 6, kBuckets = 7;
  static constexpr const char* kBucketNames[kBuckets] = {
      "added", "replaced", "kept", "unchanged", "only_here", "identity_clashes", "linked"};
  Slot slots_[kBuckets];
  Slot touched_;
  std::size_t own_added_ = 0, own_removed_ = 0, other_added_ = 0, other_removed_ = 0;
  Json::Value links_added_{Json::arrayValue}, links_removed_{Json::arrayValue};
};

// Stores the own pairs of a pass for the other side, and counts them; gathers
// the names it restores.
class PairCollector : public PlanSink {
 public:
  PairCollector(PairStore& store, const char* table, int variant)
      : store_(store), table_(table), variant_(variant) {}
  void Item(const std::string&, const PlanItem& p) override {
    if (p.state == PlanState::kAdded || p.state == PlanState::kReplaced ||
        (p.backup && p.local && variant_ == 1 && p.state != PlanState::kClash))
      restored.insert(p.Name());
    for (const std::string& o : p.own.joins) store_.Add(table_, variant_, o, p.Name(), true);
    for (const std::string& o : p.own.leaves) store_.Add(table_, variant_, o, p.Name(), false);
    added += p.own.joins.size();
    removed += p.own.leaves.size();
  }
  std::size_t added = 0, removed = 0;
  NameSet restored;

 private:
  PairStore& store_;
  const char* table_;
  int variant_;
};

// One pass of the planner over the names of `range` of `service`, on
// connections of its own.
void PlanPass(const std::string& indexPath, const std::string& service,
              const std::vector<PlanVariant>& variants, const NameRange& range = {}) {
  IndexItemsAhead backup(indexPath, service, service != "share", range);
  PlanListHere(service, backup, variants, range);
}

// The ranges that cut list `service` of the file into about `parts` equal ones.
std::vector<NameRange> Ranges(const SessionIndex& index, const std::string& service,
                              std::size_t parts) {
  std::vector<NameRange> ranges(1);
  for (const std::string& cut : index.SplitNames(service, parts)) {
    ranges.back().to = cut;
    ranges.push_back(NameRange{cut, std::nullopt});
  }
  return ranges;
}

// Runs work(0) ... work(n - 1) side by side, the first on the calling thread;
// rethrows the first failure once all have ended.
void SideBySide(std::size_t n, const std::function<void(std::size_t)>& work) {
  std::vector<std::exception_ptr> failures(n);
  auto run = [&](std::size_t i) {
    try {
      work(i);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  struct JoinAll {
    std::vector<std::thread>& t;
    ~JoinAll() {
      for (std::thread& one : t)
        if (one.joinable()) one.join();
    }
  } joinAll{threads};
  for (std::size_t i = 1; i < n; ++i) threads.emplace_back(run, i);
  if (n > 0) run(0);
  for (std::thread& one : threads) one.join();
  for (const std::exception_ptr& f : failures)
    if (f) std::rethrow_exception(f);
}

// What a thread of a pass reads besides the join: the index, for the
// samples' states, and a connection to the state of its own.
struct PassReaders {
  explicit PassReaders(const std::string& indexPath) {
    if (!index.Open(indexPath)) throw std::runtime_error("cannot open " + indexPath);
    refs = std::make_unique<RefStates>(index, state.Get());
  }
  SessionIndex index;
  StateReader state;
  std::unique_ptr<RefStates> refs;
};

bool Wants(const std::vector<std::string>& services, const char* id) {
  return std::find(services.begin(), services.end(), id) != services.end();
}

Json::Value SettingsPreview(const std::string& id, const Json::Value& backup) {
  const Json::Value local = ReadService(id);
  Json::Value node(Json::objectValue);
  node["kind"] = "settings";
  node["settings"] = PlanSettings(id, backup, local);
  std::size_t changed = 0;
  for (const Json::Value& s : node["settings"]) changed += s["changed"].asBool() ? 1 : 0;
  Json::Value plan(Json::objectValue);
  plan["counts"]["changed"] = static_cast<Json::UInt64>(changed);
  node["plans"]["keep"] = plan;
  node["plans"]["overwrite"] = plan;
  if (id == "network") {
    const Json::Value stored = StoredSettings(id, backup);
    if (stored["hostname"] != local["hostname"] ||
        stored["web_port"].asLargestInt() != local["web_port"].asLargestInt()) {
      Json::Value& at = node["reached_at"];
      at["hostname"] = stored["hostname"];
      at["web_port"] = stored["web_port"];
      at["was_hostname"] = local["hostname"];
      at["was_web_port"] = local["web_port"];
    }
  }
  return node;
}

// The users' plans with the groups and the groups' plans with the users: the
// groups' own pairs first (a user kept or only here learns from them which
// restored groups it joins or leaves), then the users, whose own pairs the
// groups' second pass reads. Each pass runs over `parts` ranges of names side
// by side, each range's pairs in a store of its own; every pass works on
// connections of its own, so that all can run beside the plans of each
// service alone.
Json::Value PairedPlans(const std::string& indexPath, std::size_t rows, std::size_t parts) {
  SessionIndex index;
  if (!index.Open(indexPath)) throw std::runtime_error("cannot open " + indexPath);
  const std::vector<NameRange> groupRanges = Ranges(index, "group", parts);
  const std::vector<NameRange> userRanges = Ranges(index, "user", parts);
  const char* kKeys[] = {"keep", "overwrite"};
  NameSet restored[2];
  std::size_t groupAdded[2] = {}, groupRemoved[2] = {}, userAdded[2], userRemoved[2];

  std::vector<std::unique_ptr<PairStore>> byUser;
  {
    std::vector<std::unique_ptr<PairCollector>> keep, over;
    for (std::size_t i = 0; i < groupRanges.size(); ++i) {
      byUser.push_back(std::make_unique<PairStore>());
      keep.push_back(std::make_unique<PairCollector>(*byUser[i], "by_user", 0));
      over.push_back(std::make_unique<PairCollector>(*byUser[i], "by_user", 1));
    }
    SideBySide(groupRanges.size(), [&](std::size_t i) {
      PlanPass(indexPath, "group",
               {PlanVariant{false, nullptr, nullptr, keep[i].get()},
                PlanVariant{true, nullptr, nullptr, over[i].get()}},
               groupRanges[i]);
    });
    for (std::size_t i = 0; i < groupRanges.size(); ++i) {
      PairCollector* got[2] = {keep[i].get(), over[i].get()};
      for (int o = 0; o < 2; ++o) {
        groupAdded[o] += got[o]->added;
        groupRemoved[o] += got[o]->removed;
        restored[o].merge(got[o]->restored);
      }
    }
  }

  // A pass of `service` over `ranges`, each range's plan of both choices
  // merged into the first range's in name order; the plans keep their
  // readers with them.
  using Setup = PlanDigest::Setup;
  struct Pass {
    std::vector<std::unique_ptr<PassReaders>> readers;
    std::array<std::unique_ptr<PlanDigest>, 2> plans;
  };
  const auto pass = [&](const std::string& service, const std::vector<NameRange>& ranges,
                        const std::vector<std::unique_ptr<PairStore>>& crossStores,
                        const char* crossTable, const std::function<Setup(std::size_t, int)>& setup,
                        bool decidedElsewhere) {
    std::vector<std::unique_ptr<PassReaders>> readers;
    std::vector<std::array<std::unique_ptr<PlanDigest>, 2>> digests(ranges.size());
    std::vector<std::array<std::unique_ptr<MergedCross>, 2>> crosses(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      readers.push_back(std::make_unique<PassReaders>(indexPath));
      for (int o = 0; o < 2; ++o) {
        digests[i][o] = std::make_unique<PlanDigest>(setup(i, o), *readers[i]->refs, rows);
        crosses[i][o] = std::make_unique<MergedCross>(crossStores, crossTable, o, ranges[i]);
        PlanDigest* digest = digests[i][o].get();
        crosses[i][o]->OnUnseen(
            [digest, &service](const std::string& owner, const std::string& other, bool added) {
              digest->UnseenPair(service, owner, other, added);
            });
      }
    }
    SideBySide(ranges.size(), [&](std::size_t i) {
      std::vector<PlanVariant> variants;
      for (int o = 0; o < 2; ++o)
        variants.push_back(PlanVariant{o == 1, decidedElsewhere ? &restored[o] : nullptr,
                                       crosses[i][o].get(), digests[i][o].get()});
      PlanPass(indexPath, service, variants, ranges[i]);
      for (int o = 0; o < 2; ++o) crosses[i][o]->Finish();
    });
    for (std::size_t i = 1; i < ranges.size(); ++i)
      for (int o = 0; o < 2; ++o) digests[0][o]->Merge(*digests[i][o]);
    return Pass{std::move(readers), std::move(digests[0])};
  };

  Json::Value out(Json::objectValue);
  std::vector<std::unique_ptr<PairStore>> byGroup;
  for (std::size_t i = 0; i < userRanges.size(); ++i)
    byGroup.push_back(std::make_unique<PairStore>());
  {
    auto users = pass(
        "user", userRanges, byUser, "by_user",
        [&](std::size_t i, int o) {
          return Setup{"group", true, o == 1, byGroup[i].get(), "by_group", o, nullptr};
        },
        true);
    for (int o = 0; o < 2; ++o) {
      PlanDigest& plan = *users.plans[o];
      userAdded[o] = plan.OwnAdded(), userRemoved[o] = plan.OwnRemoved();
      plan.AddOtherPairs(groupAdded[o], groupRemoved[o]);
      out["user"][std::string(kKeys[o]) + "+group"] = plan.Json();
    }
  }
  {
    auto groups = pass(
        "group", groupRanges, byGroup, "by_group",
        [&](std::size_t, int o) {
          return Setup{"user", true, o == 1, nullptr, nullptr, 0, nullptr};
        },
        false);
    for (int o = 0; o < 2; ++o) {
      PlanDigest& plan = *groups.plans[o];
      plan.AddOtherPairs(userAdded[o], userRemoved[o]);
      out["group"][std::string(kKeys[o]) + "+user"] = plan.Json();
    }
  }
  return out;
}

// The plans of list service `service` alone, for both overwrite choices, and
// the preview's first form of the plan without overwrite, over `parts`
// ranges of names side by side; on connections of their own.
void AlonePlans(const std::string& indexPath, const std::string& service, std::size_t rows,
                std::size_t parts, Json::Value& plans, Json::Value& legacyOut) {
  std::vector<NameRange> ranges;
  {
    SessionIndex index;
    if (!index.Open(indexPath)) throw std::runtime_error("cannot open " + indexPath);
    ranges = Ranges(index, service, parts);
  }
  const std::string other = service == "user" ? "group" : service == "group" ? "user" : "";
  struct Part {
    Part(const std::string& indexPath, const std::string& other, std::size_t rows)
        : readers(indexPath),
          legacy(rows),
          keep({other, false, false, nullptr, nullptr, 0, &legacy}, *readers.refs, rows),
          over({other, false, true, nullptr, nullptr, 0, nullptr}, *readers.refs, rows) {}
    PassReaders readers;
    RestorePreview legacy;
    PlanDigest keep, over;
  };
  std::vector<std::unique_ptr<Part>> got;
  for (std::size_t i = 0; i < ranges.size(); ++i)
    got.push_back(std::make_unique<Part>(indexPath, other, rows));
  SideBySide(ranges.size(), [&](std::size_t i) {
    PlanPass(indexPath, service,
             {PlanVariant{false, nullptr, nullptr, &got[i]->keep},
              PlanVariant{true, nullptr, nullptr, &got[i]->over}},
             ranges[i]);
  });
  Part& first = *got[0];
  for (std::size_t i = 1; i < got.size(); ++i) {
    first.keep.Merge(got[i]->keep);
    first.over.Merge(got[i]->over);
    first.legacy.Merge(got[i]->legacy);
  }
  plans["keep"] = first.keep.Json();
  plans["overwrite"] = first.over.Json();
  legacyOut = first.legacy.ToJson()[service];
}

// The number of ranges for a list of `count` items, unless `parts` says:
// one per quarter of a million, at most three.
std::size_t PartsFor(std::size_t parts, uint64_t count) {
  return parts != 0 ? parts : std::min<std::size_t>(3, 1 + count / 250000);
}

}  // namespace

Json::Value PlanPreviews(const SessionIndex& index, const std::vector<std::string>& services,
                         std::size_t rows, std::size_t parts) {
  EnsureConfigSchema();
  Json::Value out(Json::objectValue);
  const bool pair = Wants(services, "user") || Wants(services, "group");
  const bool users = pair && index.Has("user"), groups = pair && index.Has("group");
  // At 1M users each pass is a join of a million rows: the passes go over
  // ranges of names side by side, from a quarter of a million items on.

  // The plans of each service alone and the paired plans all side by side.
  std::vector<std::string> alone;
  for (const char* id : {"user", "group", "share"}) {
    const bool wanted = std::string(id) == "share" ? Wants(services, id) : pair;
    if (wanted && index.Has(id)) alone.push_back(id);
  }
  std::vector<Json::Value> plans(alone.size()), legacy(alone.size());
  Json::Value paired;
  const std::string path = index.Path();
  SideBySide(alone.size() + 1, [&](std::size_t i) {
    if (i < alone.size())
      // A group pass reads every membership: it goes by the users' number too.
      AlonePlans(path, alone[i], rows,
                 PartsFor(parts, index.Count(alone[i] == "share" ? "share" : "user")), plans[i],
                 legacy[i]);
    else if (users && groups)
      paired = PairedPlans(path, rows, PartsFor(parts, index.Count("user")));
  });
  for (std::size_t i = 0; i < alone.size(); ++i) {
    Json::Value& node = out[alone[i]];
    node["plans"] = plans[i];
    for (const std::string& key : legacy[i].getMemberNames()) node[key] = legacy[i][key];
  }
  for (const char* id : {"user", "group"}) {
    if (!paired.isMember(id)) continue;
    for (const std::string& key : paired[id].getMemberNames())
      out[id]["plans"][key] = paired[id][key];
  }

  for (const ServiceInfo& info : ServiceCatalogue()) {
    if (info.is_list || !Wants(services, info.id) || !index.Has(info.id)) continue;
    out[info.id] = SettingsPreview(info.id, index.Document(info.id));
  }
  return out;
}

}  // namespace sandbox
