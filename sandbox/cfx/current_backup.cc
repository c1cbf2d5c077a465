// Export reads the configuration one item at a time, as the rows come.
#include "sandbox/cfx/current_backup.h"

#include "sandbox/appliance/appliance_settings.h"
#include "sandbox/appliance/config_store.h"
#include "sandbox/cfx/document_writer.h"
#include "sandbox/state/json_text.h"

#include <ctime>
#include <memory>
#include <stdexcept>

namespace sandbox {
namespace {

std::string IsoTime(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buffer[32];
  strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

}  // namespace

bool WriteServiceDocument(const std::string& id, DocumentSink& sink) {
  const ServiceInfo* info = FindService(id);
  if (info == nullptr || !info->is_list) {
    const std::string text = EscapedJsonText(ReadService(id));
    return sink.Write(text.data(), text.size());
  }
  std::unique_ptr<ListItemCursor> items = LocalListItems(id, id != "share");
  return WriteListDocument(id, *items, sink);
}

BackupManifest CurrentManifest() {
  ApplianceSettings s = ReadApplianceSettings();
  BackupManifest m;
  m.format_version = s.format_version;
  m.cfx_version = s.cfx_version;
  m.os_name = s.os_name;
  m.created = IsoTime(time(nullptr));
  for (const ServiceInfo& info : ServiceCatalogue()) m.services.push_back(info.id);
  return m;
}

}  // namespace sandbox
