// Temporary folders, paths and removal of the backup library (libveltbackup-util.so.1).
#pragma once

#include <boost/shared_ptr.hpp>

#include <string>

namespace VELT {
namespace Backup {

// A volume on which temporary data may go.
class FilterVolume {
 public:
  explicit FilterVolume(const std::string& path);
  // The volume's mount path ("/volume1"), or empty for the system's "/tmp".
  const std::string& getPath() const { return path_; }

 private:
  std::string path_;
};

class TempManager {
 public:
  // The volume with the most free room (with `allowSystem`, "/tmp" counts too);
  // null when none can be used.
  static boost::shared_ptr<FilterVolume> maxVolume(bool allowSystem);
};

// A fresh folder, mode 0700, with a canonical path; removed with its contents
// when the object is destroyed, unless preserve() was called.
class ScopedTempFolder {
 public:
  ~ScopedTempFolder();
  ScopedTempFolder(const ScopedTempFolder&) = delete;
  ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;

  // True when the folder was created.
  bool isValid() const;
  // The folder's canonical path; empty when not valid.
  const std::string& getPath() const;
  // Keeps the folder when the object is destroyed; returns its path.
  std::string preserve();

 protected:
  // Makes the folder `name` plus a unique suffix under `parent`.
  ScopedTempFolder(const std::string& parent, const std::string& name);

 private:
  std::string path_;
  bool preserved_;
};

// A ScopedTempFolder in the "@tmp" folder of `volume` ("/tmp" for the system's).
class ScopedVolumeTempFolder : public ScopedTempFolder {
 public:
  ScopedVolumeTempFolder(const boost::shared_ptr<FilterVolume>& volume, const std::string& name);
};

class Path {
 public:
  // `a` and `b` joined with exactly one "/".
  static std::string join(const std::string& a, const std::string& b);
};

// Removes `path` and everything below it, never following a symbolic link; true when gone.
bool removeAll(const std::string& path);

}  // namespace Backup
}  // namespace VELT
