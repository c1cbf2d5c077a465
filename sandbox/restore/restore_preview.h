// The preview's first form, which the page read before the plans (the keys
// "added", "differ", "unchanged", "local_only" and "settings"): fed one item at
// a time by the planner's plan without overwrite, it keeps counts and the first
// rows only, so its size does not grow with the file.
#pragma once

#include "sandbox/appliance/config_store.h"
#include "sandbox/cfx/backup_file.h"

#include <json/value.h>

#include <cstddef>
#include <map>
#include <string>

namespace sandbox {

// Gathers the preview of every service. Its form (ToJson):
//   {"<list service>": {"kind": "list",
//        "added":     {"count", "items": [row], "more"},  names new here
//        "differ":    {"count", "items": [row], "more"},  same name, other fields:
//                                                          replaced with overwrite, else kept
//        "unchanged": {"count", "items": [name], "more"},
//        "local_only":{"count", "items": [name], "more"}}, here only: they stay
//    "<settings service>": {"kind": "settings",
//        "settings": [{"name", "local", "backup", "changed"}]}}
// A row is {"name", "fields": [{"name", "local", "backup"}] for values, or
// {"name", "added": [...], "removed": [...], "added_count", "removed_count"} for
// memberships ("groups" of a user, "members" of a group)}; an added item's
// fields have no "local".
class RestorePreview {
 public:
  // At most `rows` rows are kept per list (and names per membership change).
  explicit RestorePreview(std::size_t rows = kDefaultRows);

  static constexpr std::size_t kDefaultRows = 20;

  // One item of list service `service` from the backup beside the local item
  // of the same name, or null when there is none.
  void AddItem(const std::string& service, const Json::Value& backup, const Json::Value* local);
  // Cheaper forms of the above for a caller that knows where an item goes, so
  // that an item past the kept rows costs a count: an item the same on both
  // sides, a local item by its name, and whether a new or differing item
  // (`added`: new here) would still be kept as a row (else CountChanged files it).
  void AddUnchanged(const std::string& service, const std::string& name);
  void AddLocalOnlyName(const std::string& service, const std::string& name);
  bool KeepsChanged(const std::string& service, bool added);
  void CountChanged(const std::string& service, bool added);

  Json::Value ToJson() const;
  // Adds what `later` gathered of the names after this one's: the same as
  // one preview fed with both in order.
  void Merge(const RestorePreview& later);

 private:
  struct Bucket {
    std::size_t count = 0;
    Json::Value items{Json::arrayValue};
  };
  struct ListPreview {
    Bucket added, differ, unchanged, local_only;
  };

  void Keep(Bucket& bucket, Json::Value row) const;

  std::size_t rows_;
  std::map<std::string, ListPreview> lists_;
  std::map<std::string, Json::Value> settings_;
};

// The fields of `backup` that differ from `local` (null: every field the item
// brings), as rows of the preview, memberships among them when `memberships`.
Json::Value FieldDifferences(const Json::Value& backup, const Json::Value* local, std::size_t rows,
                             bool memberships = true);

// What the file says about itself, for the page: {"created", "hostname" (the
// file's network settings; "" when it holds none), "cfx_version",
// "system_version" (this appliance's), "relation": "newer", "older" or "same"
// (the file's system version against this appliance's)}.
Json::Value FileFactsOf(const BackupManifest& manifest, const ServiceDocuments& docs);

// Adds to a content tree (categories with their services) what a session's
// summary holds: each service node its "preview", the first category node the
// "file" facts.
void AddPreviewToTree(const Json::Value& summary, Json::Value& tree);

// Compares two system versions ("7.2-64570") by their numbers in turn: <0, 0, >0.
int CompareSystemVersions(const std::string& a, const std::string& b);

}  // namespace sandbox
