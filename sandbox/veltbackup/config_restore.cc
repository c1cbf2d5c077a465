// Restore sessions of the backup library: each keeps its own copy of the backup
// file, because the host removes an upload once the request that brought it ends.
#include "platform/veltbackup/config_restore.h"

#include "sandbox/appliance/appliance_settings.h"
#include "sandbox/appliance/config_store.h"
#include "sandbox/cfx/backup_file.h"
#include "sandbox/restore/job_store.h"
#include "sandbox/restore/restore_plan.h"
#include "sandbox/restore/restore_plan_preview.h"
#include "sandbox/restore/restore_planner.h"
#include "sandbox/restore/restore_preview.h"
#include "sandbox/restore/row_progress.h"
#include "sandbox/restore/session_index.h"
#include "sandbox/restore/session_store.h"
#include "sandbox/state/log_line.h"
#include "sandbox/state/planned_answer.h"
#include "sandbox/taskmanager/task_store.h"
#include "sandbox/veltbackup/reclaim.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace VELT {
namespace Backup {
namespace {

using sandbox::PlannedOut;
using sandbox::PlannedResult;
using sandbox::RestoreSession;

const char kIdPrefix[] = "confbkp_rst_";

// Removes a file on every path unless it was kept.
class FileGuard {
 public:
  explicit FileGuard(std::string path) : path_(std::move(path)) {}
  ~FileGuard() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

// The generation of each local service that the preview depends on.
Json::Value Generations() {
  Json::Value gens(Json::objectValue);
  for (const sandbox::ServiceInfo& info : sandbox::ServiceCatalogue())
    gens[info.id] = static_cast<Json::Int64>(sandbox::ConfigGeneration(info.id));
  return gens;
}

// Works out the preview of `services` (all when null) into the summary,
// against the configuration as it stands now, with the generations it saw.
void PlanInto(const sandbox::SessionIndex& index, const std::vector<std::string>* services,
              Json::Value& summary) {
  std::vector<std::string> ids;
  for (const sandbox::ServiceInfo& info : sandbox::ServiceCatalogue()) {
    if (!services || std::find(services->begin(), services->end(), info.id) != services->end())
      ids.push_back(info.id);
  }
  // The generations first: a write that comes in between makes the next
  // request plan again rather than miss it.
  const Json::Value gens = Generations();
  const Json::Value previews = sandbox::PlanPreviews(index, ids);
  for (const std::string& id : ids) {
    if (previews.isMember(id))
      summary["preview"][id] = previews[id];
    else if (summary["preview"].isObject())
      summary["preview"].removeMember(id);
    summary["generations"][id] = gens[id];
  }
}

// Adds the restore preview and the file's facts to a new session's summary.
bool AddPreview(const std::string& copy, const sandbox::BackupManifest& manifest,
                Json::Value& summary) {
  sandbox::SessionIndex index;
  if (!index.Open(sandbox::SessionIndexPath(copy))) return false;
  summary["preview"] = Json::Value(Json::objectValue);
  PlanInto(index, nullptr, summary);
  sandbox::ServiceDocuments facts;
  if (index.Has("network")) facts["network"] = index.Document("network");
  summary["file"] = sandbox::FileFactsOf(manifest, facts);
  return true;
}

// Brings the session's preview up to the configuration as it stands: the
// services whose local generation moved are planned again (users and groups
// together, as each one's plan shows the other's pairs); settings are read
// fresh every time, as they cost a document each. True when it changed.
bool RefreshPreview(const RestoreSession& session, Json::Value& summary) {
  const Json::Value now = Generations();
  const Json::Value& seen = summary["generations"];
  std::vector<std::string> stale;
  for (const sandbox::ServiceInfo& info : sandbox::ServiceCatalogue()) {
    if (!info.is_list || !seen.isMember(info.id) || seen[info.id] != now[info.id])
      stale.push_back(info.id);
  }
  const bool lists = std::any_of(stale.begin(), stale.end(), [](const std::string& id) {
    const sandbox::ServiceInfo* info = sandbox::FindService(id);
    return info && info->is_list;
  });
  // A session whose index is gone cannot be restored; its tree still shows
  // the counts and the plan last worked out.
  sandbox::SessionIndex index;
  if (!sandbox::OpenSessionData(session, index)) return false;
  PlanInto(index, &stale, summary);
  return lists;
}

int CreateSession(const std::string& path, std::string& id, std::string& osName) {
  std::string copy;
  // The plan can make the copy fail as a full disk or a broken one would.
  const auto planned = [&path]() -> int {
    auto answer = sandbox::PlannedResult("ConfigRestore::storeCopy", Json::Value(path));
    return answer ? sandbox::PlannedErrno(*answer, EIO) : 0;
  };
  if (int rc = sandbox::StoreSessionCopy(path, copy, planned)) return rc;
  FileGuard guard(copy);

  // The copy is what gets validated and indexed, in one pass, so the session
  // restores exactly what passed.
  std::string indexPath;
  try {
    indexPath = sandbox::SessionIndexPath(copy);
  } catch (const std::runtime_error&) {
    return ConfigRestore::ERR_IO;
  }
  sandbox::SessionIndexBuilder index(indexPath);
  if (ConfigRestore::ErrorCode rc = index.Open()) return rc;
  sandbox::BackupManifest manifest;
  sandbox::BackupFileError error;
  if (!sandbox::ReadBackupStream(copy, &manifest, index, &error)) {
    if (error.code == ConfigRestore::ERR_OTHER_OS) osName = error.os_name;
    SANDBOX_LOG_ERROR("restore_session", "backup file [%s] refused: %s", path.c_str(),
                      error.message.c_str());
    return error.code != ConfigRestore::ERR_NONE ? error.code : ConfigRestore::ERR_UNKNOWN;
  }
  // A file of a newer system may hold settings this one cannot apply; an
  // older one is restored as it is.
  const std::string ours = sandbox::ReadApplianceSettings().cfx_version;
  if (sandbox::CompareSystemVersions(manifest.cfx_version, ours) > 0) {
    SANDBOX_LOG_ERROR("restore_session",
                      "backup file [%s] refused: system version %s is newer than %s", path.c_str(),
                      manifest.cfx_version.c_str(), ours.c_str());
    return ConfigRestore::ERR_NEWER_FORMAT;
  }
  if (ConfigRestore::ErrorCode rc = index.Commit()) {
    SANDBOX_LOG_ERROR("restore_session", "backup file [%s]: session index not written",
                      path.c_str());
    return rc;
  }

  RestoreSession session;
  session.id = QOR::TaskUtil::getUniqueID(sandbox::kRestoreTaskOwner, kIdPrefix);
  if (session.id.empty()) return ConfigRestore::ERR_IO;
  session.copy_path = copy;
  session.cfx_version = manifest.cfx_version;
  session.summary = sandbox::SummaryOf(index.Services());
  if (!AddPreview(copy, manifest, session.summary)) return ConfigRestore::ERR_IO;
  sandbox::InsertSession(session);

  // The first write creates the session's task record, where the restore reports.
  // Until it is written the guards keep the copy's and the index's removal, so
  // a database that cannot take the clean-up either (a full disk) still leaves
  // neither behind.
  QOR::Task task(sandbox::kRestoreTaskOwner, session.id);
  if (!task.setProperty("cfx_version", manifest.cfx_version)) {
    sandbox::DeleteSession(session.id);
    task.remove();
    return ConfigRestore::ERR_IO;
  }
  guard.Keep();
  index.Keep();
  id = session.id;
  return 0;
}

// Session, selected services and the session's index.
struct Selection {
  RestoreSession session;
  std::vector<std::string> ids;
  sandbox::SessionIndex index;

