// What a restore of a selection would do, worked out on documents alone: the
// services it names, the list items it would leave, its conflicts and whether
// a user stays an administrator. Nothing here touches the configuration.
#pragma once

#include "platform/veltcore/veltcore.h"
#include "sandbox/backup/backup_file.h"

#include <json/value.h>

#include <string>
#include <vector>

namespace sandbox {

// The service ids of `services` (null: none) in order, each once. False with
// `unknown` set when an item names no service of the catalogue.
bool ResolveServices(PVLIBSZLIST services, std::vector<std::string>& ids, std::string& unknown);
// As above for ids joined by "," ("" names none).
bool ResolveServiceText(const std::string& text, std::vector<std::string>& ids,
                        std::string& unknown);

// The list document ({"items": [...]}) that merging `backup` into `current`
// leaves: items of new names are added; same-named ones are replaced only with
// `overwrite`.
Json::Value MergedList(const Json::Value& current, const Json::Value& backup, bool overwrite);

// The items of list service `kind` ("user", "group" or "share") whose name is in
// both documents with a different identity (uid, gid, or volume and path), as
// {"name", "backup": {...}, "local": {...}, "need_overwrite"}.
Json::Value ListConflicts(const std::string& kind, const Json::Value& current,
                          const Json::Value& backup, bool overwrite);

// What the account check needs to know of one user and the administrators group.
struct AccountState {
  bool exists = false;            // the user is a local user
  bool admin = false;             // its administrator flag
  bool inAdminGroup = false;      // it belongs to the administrators group
  bool adminGroupExists = false;  // the administrators group is a local group

  // True when the user exists and is an administrator by flag or membership.
  bool administrator() const { return exists && (admin || inAdminGroup); }
};
// The state of `user` that the users and groups documents describe.
AccountState AccountOf(const Json::Value& users, const Json::Value& groups,
                       const std::string& adminGroup, const std::string& user);
// Applies list service `kind` ("user" or "group") of a backup to `state` as the
// restore does: an applied item (a new name, or any with `overwrite`) brings
// its own memberships in place of the ones it had.
void RestoreAccount(AccountState& state, const std::string& kind, const Json::Value& backup,
                    bool overwrite, const std::string& adminGroup, const std::string& user);

// What the content tree shows of a backup file's documents:
// {"services": [{"id", "count"}], "shared_folders": [names]}.
Json::Value SummaryOf(const ServiceDocuments& docs);

}  // namespace sandbox
