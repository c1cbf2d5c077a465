// sandboxctl's "config" commands: show and edit the appliance's configuration.
#include "sandbox/ctl/config_commands.h"

#include "sandbox/appliance/administrator.h"
#include "sandbox/appliance/appliance_settings.h"
#include "sandbox/appliance/config_store.h"
#include "sandbox/appliance/sample_config.h"
#include "sandbox/state/json_text.h"
#include "sandbox/state/state.h"

#include <json/writer.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace sandbox {
namespace {

using Args = std::vector<std::string>;

const char kUsage[] =
    "usage: sandboxctl config show [SERVICE]\n"
    "       sandboxctl config set-service SERVICE JSON\n"
    "       sandboxctl config user add NAME UID [--admin] [--groups G1,G2]\n"
    "       sandboxctl config user del NAME\n"
    "       sandboxctl config group add NAME GID\n"
    "       sandboxctl config share add NAME VOLUME PATH\n"
    "       sandboxctl config set KEY VALUE   (keys: os_name version format_version\n"
    "                                          max_user_account max_group_account\n"
    "                                          admin_group volumes block_action\n"
    "                                          retention_hours)\n"
    "       sandboxctl config facts           (writes STATE/appliance.json: the versions\n"
    "                                          the admin page reads)\n"
    "       sandboxctl config generate --users N --groups N --shares N\n"
    "       sandboxctl config sample\n";

// Thrown for a command line that does not fit; answered with the usage text.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

long long Number(const std::string& text, const char* what) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || errno != 0 || *end != '\0' || v < 0) {
    throw UsageError(std::string(what) + " must be a number: " + text);
  }
  return v;
}

Json::Value ParseDocument(const std::string& text) {
  Json::Value v;
  std::string errors;
  if (!sandbox::TryParseJson(text, v, &errors)) {
    throw std::invalid_argument("not JSON: " + errors);
  }
  return v;
}

Json::Value OneItem(const Json::Value& item) {
  Json::Value doc;
  doc["items"].append(item);
  return doc;
}

Json::Value SettingsDocument() {
  ApplianceSettings s = ReadApplianceSettings();
  Json::Value v;
  v["os_name"] = s.os_name;
  v["version"] = s.cfx_version;
  v["format_version"] = s.format_version;
  v["max_user_account"] = s.max_user_account;
  v["max_group_account"] = s.max_group_account;
  v["admin_group"] = s.admin_group;
  v["retention_hours"] = s.retention_hours;
  v["volumes"] = Json::Value(Json::arrayValue);
  for (const std::string& volume : s.volumes) v["volumes"].append(volume);
  v["block_action"] = s.block_action;
  return v;
}

int Show(const Args& a) {
  Json::Value out;
  if (a.size() == 1) {
    if (FindService(a[0]) == nullptr && a[0] != "settings") {
      throw UsageError("unknown service: " + a[0]);
    }
    out = a[0] == "settings" ? SettingsDocument() : ReadService(a[0]);
  } else if (a.empty()) {
    for (const ServiceInfo& s : ServiceCatalogue()) out["services"][s.id] = ReadService(s.id);
    out["settings"] = SettingsDocument();
  } else {
    throw UsageError("config show takes at most one service");
  }
  Json::StreamWriterBuilder b;
  b["indentation"] = "  ";
  std::cout << Json::writeString(b, out) << "\n";
  return 0;
}

int User(const Args& a) {
  if (a.size() == 2 && a[0] == "del") {
    Json::Value doc = ReadService("user"), kept(Json::arrayValue);
    bool found = false;
    for (const Json::Value& item : doc["items"]) {
      if (item["name"].asString() == a[1]) {
        found = true;
      } else {
        kept.append(item);
      }
    }
    if (!found) throw std::invalid_argument("no such user: " + a[1]);
    doc["items"] = kept;
    WriteService("user", doc);
    return 0;
  }
  if (a.size() < 3 || a[0] != "add") throw UsageError("config user add|del ...");
  Json::Value item;
  item["name"] = a[1];
  item["uid"] = static_cast<Json::Int64>(Number(a[2], "UID"));
  item["admin"] = false;
  item["groups"] = Json::Value(Json::arrayValue);
  for (size_t i = 3; i < a.size(); ++i) {
    if (a[i] == "--admin") {
      item["admin"] = true;
    } else if (a[i] == "--groups" && i + 1 < a.size()) {
      std::string list = a[++i];
      std::string::size_type start = 0;
      while (start <= list.size()) {
        std::string::size_type comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (comma > start) item["groups"].append(list.substr(start, comma - start));
        start = comma + 1;
      }
    } else {
      throw UsageError("unknown option: " + a[i]);
    }
  }
  MergeService("user", OneItem(item), ApplyMode::kMergeOverwrite);
  return 0;
}

int Group(const Args& a) {
  if (a.size() != 3 || a[0] != "add") throw UsageError("config group add NAME GID");
  Json::Value item;
  item["name"] = a[1];
  item["gid"] = static_cast<Json::Int64>(Number(a[2], "GID"));
  // A group added again keeps its members.
  Json::Value current = ReadService("group");
  for (const Json::Value& g : current["items"]) {
    if (g["name"] == item["name"]) item["members"] = g["members"];
  }
  MergeService("group", OneItem(item), ApplyMode::kMergeOverwrite);
  return 0;
}

int Share(const Args& a) {
  if (a.size() != 4 || a[0] != "add") throw UsageError("config share add NAME VOLUME PATH");
  Json::Value item;
  item["name"] = a[1];
  item["volume"] = a[2];
  item["path"] = a[3];
  item["description"] = "";
  MergeService("share", OneItem(item), ApplyMode::kMergeOverwrite);
  return 0;
}