  // True when the selection restores `id` and the file holds it.
  bool Restores(const std::string& id) const {
    return std::find(ids.begin(), ids.end(), id) != ids.end() && index.Has(id);
  }
};

// 0 with `selection` filled; else negative with `error` set.
int Select(const char* id, PVLIBSZLIST services, Selection& selection,
           ConfigRestore::ErrorCode& error) {
  if (!id || !sandbox::LoadSession(id, selection.session)) {
    error = ConfigRestore::ERR_SESSION;
    return -1;
  }
  std::string unknown;
  if (!sandbox::ResolveServices(services, selection.ids, unknown)) {
    SANDBOX_LOG_ERROR("restore_session", "unknown service [%s]", unknown.c_str());
    error = ConfigRestore::ERR_UNKNOWN;
    return -1;
  }
  if (selection.ids.empty()) return 0;
  if (!sandbox::OpenSessionData(selection.session, selection.index)) {
    SANDBOX_LOG_ERROR("restore_session", "session [%s] copy or index unreadable", id);
    error = ConfigRestore::ERR_IO;
    return -1;
  }
  return 0;
}

// One pass over the backup's and the local items of `kind`: how many items the
// restore would leave, and the conflicts when `listing` is not null.
uint64_t JoinKind(const Selection& selection, const char* kind, bool overwrite,
                  Json::Value* listing) {
  uint64_t after = 0;
  std::unique_ptr<sandbox::ItemCursor> backup = selection.index.Identities(kind);
  std::unique_ptr<sandbox::ItemCursor> local = sandbox::LocalListIdentities(kind);
  std::unique_ptr<sandbox::IdentityHolders> holders;
  if (listing) holders = std::make_unique<sandbox::IdentityHolders>(kind);
  sandbox::JoinByName(
      *backup, *local, [&](const sandbox::ListItem* theirs, const sandbox::ListItem* ours) {
        ++after;
        if (!listing || !theirs || (ours && sandbox::SameIdentity(kind, *theirs, *ours))) return;
        // An identity another name holds here is the clash to show: no
        // overwrite choice restores that item.
        const std::string holder = holders->Of(*theirs);
        if (!holder.empty())
          listing->append(sandbox::IdentityConflictOf(kind, *theirs, holder));
        else if (ours)
          listing->append(sandbox::ConflictOf(kind, *theirs, *ours, overwrite));
      });
  return after;
}

int ConflictList(const char* id, PVLIBSZLIST services, int overwrite, bool user, bool group,
                 bool share, Json::Value& listing, int& limit, ConfigRestore::ErrorCode& error) {
  Selection selection;
  if (Select(id, services, selection, error) < 0) return -1;
  const sandbox::ApplianceSettings settings = sandbox::ReadApplianceSettings();
  Json::Value result(Json::objectValue);
  // The account limits come first; the pass that counts also lists.
  const struct {
    const char* kind;
    bool asked;
    int max;  // 0 or below: no limit
    int exceeded;
  } kinds[] = {
      {"user", user, settings.max_user_account, 1},
      {"group", group, settings.max_group_account, 2},
      {"share", share, 0, 0},
  };
  for (const auto& k : kinds) {
    if (k.asked) result[k.kind] = Json::Value(Json::arrayValue);
    if (!selection.Restores(k.kind) || (!k.asked && k.max <= 0)) continue;
    const uint64_t after =
        JoinKind(selection, k.kind, overwrite != 0, k.asked ? &result[k.kind] : nullptr);
    if (k.max > 0 && after > static_cast<uint64_t>(k.max)) {
      limit = k.max;
      return k.exceeded;
    }
  }
  bool needOverwrite = false;
  for (const auto& k : kinds) {
    if (!k.asked) continue;
    for (const Json::Value& conflict : result[k.kind])
      needOverwrite = needOverwrite || conflict["need_overwrite"].asBool();
  }
  result["need_overwrite"] = needOverwrite;
  listing = result;
  return 0;
}

int AccountCheck(const std::string& id, const std::string& user, PVLIBSZLIST services,
                 int overwrite, ConfigRestore::ErrorCode& error) {
  Selection selection;
  if (Select(id.c_str(), services, selection, error) < 0) return -1;
  const std::string adminGroup = sandbox::ReadApplianceSettings().admin_group;
  // The check foresees the user who asks, whom the host let in as an
  // administrator; the runner keeps the same rule where it writes.
  sandbox::AccountState asking;
  asking.exists = asking.admin = true;
  sandbox::AccountState state =
      sandbox::AccountOf(sandbox::LocalListItem("user", user),
                         sandbox::LocalListItem("group", adminGroup), adminGroup, user);
  // Services apply in the restore's order (users before groups), and a later
  // one sets the memberships it holds.
  for (const std::string& service : sandbox::ApplyOrder(selection.ids)) {
    if (!selection.Restores(service)) continue;
    if (service == "user")
      sandbox::RestoreAccount(state, service, selection.index.Find("user", user), overwrite != 0,
                              adminGroup, user);
    else if (service == "group")
      sandbox::RestoreAccount(state, service, selection.index.Find("group", adminGroup),
                              overwrite != 0, adminGroup, user);
  }
  const sandbox::AccountBreak why =
      sandbox::AccountRule(asking, state, true, state.Administrator());
  return why == sandbox::AccountBreak::kNone ? 0 : 1;
}

// The names of the backup's shared folders, from the session's index.
Json::Value SharedFolders(const RestoreSession& session) {
  sandbox::SessionIndex index;
  if (!sandbox::OpenSessionData(session, index))
    throw std::runtime_error("session [" + session.id + "] copy or index unreadable");
  Json::Value names(Json::arrayValue);
  std::unique_ptr<sandbox::ItemCursor> items = index.Identities("share");
  sandbox::ListItem item;
  while (items->Next(item)) names.append(item.name);
  return names;
}

// Gives each service node of a session whose restore ended its entry of the
// outcome as "last_outcome".
void AddLastOutcome(const Json::Value& summary, Json::Value& tree) {
  const Json::Value& entries = summary["outcome"]["services"];
  if (!entries.isArray()) return;
  for (Json::Value& category : tree)
    for (Json::Value& service : category["services"])
      for (const Json::Value& entry : entries)
        if (entry["id"] == service["id"]) service["last_outcome"] = entry;
}

Json::Value Tree(const RestoreSession& session, bool showSharedFolder) {
  std::map<std::string, Json::Value> counts;
  for (const Json::Value& entry : session.summary["services"])
    counts[entry["id"].asString()] = entry["count"];
  Json::Value tree(Json::arrayValue);
  for (const sandbox::CategoryInfo& category : sandbox::CategoryCatalogue()) {
    Json::Value services(Json::arrayValue);
    for (const sandbox::ServiceInfo& info : sandbox::ServiceCatalogue()) {
      auto count = counts.find(info.id);
      if (std::string(info.category) != category.id || count == counts.end()) continue;
      Json::Value service(Json::objectValue);
      service["id"] = info.id;
      service["text"] = info.text;
      service["count"] = count->second;
      if (showSharedFolder && std::string(info.id) == "share")
        service["shared_folders"] = SharedFolders(session);
      // Moved, not copied: the shared folders may be many.
      services.append(std::move(service));
    }
    if (services.empty()) continue;
    Json::Value node(Json::objectValue);
    node["id"] = category.id;
    node["text"] = category.text;
    node["services"] = std::move(services);
    tree.append(std::move(node));
  }
  sandbox::AddPreviewToTree(session.summary, tree);
  AddLastOutcome(session.summary, tree);
  return tree;
}

// True while the session's restore job is at work: its runner lives and the
// outcome is not stored yet.
bool RestoreInProgress(const RestoreSession& session, bool hasTask) {
  sandbox::JobRow job;
  if (session.job_id <= 0 || !sandbox::LoadJob(session.job_id, job)) return false;
  if (!sandbox::JobAlive(job)) {
    sandbox::DeleteJob(job.id);  // a runner that was killed leaves its row behind
    return false;
  }
  return !(hasTask && QOR::Task(sandbox::kRestoreTaskOwner, session.id).isFinished());
}

int Remove(const std::string& id) {
  RestoreSession session;
  const bool hasSession = sandbox::LoadSession(id, session);
  // Only restore records go: an export record named here stays for its download.
  const bool hasTask = (hasSession || id.rfind(kIdPrefix, 0) == 0) && sandbox::TaskExists(id);
  if (!hasSession && !hasTask) return ConfigRestore::ERR_SESSION;
  if (hasSession && RestoreInProgress(session, hasTask)) return ConfigRestore::ERR_SESSION;
  if (hasTask) {
    QOR::Task task(sandbox::kRestoreTaskOwner, id);
    // A failed restore's record goes with the final status answer, which
    // names only the failed services: its session stays, so that the content
    // tree can tell what was done. The next removal (or reclaiming) takes it.
    const bool failedRestore = hasSession && task.isFinished() && task.hasProperty("err_code");
    task.remove();
    if (failedRestore) return 0;
  }
  if (hasSession) sandbox::DeleteSession(id);
  return 0;
}

int Status(const std::string& id, Json::Value& status) {
  RestoreSession session;
  const bool hasSession = sandbox::LoadSession(id, session);
  const bool hasTask = sandbox::TaskExists(id);
  if (!hasSession && !hasTask) return ConfigRestore::ERR_SESSION;
  QOR::Task task(sandbox::kRestoreTaskOwner, id);
  Json::Value result(Json::objectValue);
  result["progress"]["done"] = task.getIntProperty("progress_done", 0);
  result["progress"]["total"] = task.getIntProperty("progress_total", 0);
  uint64_t rowsDone = 0, rowsTotal = 0;
  if (!(hasTask && task.isFinished()) && sandbox::ReadRowProgress(id, rowsDone, rowsTotal)) {
    result["progress"]["rows_done"] = static_cast<Json::UInt64>(rowsDone);
    result["progress"]["rows_total"] = static_cast<Json::UInt64>(rowsTotal);
  } else {
    result["progress"]["rows_done"] = 0;
    result["progress"]["rows_total"] = 0;
  }
  result["current_service"] = task.getStringProperty("current_service", "");
  result["is_redirect"] = task.getBoolProperty("is_redirect", false);
  // What the runner wrote, service by service, as far as it got.
  if (hasTask && task.hasProperty("outcome")) result["outcome"] = task.getProperty("outcome");
  if (hasTask && task.isFinished())
    result["state"] = task.hasProperty("err_code") ? "failed" : "finished";
  else if (hasSession && session.job_id == 0)
    result["state"] = "ready";
  else
    result["state"] = "running";
  status = result;
  return 0;
}

// Runs `body`, turning an exception from the state layer into a logged ERR_UNKNOWN.
template <typename Body>
int Guarded(const char* what, Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    SANDBOX_LOG_ERROR("restore_session", "%s failed: %s", what, e.what());
    return ConfigRestore::ERR_UNKNOWN;
  }
}

}  // namespace

QOR::Task* ConfigRestore::taskGet(const char* id) {
  Json::Value args(Json::objectValue);
  args["id"] = id ? id : "";
  if (auto answer = PlannedResult("ConfigRestore::taskGet", args)) {
    if (!sandbox::ResultOf(*answer, false, true).asBool()) return nullptr;
  }
  if (!id) return nullptr;
  try {
    // Export records and session records alike: the record keeps its owner.
    const std::optional<sandbox::TaskRecord> record = sandbox::LoadTask(id);
    if (!record) return nullptr;
    return new QOR::Task(record->owner, id);
  } catch (const std::exception& e) {
    SANDBOX_LOG_ERROR("restore_session", "task [%s] lookup failed: %s", id, e.what());
    return nullptr;
  }
}

int ConfigRestore::taskCreate(const std::string& path, std::string& id) {
  std::string osName;
  return taskCreate(path, id, osName);
}

int ConfigRestore::taskCreate(const std::string& path, std::string& id, std::string& osName) {
  Json::Value args(Json::objectValue);
  args["path"] = path;
  if (auto answer = PlannedResult("ConfigRestore::taskCreate", args)) {
    const int result = sandbox::ResultOf(*answer, ERR_UNKNOWN, ERR_NONE).asInt();
    if (result != 0) {
      if (PlannedOut(*answer, "os_name").isString())
        osName = PlannedOut(*answer, "os_name").asString();
      if (PlannedOut(*answer, "id").isString()) id = PlannedOut(*answer, "id").asString();
      return result;
    }
  }
  sandbox::ReclaimCheaply();
  return Guarded("taskCreate", [&] { return CreateSession(path, id, osName); });
}

int ConfigRestore::taskVersionGet(const std::string& id, std::string& version) {
  Json::Value args(Json::objectValue);
  args["id"] = id;
  if (auto answer = PlannedResult("ConfigRestore::taskVersionGet", args)) {
    if (PlannedOut(*answer, "version").isString())
      version = PlannedOut(*answer, "version").asString();
    return sandbox::ResultOf(*answer, ERR_UNKNOWN, ERR_NONE).asInt();
  }
  return Guarded("taskVersionGet", [&] {
    RestoreSession session;
    if (!sandbox::LoadSession(id, session)) return static_cast<int>(ERR_SESSION);
    version = session.cfx_version;
    return 0;
  });
}

int ConfigRestore::taskTreeGet(const std::string& id, bool showSharedFolder, Json::Value& tree) {
  Json::Value args(Json::objectValue);
  args["id"] = id;
  args["show_shared_folder"] = showSharedFolder;
  if (auto answer = PlannedResult("ConfigRestore::taskTreeGet", args)) {
    if (!PlannedOut(*answer, "tree").isNull()) tree = PlannedOut(*answer, "tree");
    return sandbox::ResultOf(*answer, ERR_UNKNOWN, ERR_NONE).asInt();
  }
  return Guarded("taskTreeGet", [&] {
    RestoreSession session;
    if (!sandbox::LoadSession(id, session)) return static_cast<int>(ERR_SESSION);
    // The plan of this moment: what changed here since the last request counts.
    // The generations it was made against are kept, so that the restore
    // knows whether the plan last shown is still the one it applies.
    const Json::Value seen = session.summary["generations"];
    if (RefreshPreview(session, session.summary) || seen != session.summary["generations"])
      sandbox::UpdateSessionSummary(session.id, session.summary);
    tree = Tree(session, showSharedFolder);
    return 0;
  });
}

int ConfigRestore::taskUGConflictList(const char* id, PVLIBSZLIST services, int overwrite,
                                      bool user, bool group, bool share, Json::Value& listing,
                                      int& limit, ErrorCode& error) {
  Json::Value args(Json::objectValue);
  args["id"] = id ? id : "";
  args["overwrite"] = overwrite;
  args["user"] = user;
  args["group"] = group;
  args["share"] = share;
  if (auto answer = PlannedResult("ConfigRestore::taskUGConflictList", args)) {
    if (PlannedOut(*answer, "limit").isInt()) limit = PlannedOut(*answer, "limit").asInt();
    if (PlannedOut(*answer, "error").isInt())
      error = static_cast<ErrorCode>(PlannedOut(*answer, "error").asInt());
    if (!PlannedOut(*answer, "listing").isNull()) listing = PlannedOut(*answer, "listing");
    return sandbox::ResultOf(*answer, ERR_UNKNOWN, ERR_NONE).asInt();
  }
  ErrorCode failure = ERR_UNKNOWN;
  const int rc = Guarded("taskUGConflictList", [&] {
    return ConflictList(id, services, overwrite, user, group, share, listing, limit, failure);
  });
  if (rc < 0) error = failure;
  return rc;
}

int ConfigRestore::taskAccountCheck(const std::string& id, const std::string& user,
                                    PVLIBSZLIST services, int overwrite, ErrorCode& error) {
  Json::Value args(Json::objectValue);
  args["id"] = id;
  args["user"] = user;
  args["overwrite"] = overwrite;
  if (auto answer = PlannedResult("ConfigRestore::taskAccountCheck", args)) {
    if (PlannedOut(*answer, "error").isInt())
      error = static_cast<ErrorCode>(PlannedOut(*answer, "error").asInt());
    return sandbox::ResultOf(*answer, ERR_UNKNOWN, ERR_NONE).asInt();
  }
  ErrorCode failure = ERR_UNKNOWN;
  const int rc = Guarded("taskAccountCheck",
                         [&] { return AccountCheck(id, user, services, overwrite, failure); });
  if (rc < 0) error = failure;
  return rc;
}

int ConfigRestore::taskSessionCheck(const std::string& id) {
  Json::Value args(Json::objectValue);
  args["id"] = id;
  if (auto answer = PlannedResult("ConfigRestore::taskSessionCheck", args))
    return sandbox::ResultOf(*answer, ERR_UNKNOWN, ERR_NONE).asInt();
  return Guarded("taskSessionCheck", [&] {
    RestoreSession session;
    if (!sandbox::LoadSession(id, session) || session.job_id != 0)
      return static_cast<int>(ERR_SESSION);
    return 0;
  });
}

int ConfigRestore::taskRemove(const std::string& id) {
  Json::Value args(Json::objectValue);
  args["id"] = id;
  if (auto answer = PlannedResult("ConfigRestore::taskRemove", args))
    return sandbox::ResultOf(*answer, ERR_UNKNOWN, ERR_NONE).asInt();
  return Guarded("taskRemove", [&] { return Remove(id); });
}

int ConfigRestore::taskStatusGet(const std::string& id, Json::Value& status) {
  Json::Value args(Json::objectValue);
  args["id"] = id;
  if (auto answer = PlannedResult("ConfigRestore::taskStatusGet", args)) {
    if (!PlannedOut(*answer, "status").isNull()) status = PlannedOut(*answer, "status");
    return sandbox::ResultOf(*answer, ERR_UNKNOWN, ERR_NONE).asInt();
  }
  return Guarded("taskStatusGet", [&] { return Status(id, status); });
}

}  // namespace Backup
}  // namespace VELT
