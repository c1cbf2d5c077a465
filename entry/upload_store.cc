#include "entry/upload_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace entry {
namespace {

// The stored file's own name; a re-pack by the handler may leave names derived from it.
constexpr char kFileName[] = "upload";

bool EnsureFolder(const std::string& dir, std::string* error) {
  if (mkdir(dir.c_str(), 0700) == 0) return true;
  struct stat st;
  if (errno == EEXIST && lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  *error = "cannot create the upload folder " + dir + ": " + strerror(errno);
  return false;
}

}  // namespace

std::unique_ptr<StoredUpload> StoredUpload::Create(const std::string& upload_dir,
                                                   std::string* error) {
  if (!EnsureFolder(upload_dir, error)) return nullptr;
  std::vector<char> folder(upload_dir.begin(), upload_dir.end());
  const char kPattern[] = "/req-XXXXXX";
  folder.insert(folder.end(), kPattern, kPattern + sizeof kPattern);
  if (mkdtemp(folder.data()) == nullptr) {
    *error = "cannot create an upload folder in " + upload_dir + ": " + strerror(errno);
    return nullptr;
  }
  std::string folder_path(folder.data());
  std::string path = folder_path + "/" + kFileName;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "cannot create " + path + ": " + strerror(errno);
    rmdir(folder_path.c_str());
    return nullptr;
  }
  return std::unique_ptr<StoredUpload>(new StoredUpload(folder_path, path, fd));
}

StoredUpload::StoredUpload(std::string folder, std::string path, int fd)
    : folder_(std::move(folder)), path_(std::move(path)), fd_(fd) {}

StoredUpload::~StoredUpload() {
  if (fd_ >= 0) close(fd_);
  // The folder is ours alone, so whatever is in it came from this request.
  if (DIR* dir = opendir(folder_.c_str())) {
    std::vector<std::string> names;
    while (struct dirent* e = readdir(dir)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(dir);
    for (const std::string& name : names) unlink((folder_ + "/" + name).c_str());
  }
  rmdir(folder_.c_str());
}

bool StoredUpload::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
    size_ += static_cast<uint64_t>(n);
  }
  return true;
}

bool StoredUpload::Close() {
  if (fd_ < 0) return true;
  int rc = close(fd_);
  fd_ = -1;
  return rc == 0;
}

}  // namespace entry
