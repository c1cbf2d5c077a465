// The system configuration of the sandbox appliance, kept in the state database:
// the catalogue of services, one JSON document per service, and the settings of
// the appliance itself (name, version, limits, volumes, gates).
#pragma once

#include "sandbox/appliance/appliance_settings.h"
#include "sandbox/appliance/service_forms.h"

#include <json/value.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sandbox {

class Statement;

// The names from `from` (included) to `to` (not included); an end left
// empty is open. Names compare as bytes, as SQLite's BINARY collation does.
struct NameRange {
  std::optional<std::string> from, to;
  bool Before(const std::string& name) const { return from && name.compare(*from) < 0; }
  bool After(const std::string& name) const { return to && name.compare(*to) >= 0; }
  // The bounds it has, in order, and an SQL condition on `column` for them
  // with the bounds as parameters `first`, `first` + 1, ... ("" for none).
  std::vector<std::string> Bounds() const;
  std::string Condition(const std::string& column, int first = 1) const;
};

// Gives the items of one list service one at a time, in name order.
class ItemCursor {
 public:
  virtual ~ItemCursor() = default;
  // The next item; false after the last. Throws std::runtime_error on a read error.
  virtual bool Next(ListItem& item) = 0;
  // As Next, but the item stays the cursor's, valid until the following call;
  // null after the last. A cursor that holds its items already hands them
  // out without a copy.
  virtual const ListItem* NextItem() { return Next(held_) ? &held_ : nullptr; }

 private:
  ListItem held_;
};

// Reads list items in name order from two statements on `db`: rows of
// (name, number, description, admin, volume, path[, links]) ordered by name
// and, when `linksSql` is not null, links of (name, other) ordered by name. A
// seventh column holds the links itself, joined by line feeds. `params` are
// bound to parameters 1, 2, ... of both.
class ListItemCursor : public ItemCursor {
 public:
  ListItemCursor(sqlite3* db, const char* rowsSql, const char* linksSql,
                 const std::vector<std::string>& params = {});
  ~ListItemCursor() override;
  ListItemCursor(const ListItemCursor&) = delete;
  ListItemCursor& operator=(const ListItemCursor&) = delete;
  // The next item; false after the last. Throws std::runtime_error on a database error.
  bool Next(ListItem& item) override;

 private:
  sqlite3_stmt* rows_ = nullptr;
  sqlite3_stmt* links_ = nullptr;
  int columns_ = 0;
  bool more_links_ = false;
  std::string link_owner_;  // the owner of the current link, while moreLinks_

  void NextLink();
};

// The items of local list service `id` in name order, with their links when
// `withLinks`. Throws std::invalid_argument for an id that is not a list service.
std::unique_ptr<ListItemCursor> LocalListItems(const std::string& id, bool withLinks);
// As above on connection `db` to the state database (another thread's own),
// only the names of `range`.
std::unique_ptr<ListItemCursor> LocalListItems(const std::string& id, bool withLinks, sqlite3* db,
                                               const NameRange& range = {});
// The statement that reads the local membership pairs of list service `id`
// (users: by user, groups: by group) in owner order, of the owners of `range`
// only, its bounds as parameters 1 and 2.
std::string LocalLinksSql(const std::string& id, const NameRange& range = {});
// As LocalListItems without links, but with only the name and what tells
// same-named items apart (uid, gid, or volume and path); the other fields are
// left empty. For passes that compare identities only.
std::unique_ptr<ItemCursor> LocalListIdentities(const std::string& id);
// Finds the local item of list service `id` that holds an identity under
// another name, with one statement prepared once, on connection `db` (null:
// this process's). A list empty when it is made stays taken as empty: the
// caller's own later writes are not asked about. Throws
// std::invalid_argument for an id that is not a list.
class IdentityHolders {
 public:
  explicit IdentityHolders(const std::string& id, sqlite3* db = nullptr);
  ~IdentityHolders();
  IdentityHolders(const IdentityHolders&) = delete;
  IdentityHolders& operator=(const IdentityHolders&) = delete;
  // The name of the local item other than `item.name` whose uid, gid, or
  // volume and path are `item`'s; "" when none.
  std::string Of(const ListItem& item);

