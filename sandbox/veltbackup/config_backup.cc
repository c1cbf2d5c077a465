// The configuration export of the backup library: service list, backup file,
// default file name.
#include "platform/veltbackup/config_backup.h"

#include "sandbox/appliance/appliance_settings.h"
#include "sandbox/appliance/config_store.h"
#include "sandbox/cfx/backup_file.h"
#include "sandbox/cfx/current_backup.h"
#include "sandbox/state/planned_answer.h"
#include "sandbox/state/state.h"
#include "sandbox/veltbackup/reclaim.h"

#include <cerrno>
#include <ctime>
#include <exception>

namespace VELT {
namespace Backup {
namespace {

// A read transaction for the life of the object, so that every service of one
// backup comes from the same moment.
class Snapshot {
 public:
  Snapshot()
      : open_(sqlite3_exec(sandbox::Db(), "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) {}
  ~Snapshot() {
    if (open_) sqlite3_exec(sandbox::Db(), "COMMIT", nullptr, nullptr, nullptr);
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

 private:
  bool open_;
};

// The planned services of a fault answer, or the catalogue. False when the
// answer makes the call fail; planned services are delivered even then, so a
// test can show that a caller ignores what a failed call left behind.
bool ServiceList(const char* form, std::list<ConfigBackup::ConfigServiceInfo>* out) {
  Json::Value args;
  args["form"] = form;
  if (auto answer = sandbox::PlannedResult("ConfigBackup::getBackupServiceList", args)) {
    bool ok = sandbox::ResultOf(*answer, false, true).asBool();
    const Json::Value& planned = (*answer)["out"]["services"];
    if (planned.isArray()) {
      for (const Json::Value& s : planned) {
        out->push_back({s["id"].asString(), s["text"].asString()});
      }
      return ok;
    }
    if (!ok) return false;
  }
  for (const sandbox::ServiceInfo& info : sandbox::ServiceCatalogue()) {
    out->push_back({info.id, info.text});
  }
  return true;
}

}  // namespace

bool ConfigBackup::getBackupServiceList(std::list<ConfigServiceInfo>& services) {
  return ServiceList("list", &services);
}

int ConfigBackup::getBackupServiceList(PVLIBSZLIST* list) {
  std::list<ConfigServiceInfo> services;
  if (list == nullptr || *list == nullptr) return 0;
  bool ok = ServiceList("szlist", &services);
  for (const ConfigServiceInfo& s : services) {
    if (VLIBCSzListPush(list, s.id.c_str()) < 0) return 0;
  }
  return ok ? 1 : 0;
}

bool ConfigBackup::exportCfx(const std::string& path) {
  Json::Value args;
  args["path"] = path;
  if (auto answer = sandbox::PlannedResult("ConfigBackup::exportCfx", args)) {
    if (!sandbox::ResultOf(*answer, false).asBool()) {
      errno = sandbox::PlannedErrno(*answer, EIO);
      return false;
    }
  }
  // In the worker, so the request that started the export never waits for it.
  sandbox::ReclaimCheaply();
  try {
    // Tables are made before the snapshot: making them needs a write transaction.
    sandbox::EnsureConfigSchema();
    sandbox::ReadApplianceSettings();
    Snapshot snapshot;
    sandbox::BackupManifest manifest = sandbox::CurrentManifest();
    return sandbox::WriteBackupStream(path, manifest,
                                      [](const std::string& id, sandbox::DocumentSink& sink) {
                                        try {
                                          return sandbox::WriteServiceDocument(id, sink);
                                        } catch (const std::exception&) {
                                          errno = EIO;
                                          return false;
                                        }
                                      });
  } catch (const std::exception&) {
    errno = EIO;
    return false;
  }
}

std::string ConfigBackup::getCfxDefaultFileName() {
  std::string host;
  try {
    if (auto answer = sandbox::PlannedResult("ConfigBackup::getCfxDefaultFileName")) {
      return (*answer)["result"].isString() ? (*answer)["result"].asString() : std::string();
    }
    host = sandbox::ReadService("network")["hostname"].asString();
  } catch (const std::exception&) {
    return std::string();
  }
  if (host.empty()) return std::string();
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char date[16];
  strftime(date, sizeof date, "%Y%m%d", &tm);
  return host + "_" + date + ".cfx";
}

}  // namespace Backup
}  // namespace VELT
