#include "sandbox/restore/restore_outcome.h"

#include <utility>

namespace sandbox {
namespace {

Json::Value Clash(const std::string& service, const ListItem& item, const std::string& holder) {
  Json::Value c(Json::objectValue);
  c["name"] = item.name;
  c["holder"] = holder;
  if (service == "share") {
    c["field"] = "path";
    c["value"] = item.path;
    c["volume"] = item.volume;
  } else {
    c["field"] = service == "user" ? "uid" : "gid";
    c["value"] = static_cast<Json::Int64>(item.number);
  }
  return c;
}

Json::Value Count(std::size_t n) { return static_cast<Json::UInt64>(n); }

}  // namespace

ServiceOutcome::ServiceOutcome(std::string id, bool replanned)
    : id_(std::move(id)), replanned_(replanned) {}

void ServiceOutcome::Item(const PlanItem& item) {
  switch (item.state) {
    case PlanState::kAdded:
      ++added_;
      if (added_sample_.size() < kOutcomeSample) added_sample_.append(item.Name());
      break;
    case PlanState::kReplaced:
      ++replaced_;
      break;
    case PlanState::kKept:
      ++kept_;
      break;
    case PlanState::kClash:
      NotRestored(id_, *item.backup, item.holder);
      break;
    case PlanState::kUnchanged:
    case PlanState::kOnlyHere:
      break;
  }
}

void ServiceOutcome::NotRestored(const std::string& service, const ListItem& item,
                                 const std::string& holder) {
  ++not_restored_;
  if (not_restored_sample_.size() < kOutcomeSample)
    not_restored_sample_.append(Clash(service, item, holder));
}

bool ServiceOutcome::Wrote() const {
  return added_ + replaced_ + links_added_ + links_removed_ + settings_.size() > 0;
}

Json::Value ServiceOutcome::Entry(const std::string& id, const std::string& state, bool replanned,
                                  const std::string& cause) {
  Json::Value e(Json::objectValue);
  e["id"] = id;
  e["state"] = state;
  e["cause"] = cause;
  e["replanned"] = replanned;
  for (const char* figure :
       {"added", "replaced", "kept", "links_added", "links_removed", "not_restored"})
    e[figure] = 0;
  e["not_restored_sample"] = Json::Value(Json::arrayValue);
  e["added_sample"] = Json::Value(Json::arrayValue);
  e["settings_changed"] = Json::Value(Json::arrayValue);
  return e;
}

Json::Value ServiceOutcome::Json(const std::string& state, const std::string& cause) const {
  Json::Value e = Entry(id_, state, replanned_, cause);
  if (state == "failed") return e;  // rolled back: nothing of it was written
  e["added"] = Count(added_);
  e["replaced"] = Count(replaced_);
  e["kept"] = Count(kept_);
  e["links_added"] = Count(links_added_);
  e["links_removed"] = Count(links_removed_);
  e["not_restored"] = Count(not_restored_);
  e["not_restored_sample"] = not_restored_sample_;
  e["added_sample"] = added_sample_;
  for (const std::string& key : settings_) e["settings_changed"].append(key);
  return e;
}

}  // namespace sandbox
