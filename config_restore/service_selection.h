// The service-ID list of a restore request: its owner, and the translation of
// the client's "category_or_service_ids" into its items.
#pragma once

#include "platform/veltcore/veltcore.h"

#include <json/value.h>

namespace config_restore {

// Owns a VLIBSZLIST allocated with room for 1024 items. Every normal path
// calls Release() where the list is to be freed, so that a free that throws
// passes to the host; the destructor frees a list still held only while another
// exception unwinds, and swallows what that free throws, since a second
// exception would end the process.
class ServiceIdList {
 public:
  ServiceIdList() : list_(VLIBCSzListAlloc(1024)) {}
  ~ServiceIdList() {
    try {
      Release();
    } catch (...) {
    }
  }
  ServiceIdList(const ServiceIdList&) = delete;
  ServiceIdList& operator=(const ServiceIdList&) = delete;

  // Frees the list now, once; what the free throws passes on.
  void Release() {
    // Taken first: a free that throws is not tried again on the way out.
    const PVLIBSZLIST list = list_;
    list_ = nullptr;
    if (list != nullptr) VLIBCSzListFree(list);
  }

  // False when the allocation failed (the core library's last error tells why).
  explicit operator bool() const { return list_ != nullptr; }
  // The list as it is now; the operations that grow it may move it.
  PVLIBSZLIST get() const { return list_; }
  // The address to hand to the operations that may move the list.
  PVLIBSZLIST* address() { return &list_; }

 private:
  PVLIBSZLIST list_;
};

}  // namespace config_restore

namespace config_restore {

// Fills `list` with the selection of a conflict listing or an account check; false
// when the list could not be allocated (logged here) or filled (logged where it failed).
bool SelectServices(ServiceIdList& list, const Json::Value& selection);

}  // namespace config_restore

// Appends the service IDs that `selection` (an array of "all" or comma-separated
// IDs) names to `*list`; false, logged where a library call failed, when it could not.
bool ConfigRestoreFillServiceList(const Json::Value& selection, PVLIBSZLIST* list);