 private:
  std::string id_;
  std::unique_ptr<Statement> q_;
  bool empty_ = false;
};
// True when items `a` and `b` of list service `id` are one identity: same uid,
// gid, or volume and path.
bool SameIdentity(const std::string& id, const ListItem& a, const ListItem& b);

// The local item `name` of list service `id` with its links, if it exists.
std::optional<ListItem> LocalListItem(const std::string& id, const std::string& name);

// Creates the configuration tables when they are missing.
void EnsureConfigSchema();

// The current document of service `id`. Throws std::invalid_argument for an unknown id.
Json::Value ReadService(const std::string& id);
// Calls `item` for each item of list service `id` in name order, one at a time, so
// that large configurations are never held whole. Throws std::invalid_argument
// for an unknown id or a service that is not a list.
void ForEachServiceItem(const std::string& id, const std::function<void(const Json::Value&)>& item);

// How a document is applied to the current configuration.
enum class ApplyMode {
  kReplace,         // the service becomes exactly `doc`
  kMergeOverwrite,  // list items of `doc` replace same-named ones; others stay
  kMergeKeep,       // list items of `doc` are added when the name is new; others stay
};
// Applies `doc` to service `id` (the merge modes act like kReplace for services
// that are not lists). The caller holds a transaction (sandbox::WithTransaction).
// Throws std::invalid_argument when `doc` is not of the service's form.
void ApplyServiceInTransaction(const std::string& id, const Json::Value& doc, ApplyMode mode);
// Applies the items that `next` gives, one at a time, to list service `id` as
// ApplyServiceInTransaction does with a document holding them; `next` returns
// false after the last. The items must be valid and of distinct names. The
// caller holds a transaction.
void ApplyListItemsInTransaction(const std::string& id, ApplyMode mode,
                                 const std::function<bool(ListItem&)>& next);
// What applying settings document `doc` of service `id` stores: its known fields.
Json::Value StoredSettings(const std::string& id, const Json::Value& doc);

// Writes the planned changes of list service `id`, one at a time, inside the
// caller's transaction; the service's generation is bumped with the first.
class PlannedWriter {
 public:
  explicit PlannedWriter(const std::string& id);
  ~PlannedWriter();
  PlannedWriter(const PlannedWriter&) = delete;
  PlannedWriter& operator=(const PlannedWriter&) = delete;
  // Stores the item's own row (without its memberships): a new one, or the
  // fields of the one of that name.
  void Row(const ListItem& item, bool exists);
  // Adds or removes the membership pair of `owner` (an item of this service)
  // and `other` (of the other side); true when the pair changed.
  bool Link(const std::string& owner, const std::string& other, bool add);
  // The number of rows and pairs written.
  long long Writes() const { return writes_; }

 private:
  void Touch();
  struct Statements;
  std::string id_;
  std::unique_ptr<Statements> s_;
  sqlite3* db_ = nullptr;  // the connection of the caller's transaction
  long long writes_ = 0;
};

// The change counter of local service `id`: every write of the service bumps
// it in the same transaction (a write of users or groups bumps both, since
// memberships are both theirs). 0 for a service never written.
long long ConfigGeneration(const std::string& id);
// Bumps it; the caller holds a transaction.
void BumpConfigGeneration(const std::string& id);

// Replaces service `id` with `doc` in one transaction of its own.
void WriteService(const std::string& id, const Json::Value& doc);
// Applies `doc` to service `id` with `mode` in one transaction of its own.
void MergeService(const std::string& id, const Json::Value& doc, ApplyMode mode);

}  // namespace sandbox
