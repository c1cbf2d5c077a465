// The rows applied of the service a restore is at. A service is one
// transaction of the state database, so the task record (in that database)
// cannot show progress inside it; the runner keeps the two counts in a small
// file of the session's own instead, which the status call reads.
#pragma once

#include <cstdint>
#include <string>

namespace sandbox {

class RowProgress {
 public:
  // The file of session `cfxId` in the state folder's "restore_progress";
  // made on the first start(). Progress that cannot be stored is dropped.
  explicit RowProgress(std::string cfxId);
  // Removes the file.
  ~RowProgress();
  RowProgress(const RowProgress&) = delete;
  RowProgress& operator=(const RowProgress&) = delete;

  // A new service of `total` rows begins (0: between services).
  void Start(uint64_t total);
  // One more row of the current service is applied.
  void Step();
  // Every row of the current service is done.
  void Finish();

 private:
  void Store();
  std::string path_;
  int fd_ = -1;
  uint64_t done_ = 0, total_ = 0, stored_ = 0;
};

// The rows of session `cfxId`: false when no restore of it is storing them.
bool ReadRowProgress(const std::string& cfxId, uint64_t& done, uint64_t& total);
// Removes what a killed runner left.
void RemoveRowProgress(const std::string& cfxId);

}  // namespace sandbox
