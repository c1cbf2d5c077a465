// Temporary folders, paths and tree removal of the backup library.
#include "platform/veltbackup/temp_folder.h"

#include "sandbox/appliance/appliance_settings.h"
#include "sandbox/state/log_line.h"
#include "sandbox/state/planned_answer.h"
#include "sandbox/state/state.h"
#include "sandbox/veltbackup/temp_folder_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

namespace VELT {
namespace Backup {
namespace {

const char kSystemTemp[] = "/tmp";

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Free bytes for an unprivileged writer, or -1 when the path cannot be used.
long double FreeRoom(const std::string& path) {
  struct statvfs st;
  if (statvfs(path.c_str(), &st) != 0) return -1;
  return static_cast<long double>(st.f_bavail) * st.f_frsize;
}

// Removes entry `name` of the folder open as `parent`; a symbolic link is removed
// as a link, a folder is emptied through descriptors opened with O_NOFOLLOW, so
// a link swapped in for a folder is never walked.
bool RemoveEntry(int parent, const char* name) {
  if (unlinkat(parent, name, 0) == 0) return true;
  if (errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DirHandle dir(fdopendir(fd));
  if (!dir) {
    close(fd);
    return false;
  }
  bool ok = true;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir.get())) {
    std::string child = entry->d_name;
    if (child != "." && child != "..") names.push_back(child);
  }
  for (const std::string& child : names) ok = RemoveEntry(dirfd(dir.get()), child.c_str()) && ok;
  dir.reset();
  if (!ok) return false;
  return unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

FilterVolume::FilterVolume(const std::string& path) : path_(path) {}

boost::shared_ptr<FilterVolume> TempManager::maxVolume(bool allowSystem) {
  Json::Value args;
  args["allow_system"] = allowSystem;
  if (auto answer = sandbox::PlannedResult("TempManager::maxVolume", args)) {
    const Json::Value& out = (*answer)["out"];
    if (out.isObject() && out["path"].isString()) {
      return boost::shared_ptr<FilterVolume>(new FilterVolume(out["path"].asString()));
    }
    return boost::shared_ptr<FilterVolume>();
  }
  std::vector<std::string> candidates = sandbox::ReadApplianceSettings().volumes;
  if (allowSystem) candidates.push_back("");
  long double best = -1;
  boost::shared_ptr<FilterVolume> chosen;
  for (const std::string& volume : candidates) {
    long double room = FreeRoom(volume.empty() ? kSystemTemp : volume);
    if (room > best) {
      best = room;
      chosen.reset(new FilterVolume(volume));
    }
  }
  return chosen;
}

ScopedTempFolder::ScopedTempFolder(const std::string& parent, const std::string& name)
    : preserved_(false) {
  // An empty parent means the volume's folder could not be had; keep its reason.
  int incoming = errno;
  Json::Value args;
  args["parent"] = parent;
  args["name"] = name;
  if (auto answer = sandbox::PlannedResult("ScopedTempFolder::create", args)) {
    if (!sandbox::ResultOf(*answer, false, true).asBool()) {
      errno = sandbox::PlannedErrno(*answer, EIO);
      return;
    }
  }
  // The name is one path component; anything else could place the folder elsewhere.
  if (parent.empty()) {
    errno = incoming != 0 ? incoming : EINVAL;
    return;
  }
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    errno = EINVAL;
    return;
  }
  std::string pattern = Path::join(parent, name + "_XXXXXX");
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return;
  std::string made(buffer.data());
  char resolved[PATH_MAX];
  if (chmod(made.c_str(), 0700) != 0 || realpath(made.c_str(), resolved) == nullptr) {
    int saved = errno;
    rmdir(made.c_str());
    errno = saved;
    return;
  }
  path_ = resolved;
  // Recorded, so that only this state ever reclaims it; a folder that cannot
  // be recorded is still given out, it is just never reclaimed.
  try {
    sandbox::RecordTempFolder(path_);
  } catch (const std::exception& e) {
    SANDBOX_LOG_ERROR("temp_folder", "folder [%s] not recorded: %s", path_.c_str(), e.what());
  }
}

ScopedTempFolder::~ScopedTempFolder() {
  if (path_.empty()) return;
  // A process that outlived its state records nothing more: a folder it made,
  // kept or not, would be downloaded or reclaimed by nobody, so it goes now,
  // without the plan or journal of a state that is gone.
  if (sandbox::StateGone()) {
    sandbox::RemoveTree(path_);
    return;
  }
  if (!preserved_) removeAll(path_);
}

bool ScopedTempFolder::isValid() const { return !path_.empty(); }

const std::string& ScopedTempFolder::getPath() const { return path_; }

std::string ScopedTempFolder::preserve() {
  preserved_ = true;
  return path_;
}

namespace {

// The parent folder for temporary folders of `volume`, made when missing; empty
// (with errno set) when it cannot be had.
std::string VolumeTempParent(const boost::shared_ptr<FilterVolume>& volume) {
  if (!volume) {
    errno = EINVAL;
    return std::string();
  }
  if (volume->getPath().empty()) return kSystemTemp;
  std::string parent = Path::join(volume->getPath(), "@tmp");
  if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return std::string();
  struct stat st;
  if (lstat(parent.c_str(), &st) != 0) return std::string();
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return std::string();
  }
  return parent;
}

}  // namespace

ScopedVolumeTempFolder::ScopedVolumeTempFolder(const boost::shared_ptr<FilterVolume>& volume,
                                               const std::string& name)
    : ScopedTempFolder(VolumeTempParent(volume), name) {}

std::string Path::join(const std::string& a, const std::string& b) {
  std::string::size_type end = a.find_last_not_of('/');
  std::string::size_type start = b.find_first_not_of('/');
  std::string head = end == std::string::npos ? std::string() : a.substr(0, end + 1);
  std::string tail = start == std::string::npos ? std::string() : b.substr(start);
  return head + "/" + tail;
}

bool removeAll(const std::string& path) {
  Json::Value args;
  args["path"] = path;
  if (auto answer = sandbox::PlannedResult("removeAll", args))
    return sandbox::ResultOf(*answer, false).asBool();
  if (!sandbox::RemoveTree(path)) return false;
  try {
    sandbox::ForgetTempFolder(path.substr(0, path.find_last_not_of('/') + 1));
  } catch (const std::exception&) {
    // A row left behind is dropped by the next reclaiming pass: the folder is gone.
  }
  return true;
}

}  // namespace Backup
}  // namespace VELT

namespace sandbox {

bool RemoveTree(const std::string& path) {
  // Never the root: the caller names one tree.
  if (path.empty() || path.find_first_not_of('/') == std::string::npos) {
    errno = EINVAL;
    return false;
  }
  // A trailing "/" would make the last component resolve through a link.
  std::string tree = path.substr(0, path.find_last_not_of('/') + 1);
  return VELT::Backup::RemoveEntry(AT_FDCWD, tree.c_str());
}

}  // namespace sandbox
