// What a restore of a selection would do, worked out on items alone: the
// services it names, its conflicts and whether a user stays an administrator.
// Nothing here touches the configuration.
#pragma once

#include "platform/veltcore/veltcore.h"
#include "sandbox/appliance/config_store.h"

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sandbox {

// The service ids of `services` (null: none) in order, each once. False with
// `unknown` set when an item names no service of the catalogue.
bool ResolveServices(PVLIBSZLIST services, std::vector<std::string>& ids, std::string& unknown);
// As above for ids joined by "," ("" names none).
bool ResolveServiceText(const std::string& text, std::vector<std::string>& ids,
                        std::string& unknown);

// Walks the items of two cursors of one list service in name order, calling
// `pair` once per name of either side with the backup's item and the local
// item of that name (null where a side lacks it). Each side is read once.
void JoinByName(ItemCursor& backup, ItemCursor& local,
                const std::function<void(const ListItem* backup, const ListItem* local)>& pair);

// The conflict of two same-named items of different identity, as listed:
// {"name", "clash": "name", "backup": {...}, "local": {...}, "need_overwrite"}.
Json::Value ConflictOf(const std::string& kind, const ListItem& backup, const ListItem& local,
                       bool overwrite);
// The conflict of an item of the file whose identity local item `holder`
// holds under another name, which no overwrite choice restores: {"name",
// "local_name", "clash": "identity", "backup", "local", "need_overwrite": false}.
Json::Value IdentityConflictOf(const std::string& kind, const ListItem& backup,
                               const std::string& holder);

// What the account check needs to know of one user and the administrators group.
struct AccountState {
  bool exists = false;              // the user is a local user
  bool admin = false;               // its administrator flag
  bool in_admin_group = false;      // it belongs to the administrators group
  bool admin_group_exists = false;  // the administrators group is a local group

  // True when the user exists and is an administrator by flag or membership.
  bool Administrator() const { return exists && (admin || in_admin_group); }
};
// Why a change breaks the account rule: a restore keeps the administrator
// who runs it an administrator, and the appliance at least one.
enum class AccountBreak { kNone, kUserNotAdmin, kNoAdminLeft };
// "", "user_not_admin" or "no_admin_left".
const char* AccountBreakName(AccountBreak why);
// The account rule, for the account check and the runner alike: the change
// from `before` to `after` of the user who restores, where `anyBefore` and
// `anyAfter` say whether the appliance had and has any administrator (the
// check, which foresees the user only, passes the user's own state).
AccountBreak AccountRule(const AccountState& before, const AccountState& after, bool anyBefore,
                         bool anyAfter);

// The state of `user` given its user item and the administrators group's item.
AccountState AccountOf(const std::optional<ListItem>& userItem,
                       const std::optional<ListItem>& adminGroupItem, const std::string& adminGroup,
                       const std::string& user);
// Applies the backup's item of list service `kind` ("user": the user's item;
// "group": the administrators group's) to `state` as the restore does: an
// applied item (a new name, or any with `overwrite`) brings its own
// memberships in place of the ones it had.
void RestoreAccount(AccountState& state, const std::string& kind,
                    const std::optional<ListItem>& item, bool overwrite,
                    const std::string& adminGroup, const std::string& user);

// What the content tree shows of a backup file: {"services": [{"id", "count"}]}
// in catalogue order, from the services it holds with their item counts.
Json::Value SummaryOf(const std::vector<std::pair<std::string, uint64_t>>& services);

}  // namespace sandbox
