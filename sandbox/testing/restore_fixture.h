// Test fixture of the restore side: a fresh state folder, a configuration to
// back up, a local configuration that differs from it, and helpers on both.
#pragma once

#include "platform/veltbackup/config_backup.h"
#include "platform/veltbackup/config_restore.h"
#include "platform/veltcore/veltcore.h"
#include "sandbox/appliance/config_store.h"
#include "sandbox/testing/temp_state.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sandbox {

using Config = std::map<std::string, Json::Value>;

// The names in `folder`, without "." and ".."; empty when it cannot be read.
inline std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return names;
  while (dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

// A service-ID list for the calls that take one, freed with the object.
class ServiceList {
 public:
  explicit ServiceList(const std::vector<std::string>& ids) : list_(VLIBCSzListAlloc(8)) {
    for (const std::string& id : ids) VLIBCSzListPush(&list_, id.c_str());
  }
  ~ServiceList() { VLIBCSzListFree(list_); }
  ServiceList(const ServiceList&) = delete;
  ServiceList& operator=(const ServiceList&) = delete;
  PVLIBSZLIST Get() const { return list_; }

 private:
  PVLIBSZLIST list_;
};

inline Json::Value Names(const std::vector<std::string>& names) {
  Json::Value list(Json::arrayValue);
  for (const std::string& name : names) list.append(name);
  return list;
}

inline Json::Value User(const std::string& name, int uid, bool admin,
                        const std::vector<std::string>& groups) {
  Json::Value v(Json::objectValue);
  v["name"] = name;
  v["uid"] = uid;
  v["description"] = "";
  v["admin"] = admin;
  v["groups"] = Names(groups);
  return v;
}

inline Json::Value Group(const std::string& name, int gid) {
  Json::Value v(Json::objectValue);
  v["name"] = name;
  v["gid"] = gid;
  v["members"] = Json::Value(Json::arrayValue);
  return v;
}

inline Json::Value Share(const std::string& name, const std::string& volume) {
  Json::Value v(Json::objectValue);
  v["name"] = name;
  v["volume"] = volume;
  v["path"] = volume + "/" + name;
  v["description"] = "";
  return v;
}

inline Json::Value List(const std::vector<Json::Value>& items) {
  Json::Value doc(Json::objectValue);
  doc["items"] = Json::Value(Json::arrayValue);
  for (const Json::Value& item : items) doc["items"].append(item);
  return doc;
}

inline Json::Value Network(const std::string& hostname, int port) {
  Json::Value v(Json::objectValue);
  v["hostname"] = hostname;
  v["dns"] = Names({"192.0.2.53"});
  v["web_port"] = port;
  return v;
}

inline Json::Value Time(const std::string& zone) {
  Json::Value v(Json::objectValue);
  v["timezone"] = zone;
  v["ntp"] = Names({"pool.ntp.org"});
  return v;
}

inline Json::Value FileService(bool smb, bool nfs) {
  Json::Value v(Json::objectValue);
  v["smb"] = smb;
  v["nfs"] = nfs;
  return v;
}

// What the backup holds: bob's uid, staff's gid and media's volume differ from
// the local ones; carol, guests and photos are new.
inline Config BackupSide() {
  return {
      {"group", List({Group("administrators", 101), Group("guests", 300), Group("staff", 200)})},
      {"user",
       List({User("admin", 1024, true, {"administrators"}), User("alice", 1001, false, {"staff"}),
             User("bob", 2002, false, {"staff"}), User("carol", 1003, false, {"guests"})})},
      {"share",
       List({Share("docs", "/volume1"), Share("media", "/volume2"), Share("photos", "/volume1")})},
      {"network", Network("backup-host", 5001)},
      {"time", Time("Europe/Paris")},
      {"file_service", FileService(false, true)},
  };
}

inline Config LocalSide() {
  return {
      {"group", List({Group("administrators", 101), Group("staff", 100)})},
      {"user", List({User("admin", 1024, true, {"administrators"}),
                     User("alice", 1001, false, {"staff"}), User("bob", 1002, false, {"staff"})})},
      {"share", List({Share("docs", "/volume1"), Share("media", "/volume1")})},
      {"network", Network("velt-sandbox", 5000)},
      {"time", Time("UTC")},
      {"file_service", FileService(true, false)},
  };
}

// Every service as the store holds it now.
inline Config CurrentConfig() {
  Config config;
  for (const ServiceInfo& info : ServiceCatalogue()) config[info.id] = ReadService(info.id);
  return config;
}

class RestoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteConfig(BackupSide());
    backup_config_ = CurrentConfig();
    backup_file_ = Export("backup.cfx");
    WriteConfig(LocalSide());
    local_config_ = CurrentConfig();
  }

  // Replaces the configuration; groups first, since users carry the memberships.
  static void WriteConfig(const Config& config) {
    for (const char* id : {"group", "user", "share", "network", "time", "file_service"}) {
      auto doc = config.find(id);
      if (doc != config.end()) WriteService(id, doc->second);
    }
  }

  // Exports the current configuration to a new file of the state folder.
  std::string Export(const std::string& name) {
    std::string path = state_.Path() + "/" + name;
    EXPECT_TRUE(VELT::Backup::ConfigBackup::exportCfx(path));
    return path;
  }

  // Opens a session on `path`, failing the test when it cannot.
  std::string Open(const std::string& path) {
    std::string id;
    EXPECT_EQ(0, VELT::Backup::ConfigRestore::taskCreate(path, id)) << path;
    return id;
  }

  TempStateDir state_;
  Config backup_config_;
  Config local_config_;
  std::string backup_file_;
};

}  // namespace sandbox
