// The restore plans the content tree carries (docs/restore-sessions.md, "The
// plan in the content tree"), worked out with the planner against the
// configuration as it stands: for each list service one plan per overwrite
// choice, and for users and groups also one with the other of the pair
// selected; counts of everything and the first rows as samples. The users'
// and the groups' plans that see each other need the membership pairs the
// other side decides; those pass through a private temporary database, so
// memory stays bounded whatever the number of changes.
#pragma once

#include "sandbox/restore/session_index.h"

#include <json/value.h>

#include <cstddef>
#include <string>
#include <vector>

namespace sandbox {

// The preview of each service of `services` that the file holds:
// {"<id>": {"kind": "list", "plans": {...}, and the keys "added", "differ",
// "unchanged", "local_only" of the plan "keep"} or {"kind": "settings",
// "settings": [...], "plans": {...}[, "reached_at": {...}]}}. Users and
// groups are worked out together: asking for either gives both. The paired
// plans' passes each go over `parts` ranges of names side by side (0: as
// many as the number of users calls for); the result is the same whatever
// the number.
Json::Value PlanPreviews(const SessionIndex& index, const std::vector<std::string>& services,
                         std::size_t rows = 20, std::size_t parts = 0);

}  // namespace sandbox
