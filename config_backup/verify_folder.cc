// Export-folder verification: canonical path, then the two export locations.
#include "config_backup/verify_folder.h"

#include "config_backup/backup_log.h"

#include <boost/regex.hpp>
#include <limits.h>
#include <stdlib.h>

namespace {

constexpr std::size_t kPathBufferSize = 4096;
static_assert(PATH_MAX <= kPathBufferSize, "realpath writes up to PATH_MAX bytes");

}  // namespace

std::optional<std::string> ConfigBackupVerifyFolder(const std::string& path) {
  char resolved[kPathBufferSize] = {};
  if (realpath(path.c_str(), resolved) == nullptr) {
    BACKUP_LOG_ERROR("fail to get real path: %s, [%m]", path.c_str());
    return std::nullopt;
  }
  const std::string canonical(resolved);
  const boost::regex inTmp("^/tmp/config_export.*");
  const boost::regex inVolumeTmp("^/volume\\d+/@tmp/config_export.*");
  if (boost::regex_match(canonical, inTmp) || boost::regex_match(canonical, inVolumeTmp)) {
    return canonical;
  }
  BACKUP_LOG_ERROR("fail to match the folder pattern, path: %s", canonical.c_str());
  return std::nullopt;
}
