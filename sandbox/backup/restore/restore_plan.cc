#include "sandbox/backup/restore/restore_plan.h"

#include "sandbox/backup/config_store.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <algorithm>
#include <map>
#include <set>

namespace sandbox {
namespace {

// The fields that tell two same-named items apart.
const std::map<std::string, std::vector<const char*>> kIdentity = {
    {"user", {"uid"}},
    {"group", {"gid"}},
    {"share", {"volume", "path"}},
};

const Json::Value& Items(const Json::Value& doc) {
  static const Json::Value kNone(Json::arrayValue);
  if (!doc.isObject() || !doc["items"].isArray()) return kNone;
  return doc["items"];
}

std::map<std::string, const Json::Value*> ByName(const Json::Value& doc) {
  std::map<std::string, const Json::Value*> names;
  for (const Json::Value& item : Items(doc)) {
    if (item.isObject() && item["name"].isString()) names[item["name"].asString()] = &item;
  }
  return names;
}

const Json::Value* Named(const Json::Value& doc, const std::string& name) {
  for (const Json::Value& item : Items(doc)) {
    if (item.isObject() && item["name"].isString() && item["name"].asString() == name) return &item;
  }
  return nullptr;
}

bool Contains(const Json::Value& list, const std::string& text) {
  if (!list.isArray()) return false;
  for (const Json::Value& v : list) {
    if (v.isString() && v.asString() == text) return true;
  }
  return false;
}

bool AddId(const std::string& id, std::vector<std::string>& ids, std::string& unknown) {
  if (!FindService(id)) {
    unknown = id;
    return false;
  }
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  return true;
}

// Ids read from JSON text and ids built in memory may differ in integer type.
bool SameValue(const Json::Value& a, const Json::Value& b) {
  if (a.isIntegral() && b.isIntegral()) return a.asLargestInt() == b.asLargestInt();
  return a == b;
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

Json::Value MergedList(const Json::Value& current, const Json::Value& backup, bool overwrite) {
  Json::Value merged(Json::objectValue);
  Json::Value& items = merged["items"] = Json::Value(Json::arrayValue);
  auto incoming = ByName(backup);
  std::set<std::string> present;
  for (const Json::Value& item : Items(current)) {
    const std::string name = item.get("name", "").asString();
    present.insert(name);
    auto found = incoming.find(name);
    items.append(overwrite && found != incoming.end() ? *found->second : item);
  }
  for (const Json::Value& item : Items(backup)) {
    const std::string name = item.get("name", "").asString();
    if (present.insert(name).second) items.append(item);
  }
  return merged;
}

Json::Value ListConflicts(const std::string& kind, const Json::Value& current,
                          const Json::Value& backup, bool overwrite) {
  Json::Value conflicts(Json::arrayValue);
  auto identity = kIdentity.find(kind);
  if (identity == kIdentity.end()) return conflicts;
  auto local = ByName(current);
  for (const Json::Value& item : Items(backup)) {
    if (!item.isObject()) continue;
    auto here = local.find(item.get("name", "").asString());
    if (here == local.end()) continue;
    Json::Value theirs(Json::objectValue), ours(Json::objectValue);
    bool differs = false;
    for (const char* field : identity->second) {
      theirs[field] = item[field];
      ours[field] = (*here->second)[field];
      differs = differs || !SameValue(theirs[field], ours[field]);
    }
    if (!differs) continue;
    Json::Value conflict(Json::objectValue);
    conflict["name"] = here->first;
    conflict["backup"] = theirs;
    conflict["local"] = ours;
    conflict["need_overwrite"] = !overwrite;
    conflicts.append(conflict);
  }
  return conflicts;
}

AccountState AccountOf(const Json::Value& users, const Json::Value& groups,
                       const std::string& adminGroup, const std::string& user) {
  AccountState state;
  if (const Json::Value* item = Named(users, user)) {
    state.exists = true;
    state.admin = item->get("admin", false).asBool();
    state.inAdminGroup = Contains((*item)["groups"], adminGroup);
  }
  if (const Json::Value* group = Named(groups, adminGroup)) {
    state.adminGroupExists = true;
    state.inAdminGroup = state.inAdminGroup || Contains((*group)["members"], user);
  }
  return state;
}

void RestoreAccount(AccountState& state, const std::string& kind, const Json::Value& backup,
                    bool overwrite, const std::string& adminGroup, const std::string& user) {
  if (kind == "user") {
    const Json::Value* item = Named(backup, user);
    if (!item || (state.exists && !overwrite)) return;
    state.exists = true;
    state.admin = item->get("admin", false).asBool();
    state.inAdminGroup = Contains((*item)["groups"], adminGroup);
  } else if (kind == "group") {
    const Json::Value* group = Named(backup, adminGroup);
    if (!group || (state.adminGroupExists && !overwrite)) return;
    state.adminGroupExists = true;
    state.inAdminGroup = Contains((*group)["members"], user);
  }
}

Json::Value SummaryOf(const ServiceDocuments& docs) {
  Json::Value summary(Json::objectValue);
  Json::Value& services = summary["services"] = Json::Value(Json::arrayValue);
  Json::Value& shared = summary["shared_folders"] = Json::Value(Json::arrayValue);
  for (const ServiceInfo& info : ServiceCatalogue()) {
    auto doc = docs.find(info.id);
    if (doc == docs.end()) continue;
    Json::Value entry(Json::objectValue);
    entry["id"] = info.id;
    entry["count"] = info.is_list ? Items(doc->second).size() : 1u;
    services.append(entry);
    if (std::string(info.id) == "share") {
      for (const Json::Value& item : Items(doc->second)) shared.append(item.get("name", ""));
    }
  }
  return summary;
}

}  // namespace sandbox
