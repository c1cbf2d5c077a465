#include "sandbox/backup/restore/row_progress.h"

#include "sandbox/state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

namespace sandbox {
namespace {

std::string PathOf(const std::string& cfxId) { return StateDir() + "/restore_progress/" + cfxId; }

}  // namespace

RowProgress::RowProgress(std::string cfxId) : path_(PathOf(cfxId)) {}

RowProgress::~RowProgress() {
  if (fd_ < 0) return;
  close(fd_);
  unlink(path_.c_str());
}

void RowProgress::Start(uint64_t total) {
  if (fd_ < 0) {
    mkdir((StateDir() + "/restore_progress").c_str(), 0700);
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  done_ = 0;
  total_ = total;
  Store();
}

void RowProgress::Step() {
  ++done_;
  // About every percent, and at least every 4,096 rows: a write costs more than a row.
  const uint64_t every = total_ / 100 < 4096 ? total_ / 100 + 1 : 4096;
  if (done_ - stored_ >= every || done_ == total_) Store();
}

void RowProgress::Finish() {
  done_ = total_;
  Store();
}

void RowProgress::Store() {
  stored_ = done_;
  if (fd_ < 0) return;
  // Fixed width, so that a reader never sees a shorter text mixed with a longer one.
  char text[48];
  const int n = std::snprintf(text, sizeof text, "%20" PRIu64 " %20" PRIu64 "\n", done_, total_);
  if (pwrite(fd_, text, static_cast<size_t>(n), 0) != n) return;
}

bool ReadRowProgress(const std::string& cfxId, uint64_t& done, uint64_t& total) {
  FILE* f = std::fopen(PathOf(cfxId).c_str(), "re");
  if (!f) return false;
  const bool ok = std::fscanf(f, "%" SCNu64 " %" SCNu64, &done, &total) == 2;
  std::fclose(f);
  return ok && done <= total;
}

void RemoveRowProgress(const std::string& cfxId) { unlink(PathOf(cfxId).c_str()); }

}  // namespace sandbox
