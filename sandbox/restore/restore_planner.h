// The one place that decides what a restore changes. For a list service it
// joins the backup's items with the local ones in name order and says, per
// name, whether the item is added, replaced, kept as chosen, unchanged or only
// here, whether its own row changes and which memberships change on its side.
// The runner applies exactly this; the preview counts it. It reads cursors
// only, so nothing grows with the configuration except the set of restored
// group names that the users' pass consults.
//
// The rule: list services go users, groups, shared folders. A restored item
// (a new name, or any same-named one with overwrite) takes the file's fields,
// unless another name here holds its identity (uid, gid, or volume and path):
// then it is not restored, with either choice, and its list decides nothing.
// A membership pair (group g, user u) is decided by g's member list when g is
// restored, else by u's group list when u is restored, else it stays.
#pragma once

#include "sandbox/appliance/config_store.h"
#include "sandbox/restore/prefetch.h"
#include "sandbox/restore/session_index.h"

#include <json/value.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace sandbox {

enum class PlanState { kAdded, kReplaced, kKept, kUnchanged, kOnlyHere, kClash };

// The names of one side's memberships that change.
struct LinkChanges {
  std::vector<std::string> joins, leaves;
  bool Empty() const { return joins.empty() && leaves.empty(); }
};

// One name of a list service in the plan.
struct PlanItem {
  PlanState state = PlanState::kUnchanged;
  const ListItem* backup = nullptr;  // null: only here
  const ListItem* local = nullptr;   // null: new here
  bool row_changed = false;          // the item's own row is written
  LinkChanges own;                   // pairs this item's own list decides
  LinkChanges cross;                 // pairs the other service's lists decide
  // The local pairs of the name, sorted (users and groups; else null).
  const std::vector<std::string>* local_links = nullptr;
  // kClash: the local name that holds the file's item's identity.
  std::string holder;

  const std::string& Name() const { return backup ? backup->name : local->name; }
};

// Receives the plan one name at a time, in name order.
class PlanSink {
 public:
  virtual ~PlanSink() = default;
  virtual void Item(const std::string& service, const PlanItem& item) = 0;
};

using NameSet = std::unordered_set<std::string>;

// Gives the membership pairs that the other service changes for each name,
// asked in ascending name order (a name never asked is skipped).
class CrossChanges {
 public:
  virtual ~CrossChanges() = default;
  virtual void Of(const std::string& name, LinkChanges& changes) = 0;
};

// One way of planning the same join: the overwrite choice, the names of the
// other side whose lists decide their own pairs (the users' pass: the groups
// restored; null when the groups are not restored), where the other side's
// changes come from (null: none) and where the plan goes.
struct PlanVariant {
  bool overwrite = false;
  const NameSet* decided_elsewhere = nullptr;
  CrossChanges* cross = nullptr;
  PlanSink* sink = nullptr;
};

// Reads the local membership pairs of one side in owner order, pairs of
// owners that are not (or no longer) items included: a restore clears them.
class LocalLinks {
 public:
  // `service` is "user" (pairs by user) or "group" (pairs by group); `db` the
  // connection to the state database (null: this process's).
  explicit LocalLinks(const std::string& service, sqlite3* db = nullptr);
  // As above, read ahead on a thread and a read connection of its own, for
  // the owners of `range` only.
  struct ReadAhead {};
  LocalLinks(const std::string& service, ReadAhead, const NameRange& range = {});
  ~LocalLinks();
  LocalLinks(const LocalLinks&) = delete;
  LocalLinks& operator=(const LocalLinks&) = delete;
  // The pairs of `owner` (names asked in ascending order), sorted.
  void Of(const std::string& owner, std::vector<std::string>& others);

 private:
  void Step();
  std::unique_ptr<Prefetch<std::pair<std::string, std::string>>> ahead_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool more_ = false;
  // The pair in hand: read into the strings here, or, read ahead, the
  // queue's own until the next step.
  std::string owner_read_, other_read_;
  const std::pair<std::string, std::string>* ahead_pair_ = nullptr;
  const std::string& Owner() const { return ahead_pair_ ? ahead_pair_->first : owner_read_; }
  const std::string& Other() const { return ahead_pair_ ? ahead_pair_->second : other_read_; }
};

// Plans list service `service` for every variant in one pass over both sides.
// `localRows` gives the local items without links; the local links are read
// here (users and groups), on `db` (null: this process's connection).
void PlanList(const std::string& service, ItemCursor& backup, ItemCursor& localRows,
              const std::vector<PlanVariant>& variants, sqlite3* db = nullptr);

// As above against the local items as they stand, read ahead side by side
// with `backup` on threads of their own, each on its own read connection to
// the state database: the caller's own uncommitted writes are not seen, so the
// caller writes nothing of `service` before it calls this (writes made from
// the plan concern names already passed). With a `range`, only the local
// items and pairs of its names are read: `backup` then gives that range's too.
void PlanListHere(const std::string& service, ItemCursor& backup,
                  const std::vector<PlanVariant>& variants, const NameRange& range = {});

// The items of list service `service` of the session index at `indexPath` in
// name order (with links when `withLinks`), read ahead on a thread and a
// connection of its own. Throws std::runtime_error when the index cannot be
// opened or read (from next()).
class IndexItemsAhead : public ItemCursor {
 public:
  IndexItemsAhead(const std::string& indexPath, const std::string& service, bool withLinks,
                  const NameRange& range = {});
  bool Next(ListItem& item) override { return ahead_.Next(item); }
  const ListItem* NextItem() override { return ahead_.NextRef(); }

 private:
  Prefetch<ListItem> ahead_;
};

// The names of the items of list service `service` a restore with
// `overwrite` would restore, from the backup's and the local ones (identities
// suffice); with `holders`, without those whose identity another name holds.
NameSet RestoredNames(const std::string& service, ItemCursor& backup, ItemCursor& local,
                      bool overwrite, IdentityHolders* holders = nullptr);

// True when two stored values are the same: ids read from JSON text and ids
// built in memory may differ in integer type.
bool SameValue(const Json::Value& a, const Json::Value& b);

// The settings of a settings service that a restore of `backup` changes:
// [{"name", "local", "backup", "changed"}] for each field the file holds.
Json::Value PlanSettings(const std::string& service, const Json::Value& backup,
                         const Json::Value& local);
// True when a restore of settings document `backup` would store something
// other than what `local` holds.
bool SettingsChange(const std::string& service, const Json::Value& backup,
                    const Json::Value& local);

// The list services of `ids` in the order a restore applies them (catalogue
// order), then the settings services in the order given.
std::vector<std::string> ApplyOrder(const std::vector<std::string>& ids);

}  // namespace sandbox
