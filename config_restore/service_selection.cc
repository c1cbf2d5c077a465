#include "config_restore/service_selection.h"

#include "config_restore/restore_log.h"
#include "platform/veltbackup/config_backup.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <string>
#include <vector>

bool ConfigRestoreFillServiceList(const Json::Value& selection, PVLIBSZLIST* list) {
  if (!selection.isArray()) {
    return false;
  }
  for (Json::ArrayIndex i = 0; i < selection.size(); ++i) {
    const Json::Value& element = selection[i];
    if (!element.isString()) {
      continue;
    }
    const std::string text = element.asString();
    if (text == "all") {
      if (VELT::Backup::ConfigBackup::getBackupServiceList(list) == 0) {
        RESTORE_LOG("BackupServiceList() failed");
        return false;
      }
      // Everything is selected; later elements add nothing.
      return true;
    }
    // No compression: empty IDs between separators are kept as the client sent them.
    std::vector<std::string> ids;
    boost::algorithm::split(ids, text, boost::algorithm::is_any_of(","),
                            boost::algorithm::token_compress_off);
    for (const std::string& id : ids) {
      if (VLIBCSzListPush(list, id.c_str()) < 0) {
        const config_restore::LastError last = config_restore::ReadLastError();
        RESTORE_LOG("VLIBCSzListPush() failed. velterr=[0x%04X %s:%d]", last.code, last.file,
                    last.line);
        return false;
      }
    }
  }
  return true;
}

namespace config_restore {

bool SelectServices(ServiceIdList& list, const Json::Value& selection) {
  if (!list) {
    const LastError last = ReadLastError();
    RESTORE_LOG("VLIBCSzListAlloc() failed, velterr=[0x%04X %s:%d]", last.code, last.file,
                last.line);
    return false;
  }
  return ConfigRestoreFillServiceList(selection, list.address());
}

}  // namespace config_restore
