#include "sandbox/backup/reclaim.h"

#include "platform/taskmanager/task.h"
#include "platform/veltbackup/config_restore.h"
#include "platform/veltbackup/temp_folder.h"
#include "sandbox/backup/appliance_settings.h"
#include "sandbox/backup/restore/job_store.h"
#include "sandbox/backup/restore/restore_fixture.h"
#include "sandbox/backup/restore/session_store.h"
#include "sandbox/backup/temp_folder_store.h"
#include "sandbox/taskmanager/task_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>

namespace sandbox {
namespace {

using VELT::Backup::ConfigRestore;
constexpr std::time_t kHour = 3600;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class ReclaimTest : public RestoreFixture {
 protected:
  void SetUp() override {
    RestoreFixture::SetUp();
    // Export folders are made inside the test's state folder, never in /tmp.
    parent_ = state_.Path() + "/volume1";
    ASSERT_EQ(mkdir(parent_.c_str(), 0700), 0);
    now_ = std::time(nullptr);
  }

  // An export as a worker makes it, in a child that then ends: a folder with its
  // file and, when `record` is set, an export record with its creator gone.
  // `stored`: "cfx_path" and "cfx_folder" are stored; `finished`: the mark is set.
  struct Made {
    std::string id;
    std::string folder;
  };
  Made DeadWorker(bool record, bool stored, bool finished) {
    Made made;
    if (record) made.id = QOR::TaskUtil::getUniqueID("@administrators", "confbkp_bkp_");
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(pipeFds[0]);
      VELT::Backup::ScopedVolumeTempFolder folder(Volume(), "config_export");
      const std::string path = folder.preserve();
      std::ofstream(path + "/tempConfig.cfx") << "backup";
      if (record) {
        QOR::Task task("@administrators", made.id);
        task.setCreatePid(getpid());
        if (stored) {
          task.setProperty("cfx_path", path + "/tempConfig.cfx");
          task.setProperty("cfx_folder", path);
        }
        if (finished) task.finish(false);
      }
      const ssize_t written = write(pipeFds[1], path.data(), path.size());
      _exit(written == static_cast<ssize_t>(path.size()) ? 0 : 1);
    }
    close(pipeFds[1]);
    char buffer[4096];
    const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
    close(pipeFds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (got > 0) made.folder.assign(buffer, static_cast<size_t>(got));
    EXPECT_TRUE(Exists(made.folder + "/tempConfig.cfx"));
    return made;
  }

  boost::shared_ptr<VELT::Backup::FilterVolume> Volume() const {
    return boost::shared_ptr<VELT::Backup::FilterVolume>(new VELT::Backup::FilterVolume(parent_));
  }

  static bool RecordExists(const std::string& id) {
    return std::unique_ptr<QOR::Task>(ConfigRestore::taskGet(id.c_str())) != nullptr;
  }

  std::string parent_;
  std::time_t now_ = 0;
};

TEST_F(ReclaimTest, FoldersOfDeadWorkersThatNoRecordNamesGoAtOnce) {
  const Made bare = DeadWorker(false, false, false);    // killed before its record
  const Made unnamed = DeadWorker(true, false, false);  // died before storing the folder
  const Made named = DeadWorker(true, true, true);      // finished: waits for its download
  const ReclaimReport report = Reclaim(now_);
  EXPECT_TRUE(Has(report.folders, bare.folder));
  EXPECT_TRUE(Has(report.folders, unnamed.folder));
  EXPECT_FALSE(Exists(bare.folder));
  EXPECT_FALSE(Exists(unnamed.folder));
  EXPECT_TRUE(Exists(named.folder + "/tempConfig.cfx"));
  EXPECT_TRUE(report.exports.empty()) << "records wait for the retention";
  EXPECT_TRUE(RecordExists(unnamed.id));
  for (const TempFolderRow& row : ListTempFolders()) EXPECT_EQ(row.path, named.folder);
}

TEST_F(ReclaimTest, ExportsAndSessionsGoOnceIdleForTheRetention) {
  SetApplianceSetting("retention_hours", "2");
  const Made finished = DeadWorker(true, true, true);  // never downloaded
  const Made dead = DeadWorker(true, true, false);     // died before its finished mark
  const Made failed = DeadWorker(true, false, true);   // a failure without a folder
  const std::string unstarted = Open(backup_file_);
  const std::string unread = Open(backup_file_);
  QOR::Task(kRestoreTaskOwner, unread).finish(false);  // an outcome nobody asked for
  RestoreSession session;
  ASSERT_TRUE(LoadSession(unstarted, session));
  const std::string copy = session.copy_path;

  EXPECT_TRUE(Reclaim(now_).exports.empty());  // first seen idle now
  const ReclaimReport early = Reclaim(now_ + 2 * kHour - 1);
  EXPECT_TRUE(early.exports.empty());
  EXPECT_TRUE(early.sessions.empty());
  EXPECT_TRUE(Exists(finished.folder));

  const ReclaimReport due = Reclaim(now_ + 2 * kHour);
  for (const Made& made : {finished, dead, failed}) {
    EXPECT_TRUE(Has(due.exports, made.id)) << made.id;
    EXPECT_FALSE(RecordExists(made.id)) << made.id;
  }
  EXPECT_TRUE(Has(due.folders, finished.folder));
  EXPECT_FALSE(Exists(finished.folder));
  EXPECT_FALSE(Exists(dead.folder));
  for (const std::string& id : {unstarted, unread}) {
    EXPECT_TRUE(Has(due.sessions, id)) << id;
    EXPECT_FALSE(LoadSession(id, session)) << id;
    EXPECT_FALSE(TaskExists(id)) << id;
  }
  EXPECT_FALSE(Exists(copy));
  EXPECT_TRUE(ListTempFolders().empty());
}

TEST_F(ReclaimTest, WhatIsInUseOrNotMadeHereIsLeftAlone) {
  // An export at work: its creator (this process) lives and it is not finished.
  const std::string running = QOR::TaskUtil::getUniqueID("@administrators", "confbkp_bkp_");
  QOR::Task("@administrators", running).setCreatePid(getpid());
  VELT::Backup::ScopedVolumeTempFolder mine(Volume(), "config_export");
  ASSERT_TRUE(mine.isValid());
  // A session a restore job holds, its job queued by this live process.
  const std::string held = Open(backup_file_);
  ASSERT_TRUE(ClaimSession(held, InsertJob("configbackup", 1, Json::Value(), getpid())));
  // A folder of the same name that another state made (not recorded here).
  const std::string other = parent_ + "/config_export_other";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  // A recorded folder replaced by a link to a folder with a file: never followed.
  const Made swapped = DeadWorker(false, false, false);
  const std::string target = parent_ + "/target";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  std::ofstream(target + "/keep") << "x";
  ASSERT_EQ(rename(swapped.folder.c_str(), (parent_ + "/moved").c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), swapped.folder.c_str()), 0);

