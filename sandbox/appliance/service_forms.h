// The services of the configuration and the form of each one's document: one
// table, read by the validator, the streaming row reader and the writer. A list
// service's document is {"items": [...]}; the form is then that of one item,
// and each of its fields has a slot in the item's row form (ListItem).
#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace sandbox {

// One service of the configuration that can be backed up and restored.
struct ServiceInfo {
  const char* id;
  const char* text;
  const char* category;  // id of the category it belongs to in the content tree
  bool is_list;          // document is {"items": [...]}, items keyed by "name"
};

// A group of services in the content tree.
struct CategoryInfo {
  const char* id;
  const char* text;
};

// Every service, in backup order.
const std::vector<ServiceInfo>& ServiceCatalogue();
// Every category, in display order.
const std::vector<CategoryInfo>& CategoryCatalogue();
// The service `id`, or null when there is none.
const ServiceInfo* FindService(const std::string& id);

enum class FieldType { kName, kHostname, kString, kAbsPath, kId, kPort, kBool, kNames };
// Where a field of a list item goes in its row.
enum class Slot { kNone, kName, kNumber, kDescription, kAdmin, kVolume, kPath, kLinks };

struct Field {
  const char* key;
  FieldType type;
  bool required;
  Slot slot;
};

// The fields of service `id` (of one item, for a list service) in the order
// they are checked; empty for an unknown service.
const std::vector<Field>& FieldsOf(const std::string& id);
// The same fields in the order their keys are written: byte order, as jsoncpp
// writes an object, so that every writer gives the same text.
const std::vector<const Field*>& KeyOrderOf(const std::string& id);

// A non-empty text of at most 255 bytes without control characters.
bool IsName(const char* s, size_t n);
// True when `v` is of field type `type`.
bool HasType(const Json::Value& v, FieldType type);

// True when `doc` has the document form of service `id`; else false with `why` set.
bool ValidateServiceDocument(const std::string& id, const Json::Value& doc, std::string* why);

// True when `item` has the form of one item of list service `id`; else false
// with `why` set. Names are not checked for repeats here.
bool ValidateServiceItem(const std::string& id, const Json::Value& item, std::string* why);

// One item of a list service as a row: what users, groups and shared folders
// hold, without a JSON tree, for the paths that touch every item.
struct ListItem {
  std::string name;
  long long number = 0;            // uid of a user, gid of a group
  std::string description;         // users and shared folders
  bool admin = false;              // users
  std::string volume;              // shared folders
  std::string path;                // shared folders
  std::vector<std::string> links;  // a user's groups, a group's members

  // Field by field: the read-ahead queues hand items over by swapping, and
  // the generic swap's three moves of every string cost the joins much of
  // their time.
  friend void swap(ListItem& a, ListItem& b) noexcept {
    a.name.swap(b.name);
    std::swap(a.number, b.number);
    a.description.swap(b.description);
    std::swap(a.admin, b.admin);
    a.volume.swap(b.volume);
    a.path.swap(b.path);
    a.links.swap(b.links);
  }
};

// The row form of a validated item of list service `id`.
ListItem ListItemOf(const std::string& id, const Json::Value& item);
// The document form of an item of list service `id`.
Json::Value ItemValue(const std::string& id, const ListItem& item);

}  // namespace sandbox