// A value the appliance would then fail with, told in one line with what is
// accepted: the module finds an export folder only on a volume named
// "/volumeN", a system version without numbers makes every backup newer than
// this one, and an administrators group that does not exist leaves no
// administrator but those flagged so.
void CheckUsable(const std::string& key, const std::string& value) {
  if (key == "volumes") {
    static const std::regex kVolume("/volume[0-9]+");
    std::string::size_type start = 0;
    while (start <= value.size()) {
      std::string::size_type comma = value.find(',', start);
      if (comma == std::string::npos) comma = value.size();
      const std::string path = value.substr(start, comma - start);
      if (!path.empty() && !std::regex_match(path, kVolume)) {
        throw std::invalid_argument(
            "volumes are /volumeN paths (N a number) joined by \",\", or "
            "nothing for none; \"" +
            path + "\" is not one");
      }
      start = comma + 1;
    }
  } else if (key == "version") {
    static const std::regex kVersion("[0-9]+(\\.[0-9]+)*(-[0-9]+)?");
    if (!std::regex_match(value, kVersion)) {
      throw std::invalid_argument(
          "a version is numbers joined by \".\", with a build number after "
          "\"-\" if any, as 7.2-64570; \"" +
          value + "\" is not one");
    }
  } else if (key == "admin_group") {
    std::string names;
    const Json::Value groups = ReadService("group");
    for (const Json::Value& group : groups["items"]) {
      if (group["name"].asString() == value) return;
      names += (names.empty() ? "" : ", ") + group["name"].asString();
    }
    throw std::invalid_argument("admin_group names a group of the configuration (" + names +
                                "); \"" + value + "\" is none");
  } else if (key == "os_name") {
    for (unsigned char c : value) {
      if (c < 0x20 || c == 0x7f) {
        throw std::invalid_argument("os_name is a name of printable characters");
      }
    }
  }
}

// The appliance's versions, which a client may read beside a newer file's
// (the admin page and the README walk name both when a file is refused), as
// STATE/appliance.json: lighttpd serves it to a logged-in client. Written
// whole under a new name first, so that no reader sees half of it.
void WriteApplianceFacts() {
  const ApplianceSettings s = ReadApplianceSettings();
  Json::Value facts;
  facts["version"] = s.cfx_version;
  facts["format_version"] = s.format_version;
  facts["os_name"] = s.os_name;
  const std::string path = StateDir() + "/appliance.json";
  {
    std::ofstream out(path + ".new", std::ios::trunc);
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    out << Json::writeString(b, facts) << "\n";
    if (!out.flush()) throw std::runtime_error("cannot write " + path + ".new");
  }
  if (::chmod((path + ".new").c_str(), 0600) != 0 ||
      std::rename((path + ".new").c_str(), path.c_str()) != 0) {
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  }
}

int Generate(const Args& a) {
  long long users = 0, groups = 0, shares = 0;
  for (size_t i = 0; i + 1 < a.size(); i += 2) {
    long long n = Number(a[i + 1], a[i].c_str());
    if (n > 10000000) throw UsageError("at most 10000000 of each");
    if (a[i] == "--users") {
      users = n;
    } else if (a[i] == "--groups") {
      groups = n;
    } else if (a[i] == "--shares") {
      shares = n;
    } else {
      throw UsageError("unknown option: " + a[i]);
    }
  }
  if (a.size() % 2 != 0) throw UsageError("options take a value");
  WriteGeneratedServices(static_cast<int>(users), static_cast<int>(groups),
                         static_cast<int>(shares));
  return 0;
}

}  // namespace

void WriteSampleConfiguration() { WriteSampleServices(); }

int ConfigCommand(int argc, char** argv) {
  Args args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  std::string command = args[0];
  Args rest(args.begin() + 1, args.end());
  try {
    if (command == "show") return Show(rest);
    if (command == "set-service" && rest.size() == 2) {
      if (FindService(rest[0]) == nullptr) throw UsageError("unknown service: " + rest[0]);
      WriteService(rest[0], ParseDocument(rest[1]));
      return 0;
    }
    if (command == "user") return User(rest);
    if (command == "group") return Group(rest);
    if (command == "share") return Share(rest);
    if (command == "set" && rest.size() == 2) {
      CheckUsable(rest[0], rest[1]);
      SetApplianceSetting(rest[0], rest[1]);
      WriteApplianceFacts();
      return 0;
    }
    if (command == "facts" && rest.empty()) {
      WriteApplianceFacts();
      return 0;
    }
    if (command == "generate") return Generate(rest);
    if (command == "sample" && rest.empty()) {
      WriteSampleConfiguration();
      return 0;
    }
    throw UsageError("unknown config command: " + command);
  } catch (const UsageError& e) {
    std::cerr << "sandboxctl config: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "sandboxctl config: " << e.what() << "\n";
    return 1;
  }
}

int CheckCommand(int argc, char**) {
  if (argc != 1) {
    std::cerr << "usage: sandboxctl check\n";
    return 2;
  }
  const std::string dir = StateDir();
  std::vector<std::string> logins;
  std::ifstream passwords(dir + "/htpasswd");
  for (std::string line; std::getline(passwords, line);) {
    if (line.find(':') != std::string::npos) logins.push_back(line.substr(0, line.find(':')));
  }
  if (logins.empty()) logins.push_back("admin");
  std::string names;
  for (const std::string& login : logins) {
    if (IsAdministrator(login)) return 0;
    names += (names.empty() ? "" : ", ") + login;
  }
  std::cerr << "sandboxctl check: no login of " << dir << " (" << names
            << ") is an administrator of its configuration, so every call would be refused "
               "(105)\n";
  return 1;
}

}  // namespace sandbox
