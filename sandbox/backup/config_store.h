// The system configuration of the sandbox appliance, kept in the state database:
// the catalogue of services, one JSON document per service, and the settings of
// the appliance itself (name, version, limits, volumes, gates).
#pragma once

#include "sandbox/backup/appliance_settings.h"

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <string>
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

// True when `doc` has the document form of service `id`; else false with `why` set.
bool ValidateServiceDocument(const std::string& id, const Json::Value& doc, std::string* why);

// Creates the configuration tables when they are missing.
void EnsureConfigSchema();

// The current document of service `id`. Throws std::invalid_argument for an unknown id.
Json::Value ReadService(const std::string& id);
// Calls `item` for each item of list service `id` in name order, one at a time, so
// that large configurations are never held whole. Throws std::invalid_argument
// for an unknown id or a service that is not a list.
void ForEachServiceItem(const std::string& id, const std::function<void(const Json::Value&)>& item);

// How a document is applied to the current configuration.
enum class ApplyMode {
  kReplace,         // the service becomes exactly `doc`
  kMergeOverwrite,  // list items of `doc` replace same-named ones; others stay
  kMergeKeep,       // list items of `doc` are added when the name is new; others stay
};
// Applies `doc` to service `id` (the merge modes act like kReplace for services
// that are not lists). The caller holds a transaction (sandbox::WithTransaction).
// Throws std::invalid_argument when `doc` is not of the service's form.
void ApplyServiceInTransaction(const std::string& id, const Json::Value& doc, ApplyMode mode);
// Replaces service `id` with `doc` in one transaction of its own.
void WriteService(const std::string& id, const Json::Value& doc);
// Applies `doc` to service `id` with `mode` in one transaction of its own.
void MergeService(const std::string& id, const Json::Value& doc, ApplyMode mode);

// True when local user `user` exists and is an administrator: its administrator
// flag is set, or it belongs to the administrators group (either side of the
// membership counts).
bool IsAdministrator(const std::string& user);

}  // namespace sandbox
