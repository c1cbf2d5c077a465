#include "sandbox/restore/restore_plan.h"

#include "sandbox/appliance/config_store.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <algorithm>

namespace sandbox {
namespace {

bool Contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

bool AddId(const std::string& id, std::vector<std::string>& ids, std::string& unknown) {
  if (!FindService(id)) {
    unknown = id;
    return false;
  }
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  return true;
}

}  // namespace

bool ResolveServices(PVLIBSZLIST services, std::vector<std::string>& ids, std::string& unknown) {
  ids.clear();
  if (!services) return true;
  for (int i = 0; i < services->nItem; ++i) {
    const char* id = VLIBCSzListGet(services, i);
    if (!AddId(id ? id : "", ids, unknown)) return false;
  }
  return true;
}

bool ResolveServiceText(const std::string& text, std::vector<std::string>& ids,
                        std::string& unknown) {
  ids.clear();
  if (text.empty()) return true;
  std::vector<std::string> parts;
  boost::split(parts, text, boost::is_any_of(","));
  for (const std::string& id : parts) {
    if (!AddId(id, ids, unknown)) return false;
  }
  return true;
}

void JoinByName(ItemCursor& backup, ItemCursor& local,
                const std::function<void(const ListItem* backup, const ListItem* local)>& pair) {
  ListItem b, l;
  bool moreBackup = backup.Next(b), moreLocal = local.Next(l);
  while (moreBackup || moreLocal) {
    // std::string compares bytes as SQLite's BINARY collation orders them.
    const int order = !moreBackup ? 1 : !moreLocal ? -1 : b.name.compare(l.name);
    if (order < 0) {
      pair(&b, nullptr);
      moreBackup = backup.Next(b);
    } else if (order > 0) {
      pair(nullptr, &l);
      moreLocal = local.Next(l);
    } else {
      pair(&b, &l);
      moreBackup = backup.Next(b);
      moreLocal = local.Next(l);
    }
  }
}

namespace {

Json::Value IdentityOf(const std::string& kind, const ListItem& item) {
  Json::Value identity(Json::objectValue);
  if (kind == "share") {
    identity["volume"] = item.volume;
    identity["path"] = item.path;
  } else {
    identity[kind == "user" ? "uid" : "gid"] = static_cast<Json::Int64>(item.number);
  }
  return identity;
}

}  // namespace

Json::Value ConflictOf(const std::string& kind, const ListItem& backup, const ListItem& local,
                       bool overwrite) {
  Json::Value conflict(Json::objectValue);
  conflict["name"] = local.name;
  conflict["clash"] = "name";
  conflict["backup"] = IdentityOf(kind, backup);
  conflict["local"] = IdentityOf(kind, local);
  conflict["need_overwrite"] = !overwrite;
  return conflict;
}

Json::Value IdentityConflictOf(const std::string& kind, const ListItem& backup,
                               const std::string& holder) {
  Json::Value conflict(Json::objectValue);
  conflict["name"] = backup.name;
  conflict["local_name"] = holder;
  conflict["clash"] = "identity";
  // The holder has the very identity the file's item has.
  conflict["backup"] = IdentityOf(kind, backup);
  conflict["local"] = IdentityOf(kind, backup);
  conflict["need_overwrite"] = false;
  return conflict;
}

const char* AccountBreakName(AccountBreak why) {
  switch (why) {
    case AccountBreak::kUserNotAdmin:
      return "user_not_admin";
    case AccountBreak::kNoAdminLeft:
      return "no_admin_left";
    case AccountBreak::kNone:
      break;
  }
  return "";
}

AccountBreak AccountRule(const AccountState& before, const AccountState& after, bool anyBefore,
                         bool anyAfter) {
  if (anyBefore && !anyAfter) return AccountBreak::kNoAdminLeft;
  if (before.Administrator() && !after.Administrator())
    return anyAfter ? AccountBreak::kUserNotAdmin : AccountBreak::kNoAdminLeft;
  return AccountBreak::kNone;
}

AccountState AccountOf(const std::optional<ListItem>& userItem,
                       const std::optional<ListItem>& adminGroupItem, const std::string& adminGroup,
                       const std::string& user) {
  AccountState state;
  if (userItem) {
    state.exists = true;
    state.admin = userItem->admin;
    state.in_admin_group = Contains(userItem->links, adminGroup);
  }
  if (adminGroupItem) {
    state.admin_group_exists = true;
    state.in_admin_group = state.in_admin_group || Contains(adminGroupItem->links, user);
  }
  return state;
}

void RestoreAccount(AccountState& state, const std::string& kind,
                    const std::optional<ListItem>& item, bool overwrite,
                    const std::string& adminGroup, const std::string& user) {
  if (!item) return;
  if (kind == "user") {
    if (state.exists && !overwrite) return;
    state.exists = true;
    state.admin = item->admin;
    state.in_admin_group = Contains(item->links, adminGroup);
  } else if (kind == "group") {
    if (state.admin_group_exists && !overwrite) return;
    state.admin_group_exists = true;
    state.in_admin_group = Contains(item->links, user);
  }
}

Json::Value SummaryOf(const std::vector<std::pair<std::string, uint64_t>>& held) {
  Json::Value summary(Json::objectValue);
  Json::Value& services = summary["services"] = Json::Value(Json::arrayValue);
  for (const ServiceInfo& info : ServiceCatalogue()) {
    for (const auto& [id, count] : held) {
      if (id != info.id) continue;
      Json::Value entry(Json::objectValue);
      entry["id"] = info.id;
      entry["count"] = static_cast<Json::UInt64>(count);
      services.append(entry);
    }
  }
  return summary;
}

}  // namespace sandbox