  Reclaim(now_);
  const ReclaimReport later = Reclaim(now_ + 100 * kHour);
  EXPECT_TRUE(later.exports.empty());
  EXPECT_TRUE(later.sessions.empty());
  EXPECT_TRUE(RecordExists(running));
  EXPECT_TRUE(Exists(mine.getPath()));
  RestoreSession session;
  EXPECT_TRUE(LoadSession(held, session));
  EXPECT_TRUE(Exists(other));
  EXPECT_TRUE(Exists(target + "/keep"));
  EXPECT_TRUE(Exists(swapped.folder)) << "the link itself is not ours to remove";
}

TEST_F(ReclaimTest, RequestBodiesTheServerLeftGoOnceUntouchedForTheirAge) {
  const std::string folder = ServerBodyFolder();
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // Touched `age` seconds before now_, the link itself rather than its target.
  auto make = [&](const std::string& name, std::time_t age) {
    const std::string path = folder + "/" + name;
    std::ofstream(path) << "part of a body";
    const timespec times[2] = {{now_ - age, 0}, {now_ - age, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    return path;
  };
  const std::string stale = make("lighttpd-upload-stale", kServerBodyAge);
  const std::string writing = make("lighttpd-upload-writing", kServerBodyAge - 1);
  const std::string outside = parent_ + "/keep";
  std::ofstream(outside) << "x";
  const std::string link = folder + "/lighttpd-upload-link";
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  const timespec old[2] = {{now_ - kServerBodyAge - 5, 0}, {now_ - kServerBodyAge - 5, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, link.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  const std::string inner = folder + "/inner";
  ASSERT_EQ(mkdir(inner.c_str(), 0700), 0);

  const ReclaimReport report = Reclaim(now_);
  EXPECT_TRUE(Has(report.bodies, stale));
  EXPECT_TRUE(Has(report.bodies, link));
  EXPECT_EQ(report.bodies.size(), 2u);
  EXPECT_FALSE(Exists(stale));
  EXPECT_FALSE(Exists(link));
  EXPECT_TRUE(Exists(writing)) << "still within a request's time";
  EXPECT_TRUE(Exists(outside)) << "a link is removed, never followed";
  EXPECT_TRUE(Exists(inner)) << "the server makes no folders there";
  EXPECT_TRUE(Has(Reclaim(now_ + 1).bodies, writing));
}

TEST_F(ReclaimTest, CheapPassesRunAtMostOnceAMinute) {
  // The fixture's export ran a cheap pass on the real clock, perhaps a second
  // before now_; counting from an hour later keeps that pass out of the minute.
  const std::time_t start = now_ + kHour;
  ReclaimCheaply(start);
  const Made first = DeadWorker(false, false, false);
  ReclaimCheaply(start + 59);
  EXPECT_TRUE(Exists(first.folder));
  ReclaimCheaply(start + 60);
  EXPECT_FALSE(Exists(first.folder));
}

}  // namespace
}  // namespace sandbox
