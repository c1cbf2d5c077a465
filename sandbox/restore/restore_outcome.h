// What a restore did, service by service, counted by the runner as it writes:
// the figures status carries as "outcome", so that what is reported is what
// was written, not what was shown.
#pragma once

#include "sandbox/restore/restore_planner.h"

#include <json/value.h>

#include <cstddef>
#include <string>
#include <vector>

namespace sandbox {

// The figures of one service.
class ServiceOutcome {
 public:
  // `id` is the service; `replanned` says that its configuration moved after
  // the plan last shown for the session.
  ServiceOutcome(std::string id, bool replanned);

  // Counts one item of a list service's plan as applied: its state and, for
  // an item not restored, the holder of its identity.
  void Item(const PlanItem& item);
  // Counts one membership pair written (added or removed) by this service.
  void Link(bool added) { ++(added ? links_added_ : links_removed_); }
  // Counts an item of the file left out at the write because another item of
  // the same restore took its identity first.
  void NotRestored(const std::string& service, const ListItem& item, const std::string& holder);
  // Adds `kept` items kept as chosen, for a service whose stored plan
  // changes nothing.
  void AddKept(std::size_t kept) { kept_ += kept; }
  // A settings key whose value was written.
  void Setting(const std::string& key) { settings_.push_back(key); }

  // {"id", "state", "cause", "replanned", "added", ..., "settings_changed"};
  // `state` is "restored" (or "unchanged" when nothing was written),
  // "failed", "absent" or "not_reached"; `cause` only for "failed".
  Json::Value Json(const std::string& state, const std::string& cause = "") const;
  // True when the service wrote anything.
  bool Wrote() const;

  // The entry of a service that was not applied: no figures.
  static Json::Value Entry(const std::string& id, const std::string& state, bool replanned,
                           const std::string& cause = "");

 private:
  std::string id_;
  bool replanned_;
  std::size_t added_ = 0, replaced_ = 0, kept_ = 0, links_added_ = 0, links_removed_ = 0,
              not_restored_ = 0;
  Json::Value added_sample_{Json::arrayValue}, not_restored_sample_{Json::arrayValue};
  std::vector<std::string> settings_;
};

// The first names a sample holds.
constexpr std::size_t kOutcomeSample = 10;

}  // namespace sandbox
