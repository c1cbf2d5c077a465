#include "sandbox/restore/restore_preview.h"

#include "sandbox/appliance/appliance_settings.h"
#include "sandbox/restore/restore_plan.h"
#include "sandbox/restore/restore_planner.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

namespace sandbox {
namespace {

// The fields that list memberships, and the values a restore stores for a
// field an item leaves out.
bool IsMembership(const std::string& field) { return field == "groups" || field == "members"; }

Json::Value Stored(const Json::Value& item, const std::string& field) {
  if (item.isMember(field)) return item[field];
  if (field == "description") return "";
  if (field == "admin") return false;
  if (IsMembership(field)) return Json::Value(Json::arrayValue);
  return Json::Value();
}

std::set<std::string> NameSet(const Json::Value& list) {
  std::set<std::string> names;
  if (!list.isArray()) return names;
  for (const Json::Value& v : list) {
    if (v.isString()) names.insert(v.asString());
  }
  return names;
}

std::set<std::string> FieldsOf(const Json::Value& a, const Json::Value* b) {
  std::set<std::string> fields;
  for (const std::string& f : a.getMemberNames()) fields.insert(f);
  if (b) {
    for (const std::string& f : b->getMemberNames()) fields.insert(f);
  }
  fields.erase("name");
  return fields;
}

// Names of `from` missing in `other`: the first `rows` and how many in all.
std::size_t Missing(const std::set<std::string>& from, const std::set<std::string>& other,
                    std::size_t rows, Json::Value& first) {
  first = Json::Value(Json::arrayValue);
  std::size_t count = 0;
  for (const std::string& name : from) {
    if (other.count(name)) continue;
    if (count++ < rows) first.append(name);
  }
  return count;
}

// The fields of `backup` that differ from `local` (null: every field the item
// brings), as rows of the preview.
Json::Value Differences(const Json::Value& backup, const Json::Value* local, std::size_t rows) {
  Json::Value fields(Json::arrayValue);
  for (const std::string& field : FieldsOf(backup, local)) {
    const Json::Value theirs = Stored(backup, field);
    if (IsMembership(field)) {
      const std::set<std::string> in = NameSet(theirs);
      const std::set<std::string> here =
          local ? NameSet(Stored(*local, field)) : std::set<std::string>();
      Json::Value change(Json::objectValue);
      change["name"] = field;
      const std::size_t added = Missing(in, here, rows, change["added"]);
      const std::size_t removed = Missing(here, in, rows, change["removed"]);
      if (added == 0 && removed == 0) continue;
      change["added_count"] = static_cast<Json::UInt64>(added);
      change["removed_count"] = static_cast<Json::UInt64>(removed);
      fields.append(change);
      continue;
    }
    if (local && SameValue(theirs, Stored(*local, field))) continue;
    Json::Value change(Json::objectValue);
    change["name"] = field;
    if (local) change["local"] = Stored(*local, field);
    change["backup"] = theirs;
    fields.append(change);
  }
  return fields;
}

Json::Value BucketJson(std::size_t count, const Json::Value& items) {
  Json::Value b(Json::objectValue);
  b["count"] = static_cast<Json::UInt64>(count);
  b["items"] = items;
  b["more"] = static_cast<Json::UInt64>(count - items.size());
  return b;
}

std::string NameOf(const Json::Value& item) {
  return item.isObject() && item["name"].isString() ? item["name"].asString() : std::string();
}

}  // namespace

Json::Value FieldDifferences(const Json::Value& backup, const Json::Value* local, std::size_t rows,
                             bool memberships) {
  Json::Value fields = Differences(backup, local, rows);
  if (memberships) return fields;
  Json::Value kept(Json::arrayValue);
  for (const Json::Value& f : fields) {
    if (!IsMembership(f["name"].asString())) kept.append(f);
  }
  return kept;
}

RestorePreview::RestorePreview(std::size_t rows) : rows_(rows) {}

void RestorePreview::Keep(Bucket& bucket, Json::Value row) const {
  if (bucket.count++ < rows_) bucket.items.append(std::move(row));
}

void RestorePreview::AddItem(const std::string& service, const Json::Value& backup,
                             const Json::Value* local) {
  ListPreview& list = lists_[service];
  Json::Value row(Json::objectValue);
  row["name"] = NameOf(backup);
  Json::Value fields = Differences(backup, local, rows_);
  if (!local) {
    row["fields"] = std::move(fields);
    Keep(list.added, std::move(row));
  } else if (fields.empty()) {
    Keep(list.unchanged, NameOf(backup));
  } else {
    row["fields"] = std::move(fields);
    Keep(list.differ, std::move(row));
  }
}

void RestorePreview::AddUnchanged(const std::string& service, const std::string& name) {
  Bucket& bucket = lists_[service].unchanged;
  if (bucket.count < rows_) bucket.items.append(name);
  ++bucket.count;
}

void RestorePreview::AddLocalOnlyName(const std::string& service, const std::string& name) {
  Bucket& bucket = lists_[service].local_only;
  if (bucket.count < rows_) bucket.items.append(name);
  ++bucket.count;
}

bool RestorePreview::KeepsChanged(const std::string& service, bool added) {
  ListPreview& list = lists_[service];
  return (added ? list.added : list.differ).count < rows_;
}

void RestorePreview::CountChanged(const std::string& service, bool added) {
  ListPreview& list = lists_[service];
  ++(added ? list.added : list.differ).count;
}

void RestorePreview::Merge(const RestorePreview& later) {
  for (const auto& [service, theirs] : later.lists_) {
    ListPreview& mine = lists_[service];
    for (auto bucket : {&ListPreview::added, &ListPreview::differ, &ListPreview::unchanged,
                        &ListPreview::local_only}) {
      Bucket& to = mine.*bucket;
      const Bucket& from = theirs.*bucket;
      to.count += from.count;
      for (const Json::Value& item : from.items) {
        if (to.items.size() >= rows_) break;
        to.items.append(item);
      }
    }
  }
  for (const auto& [service, entry] : later.settings_) settings_[service] = entry;
}

Json::Value RestorePreview::ToJson() const {
  Json::Value out(Json::objectValue);
  for (const auto& [service, list] : lists_) {
    Json::Value& p = out[service];
    p["kind"] = "list";
    p["added"] = BucketJson(list.added.count, list.added.items);
    p["differ"] = BucketJson(list.differ.count, list.differ.items);
    p["unchanged"] = BucketJson(list.unchanged.count, list.unchanged.items);
    p["local_only"] = BucketJson(list.local_only.count, list.local_only.items);
  }
  for (const auto& [service, entry] : settings_) out[service] = entry;
  return out;
}

int CompareSystemVersions(const std::string& a, const std::string& b) {
  auto numbers = [](const std::string& v) {
    std::vector<unsigned long long> n;
    for (std::size_t i = 0; i < v.size();) {
      if (!std::isdigit(static_cast<unsigned char>(v[i]))) {
        ++i;
        continue;
      }
      unsigned long long value = 0;
      for (; i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])); ++i)
        value = std::min<unsigned long long>(value * 10 + (v[i] - '0'), 1ull << 60);
      n.push_back(value);
    }
    return n;
  };
  const std::vector<unsigned long long> x = numbers(a), y = numbers(b);
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const unsigned long long p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

Json::Value FileFactsOf(const BackupManifest& manifest, const ServiceDocuments& docs) {
  Json::Value facts(Json::objectValue);
  facts["created"] = manifest.created;
  auto network = docs.find("network");
  facts["hostname"] = network != docs.end() && network->second["hostname"].isString()
                          ? network->second["hostname"].asString()
                          : std::string();
  facts["cfx_version"] = manifest.cfx_version;
  const std::string ours = ReadApplianceSettings().cfx_version;
  facts["system_version"] = ours;
  const int order = CompareSystemVersions(manifest.cfx_version, ours);
  facts["relation"] = order > 0 ? "newer" : order < 0 ? "older" : "same";
  return facts;
}

void AddPreviewToTree(const Json::Value& summary, Json::Value& tree) {
  if (!tree.isArray() || tree.empty()) return;
  const Json::Value& preview = summary["preview"];
  for (Json::Value& category : tree) {
    for (Json::Value& service : category["services"]) {
      const std::string id = service["id"].asString();
      if (preview.isObject() && preview.isMember(id)) service["preview"] = preview[id];
    }
  }
  if (summary["file"].isObject()) tree[0]["file"] = summary["file"];
}

}  // namespace sandbox
