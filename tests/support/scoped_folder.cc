#include "tests/support/scoped_folder.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

namespace testsupport {

ScopedFolder::ScopedFolder(const std::string& parent, const std::string& prefix) {
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr)
    throw std::runtime_error("cannot make a folder in " + parent);
  path_ = pattern;
}

ScopedFolder::~ScopedFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedNumberedFolder::ScopedNumberedFolder(const std::string& stem) {
  std::random_device seed;
  for (int attempt = 0; attempt < 20 && path_.empty(); ++attempt) {
    const std::string candidate = stem + std::to_string(100000 + seed() % 900000);
    if (mkdir(candidate.c_str(), 0755) == 0) path_ = candidate;
  }
}

ScopedNumberedFolder::~ScopedNumberedFolder() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace testsupport
