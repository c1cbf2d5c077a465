// The service catalogue and the document forms.
#include "sandbox/appliance/service_forms.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

namespace sandbox {
namespace {

// clang-format off
const std::vector<ServiceInfo> kServices = {
    // id             text                category   is_list
    {"user",          "Local users",      "account", true},
    {"group",         "Local groups",     "account", true},
    {"share",         "Shared folders",   "share",   true},
    {"network",       "Network settings", "network", false},
    {"time",          "Time settings",    "system",  false},
    {"file_service",  "File services",    "system",  false},
};

const std::vector<CategoryInfo> kCategories = {
    // id        text
    {"account",  "Users and groups"},
    {"share",    "Shared folders"},
    {"network",  "Network"},
    {"system",   "System"},
};

const std::vector<Field> kUserFields = {
    // key           type                  required  slot
    {"name",         FieldType::kName,     true,     Slot::kName},
    {"uid",          FieldType::kId,       true,     Slot::kNumber},
    {"description",  FieldType::kString,   false,    Slot::kDescription},
    {"groups",       FieldType::kNames,    false,    Slot::kLinks},
    {"admin",        FieldType::kBool,     false,    Slot::kAdmin},
};
const std::vector<Field> kGroupFields = {
    {"name",         FieldType::kName,     true,     Slot::kName},
    {"gid",          FieldType::kId,       true,     Slot::kNumber},
    {"members",      FieldType::kNames,    false,    Slot::kLinks},
};
const std::vector<Field> kShareFields = {
    {"name",         FieldType::kName,     true,     Slot::kName},
    {"volume",       FieldType::kAbsPath,  true,     Slot::kVolume},
    {"path",         FieldType::kAbsPath,  true,     Slot::kPath},
    {"description",  FieldType::kString,   false,    Slot::kDescription},
};
const std::vector<Field> kNetworkFields = {
    {"hostname",     FieldType::kHostname, true,     Slot::kNone},
    {"dns",          FieldType::kNames,    true,     Slot::kNone},
    {"web_port",     FieldType::kPort,     true,     Slot::kNone},
};
const std::vector<Field> kTimeFields = {
    {"timezone",     FieldType::kName,     true,     Slot::kNone},
    {"ntp",          FieldType::kNames,    true,     Slot::kNone},
};
const std::vector<Field> kFileServiceFields = {
    {"smb",          FieldType::kBool,     true,     Slot::kNone},
    {"nfs",          FieldType::kBool,     true,     Slot::kNone},
};
// clang-format on

const std::vector<Field> kNoFields;

struct Form {
  const char* service;
  const std::vector<Field>* fields;
};
const Form kForms[] = {
    {"user", &kUserFields},       {"group", &kGroupFields}, {"share", &kShareFields},
    {"network", &kNetworkFields}, {"time", &kTimeFields},   {"file_service", &kFileServiceFields},
};

bool IsName(const Json::Value& v) {
  if (!v.isString()) return false;
  const std::string s = v.asString();
  return sandbox::IsName(s.data(), s.size());
}

bool CheckObject(const Json::Value& v, const std::vector<Field>& fields, std::string* why) {
  if (!v.isObject()) {
    *why = "not an object";
    return false;
  }
  for (const Field& f : fields) {
    if (!v.isMember(f.key)) {
      if (!f.required) continue;
      *why = std::string("missing \"") + f.key + "\"";
      return false;
    }
    if (!HasType(v[f.key], f.type)) {
      *why = std::string("bad \"") + f.key + "\"";
      return false;
    }
  }
  return true;
}

}  // namespace

const std::vector<ServiceInfo>& ServiceCatalogue() { return kServices; }

const std::vector<CategoryInfo>& CategoryCatalogue() { return kCategories; }

const ServiceInfo* FindService(const std::string& id) {
  for (const ServiceInfo& info : kServices) {
    if (id == info.id) return &info;
  }
  return nullptr;
}

const std::vector<Field>& FieldsOf(const std::string& id) {
  for (const Form& form : kForms) {
    if (id == form.service) return *form.fields;
  }
  return kNoFields;
}

const std::vector<const Field*>& KeyOrderOf(const std::string& id) {
  static const std::vector<std::vector<const Field*>> orders = [] {
    std::vector<std::vector<const Field*>> all;
    for (const Form& form : kForms) {
      std::vector<const Field*> order;
      for (const Field& f : *form.fields) order.push_back(&f);
      std::sort(order.begin(), order.end(),
                [](const Field* a, const Field* b) { return std::strcmp(a->key, b->key) < 0; });
      all.push_back(std::move(order));
    }
    return all;
  }();
  static const std::vector<const Field*> none;
  for (size_t i = 0; i < std::size(kForms); ++i) {
    if (id == kForms[i].service) return orders[i];
  }
  return none;
}

bool IsName(const char* s, size_t n) {
  if (n == 0 || n > 255) return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool HasType(const Json::Value& v, FieldType type) {
  switch (type) {
    case FieldType::kName:
      return IsName(v);
    case FieldType::kHostname:
      // It names the backup file offered for download, so only plain characters.
      if (!IsName(v) || v.asString().size() > 63) return false;
      for (char c : v.asString()) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
      }
      return true;
    case FieldType::kString:
      return v.isString();
    case FieldType::kAbsPath:
      return IsName(v) && v.asString()[0] == '/';
    // isInt64, not isIntegral: asLargestInt throws for an integer beyond it.
    case FieldType::kId:
      return v.isInt64() && !v.isBool() && v.asLargestInt() >= 0 &&
             v.asLargestInt() <= 0xFFFFFFFFll;
    case FieldType::kPort:
      return v.isInt64() && !v.isBool() && v.asLargestInt() >= 1 && v.asLargestInt() <= 65535;
    case FieldType::kBool:
      return v.isBool();
    case FieldType::kNames:
      if (!v.isArray()) return false;
      for (const Json::Value& e : v) {
        if (!IsName(e)) return false;
      }
      return true;
  }
  return false;
}

bool ValidateServiceItem(const std::string& id, const Json::Value& item, std::string* why) {
  std::string ignored;
  if (why == nullptr) why = &ignored;
  const ServiceInfo* info = FindService(id);
  if (info == nullptr || !info->is_list) {
    *why = "not a list service: " + id;
    return false;
  }
  return CheckObject(item, FieldsOf(id), why);
}

bool ValidateServiceDocument(const std::string& id, const Json::Value& doc, std::string* why) {
  std::string ignored;
  if (why == nullptr) why = &ignored;
  const ServiceInfo* info = FindService(id);
  if (info == nullptr) {
    *why = "unknown service " + id;
    return false;
  }
  if (!info->is_list) {
    if (CheckObject(doc, FieldsOf(id), why)) return true;
    *why = id + ": " + *why;
    return false;
  }
  if (!doc.isObject() || !doc["items"].isArray()) {
    *why = id + ": \"items\" must be an array";
    return false;
  }
  std::set<std::string> names;
  Json::ArrayIndex index = 0;
  for (const Json::Value& item : doc["items"]) {
    if (!CheckObject(item, FieldsOf(id), why)) {
      *why = id + " item " + std::to_string(index) + ": " + *why;
      return false;
    }
    if (!names.insert(item["name"].asString()).second) {
      *why = id + ": duplicate name \"" + item["name"].asString() + "\"";
      return false;
    }
    ++index;
  }
  return true;
}

ListItem ListItemOf(const std::string& id, const Json::Value& item) {
  ListItem out;
  for (const Field& f : FieldsOf(id)) {
    const Json::Value& v = item[f.key];
    switch (f.slot) {
      case Slot::kName:
        out.name = v.asString();
        break;
      case Slot::kNumber:
        out.number = static_cast<long long>(v.asLargestInt());
        break;
      case Slot::kDescription:
        out.description = v.isNull() ? std::string() : v.asString();
        break;
      case Slot::kAdmin:
        out.admin = !v.isNull() && v.asBool();
        break;
      case Slot::kVolume:
        out.volume = v.asString();
        break;
      case Slot::kPath:
        out.path = v.asString();
        break;
      case Slot::kLinks:
        for (const Json::Value& other : v) out.links.push_back(other.asString());
        break;
      case Slot::kNone:
        break;
    }
  }
  return out;
}

Json::Value ItemValue(const std::string& id, const ListItem& item) {
  Json::Value v(Json::objectValue);
  for (const Field& f : FieldsOf(id)) {
    Json::Value& field = v[f.key];
    switch (f.slot) {
      case Slot::kName:
        field = item.name;
        break;
      case Slot::kNumber:
        field = static_cast<Json::Int64>(item.number);
        break;
      case Slot::kDescription:
        field = item.description;
        break;
      case Slot::kAdmin:
        field = item.admin;
        break;
      case Slot::kVolume:
        field = item.volume;
        break;
      case Slot::kPath:
        field = item.path;
        break;
      case Slot::kLinks:
        field = Json::Value(Json::arrayValue);
        for (const std::string& other : item.links) field.append(other);
        break;
      case Slot::kNone:
        break;
    }
  }
  return v;
}

}  // namespace sandbox
