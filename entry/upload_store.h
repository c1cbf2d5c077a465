// Files that a request uploads: each in a fresh folder of its own inside the
// upload folder, named by the entry, never by the client, and gone after the request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace entry {

class StoredUpload {
 public:
  // A new empty file in a new folder under `upload_dir` (created with mode 0700
  // when missing); null with `error` set when that cannot be done.
  static std::unique_ptr<StoredUpload> Create(const std::string& upload_dir, std::string* error);

  // Removes the file and whatever else was left in its folder, then the folder.
  ~StoredUpload();
  StoredUpload(const StoredUpload&) = delete;
  StoredUpload& operator=(const StoredUpload&) = delete;

  // Appends `data` to the file; false when the write failed.
  bool Write(std::string_view data);
  // Flushes and closes the file; false when that failed.
  bool Close();

  const std::string& Path() const { return path_; }
  const std::string& Folder() const { return folder_; }
  uint64_t Size() const { return size_; }

 private:
  StoredUpload(std::string folder, std::string path, int fd);

  std::string folder_;
  std::string path_;
  int fd_;
  uint64_t size_ = 0;
};

}  // namespace entry
