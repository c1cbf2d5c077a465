#include "sandbox/backup/sample_config.h"

#include "sandbox/backup/config_store.h"
#include "sandbox/state/state.h"

#include <cstdio>
#include <functional>
#include <string>

namespace sandbox {
namespace {

struct SampleUser {
  const char* name;
  int uid;
  const char* description;
  bool admin;
  const char* groups[3];
};

// clang-format off
const SampleUser kUsers[] = {
    // name    uid   description                     admin  groups
    {"admin",  1024, "System default administrator", true,  {"administrators", "users", nullptr}},
    {"alice",  1025, "Alice Example",                false, {"users", "staff", nullptr}},
    {"bob",    1026, "Bob Example",                  false, {"users", "media", nullptr}},
    {"carol",  1027, "Carol Example",                false, {"users", "staff", "media"}},
};
// clang-format on

struct SampleGroup {
  const char* name;
  int gid;
};

// clang-format off
const SampleGroup kGroups[] = {
    {"administrators", 101},
    {"users",          100},
    {"staff",          1001},
    {"media",          1002},
};
// clang-format on

struct SampleShare {
  const char* name;
  const char* volume;
  const char* path;
  const char* description;
};

// clang-format off
const SampleShare kShares[] = {
    // name    volume      path               description
    {"public", "/volume1", "/volume1/public", "Files for everyone"},
    {"media",  "/volume1", "/volume1/media",  "Music and video"},
    {"homes",  "/volume1", "/volume1/homes",  "Home folders"},
};
// clang-format on

Json::Value Items() {
  Json::Value doc(Json::objectValue);
  doc["items"] = Json::Value(Json::arrayValue);
  return doc;
}

std::string Numbered(const char* prefix, int i, int width) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%s%0*d", prefix, width, i);
  return buffer;
}

}  // namespace

void WriteSampleServices() {
  Json::Value users = Items(), groups = Items(), shares = Items();
  for (const SampleGroup& g : kGroups) {
    Json::Value item;
    item["name"] = g.name;
    item["gid"] = g.gid;
    item["members"] = Json::Value(Json::arrayValue);
    groups["items"].append(item);
  }
  for (const SampleUser& u : kUsers) {
    Json::Value item;
    item["name"] = u.name;
    item["uid"] = u.uid;
    item["description"] = u.description;
    item["admin"] = u.admin;
    item["groups"] = Json::Value(Json::arrayValue);
    for (const char* g : u.groups) {
      if (g != nullptr) item["groups"].append(g);
    }
    users["items"].append(item);
  }
  for (const SampleShare& s : kShares) {
    Json::Value item;
    item["name"] = s.name;
    item["volume"] = s.volume;
    item["path"] = s.path;
    item["description"] = s.description;
    shares["items"].append(item);
  }
  Json::Value network;
  network["hostname"] = "velt-sandbox";
  network["dns"].append("192.0.2.53");
  network["dns"].append("192.0.2.54");
  network["web_port"] = 5000;
  Json::Value time;
  time["timezone"] = "UTC";
  time["ntp"].append("pool.ntp.org");
  Json::Value files;
  files["smb"] = true;
  files["nfs"] = false;

  EnsureConfigSchema();
  WithTransaction([&] {
    // Groups before users: the users' side then sets the memberships.
    ApplyServiceInTransaction("group", groups, ApplyMode::kReplace);
    ApplyServiceInTransaction("user", users, ApplyMode::kReplace);
    ApplyServiceInTransaction("share", shares, ApplyMode::kReplace);
    ApplyServiceInTransaction("network", network, ApplyMode::kReplace);
    ApplyServiceInTransaction("time", time, ApplyMode::kReplace);
    ApplyServiceInTransaction("file_service", files, ApplyMode::kReplace);
  });
}

void WriteGeneratedServices(int users, int groups, int shares) {
  // Item by item: a generated configuration may be far larger than memory
  // would hold as documents.
  auto generate = [](const char* id, int count, const std::function<void(int, ListItem&)>& make) {
    int i = 0;
    ApplyListItemsInTransaction(id, ApplyMode::kReplace, [&](ListItem& item) {
      if (i >= count) return false;
      item = ListItem();
      make(i++, item);
      return true;
    });
  };
  EnsureConfigSchema();
  WithTransaction([&] {
    generate("group", groups, [](int i, ListItem& item) {
      item.name = Numbered("group", i, 6);
      item.number = 10000 + i;
    });
    generate("user", users, [groups](int i, ListItem& item) {
      item.name = Numbered("user", i, 7);
      item.number = 100000 + i;
      item.description = "Generated user " + std::to_string(i);
      if (groups > 0) item.links.push_back(Numbered("group", i % groups, 6));
    });
    generate("share", shares, [](int i, ListItem& item) {
      item.name = Numbered("share", i, 5);
      item.volume = "/volume1";
      item.path = "/volume1/" + item.name;
      item.description = "Generated shared folder " + std::to_string(i);
    });
  });
}

void ChangeGeneratedServices(int every) {
  if (every <= 0) return;
  EnsureConfigSchema();
  // Same names, other identities: each changed item is a conflict of a backup
  // made before.
  WithTransaction([&] {
    BumpConfigGeneration("user");
    BumpConfigGeneration("share");
    const std::string n = std::to_string(every);
    Statement(Db(), ("UPDATE cfg_user SET uid = uid + 5000000 WHERE rowid % " + n + " = 0").c_str())
        .Run();
    Statement(Db(),
              ("UPDATE cfg_group SET gid = gid + 5000000 WHERE rowid % " + n + " = 0").c_str())
        .Run();
    Statement(Db(),
              ("UPDATE cfg_share SET path = path || '_moved' WHERE rowid % " + n + " = 0").c_str())
        .Run();
  });
}

}  // namespace sandbox
