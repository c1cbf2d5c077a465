#include "config_backup/verify_folder.h"

#include "tests/support/log_capture.h"
#include "tests/support/scoped_folder.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using testsupport::ExpectLogged;
using testsupport::LogCapture;
using testsupport::ScopedFolder;

std::string RealPathLine(const std::string& path, int error) {
  return "fail to get real path: " + path + ", [" + strerror(error) + "]";
}

std::string PatternLine(const std::string& canonical) {
  return "fail to match the folder pattern, path: " + canonical;
}

// Expects `path` to be accepted as `canonical`, with nothing logged.
void ExpectAccepted(const std::string& path, const std::string& canonical) {
  SCOPED_TRACE(path);
  LogCapture log;
  EXPECT_EQ(ConfigBackupVerifyFolder(path), std::optional<std::string>(canonical));
  ExpectLogged(log, "config_backup", {});
}

// Expects `path` to be refused with exactly the log line `line`.
void ExpectRefused(const std::string& path, const std::string& line) {
  SCOPED_TRACE(path);
  LogCapture log;
  EXPECT_EQ(ConfigBackupVerifyFolder(path), std::nullopt);
  ExpectLogged(log, "config_backup", {line});
}

TEST(VerifyFolder, AcceptsExportFoldersInTmpAsTheirCanonicalPath) {
  ScopedFolder folder("/tmp", "config_export_");
  const std::string& dir = folder.path();
  const std::string name = dir.substr(5);  // after "/tmp/"
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);

  ExpectAccepted(dir, dir);
  ExpectAccepted(dir + "/sub", dir + "/sub");
  ExpectAccepted("/tmp//" + name + "/", dir);
  ExpectAccepted(dir + "/./sub/..", dir);
  ExpectAccepted("/tmp/../tmp/" + name, dir);
}

TEST(VerifyFolder, AcceptsTheBarePrefixFolder) {
  // Only removed when this test made it, so a folder someone else owns survives.
  const std::string bare = "/tmp/config_export";
  const bool made = mkdir(bare.c_str(), 0700) == 0;
  struct stat st;
  if (!made && (lstat(bare.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    GTEST_SKIP() << bare << " exists and is not a folder";
  }
  ExpectAccepted(bare, bare);
  if (made) rmdir(bare.c_str());
}

TEST(VerifyFolder, RefusesPathsThatDoNotResolve) {
  ScopedFolder folder("/tmp", "config_export_");
  const std::string file = folder.path() + "/tempConfig.cfx";
  std::ofstream(file) << "x";
  std::string gone;
  {
    ScopedFolder deleted("/tmp", "config_export_");
    gone = deleted.path();
  }

  ExpectRefused("", RealPathLine("", ENOENT));
  ExpectRefused(gone, RealPathLine(gone, ENOENT));
  ExpectRefused(gone + "/../../etc", RealPathLine(gone + "/../../etc", ENOENT));
  ExpectRefused(file + "/sub", RealPathLine(file + "/sub", ENOTDIR));
}

// A symbolic link for the life of the object.
struct ScopedLink {
  ScopedLink(const std::string& target, const std::string& at) : path(at) {
    made = symlink(target.c_str(), at.c_str()) == 0;
  }
  ~ScopedLink() {
    if (made) unlink(path.c_str());
  }
  std::string path;
  bool made;
};

TEST(VerifyFolder, RefusesWhatResolvesOutsideTheExportLocations) {
  ScopedFolder folder("/tmp", "config_export_");
  const ScopedLink link("/etc", folder.path() + "_l");
  ASSERT_TRUE(link.made) << strerror(errno);
  const ScopedLink linkInside("/tmp", folder.path() + "/up");
  ASSERT_TRUE(linkInside.made) << strerror(errno);
  ScopedFolder upper("/tmp", "Config_export");
  ScopedFolder inside("/tmp", "xconfig_export");
  ScopedFolder other;
  ScopedFolder elsewhere(other.path(), "config_export_");

  ExpectRefused(link.path, PatternLine("/etc"));
  ExpectRefused(folder.path() + "/../../etc", PatternLine("/etc"));
  ExpectRefused(linkInside.path, PatternLine("/tmp"));
  ExpectRefused("/tmp", PatternLine("/tmp"));
  ExpectRefused(upper.path(), PatternLine(upper.path()));
  ExpectRefused(inside.path(), PatternLine(inside.path()));
  ExpectRefused(elsewhere.path(), PatternLine(elsewhere.path()));
}

TEST(VerifyFolder, VolumeTempFoldersNeedDigitsAndTheTmpFolder) {
  testsupport::ScopedNumberedFolder volume("/volume");
  testsupport::ScopedNumberedFolder noDigits("/volumeA");
  if (volume.path().empty() || noDigits.path().empty()) {
    GTEST_SKIP() << "cannot make folders at / here (needs root)";
  }
  const std::string good = volume.path() + "/@tmp/config_export7";
  const std::string noAt = volume.path() + "/tmp/config_export7";
  const std::string bad = noDigits.path() + "/@tmp/config_export1";
  for (const std::string& dir : {good, noAt, bad}) {
    std::filesystem::create_directories(dir);
  }
  ExpectAccepted(good, good);
  ExpectAccepted(volume.path() + "/@tmp//config_export7/.", good);
  ExpectRefused(noAt, PatternLine(noAt));
  ExpectRefused(bad, PatternLine(bad));
}

TEST(VerifyFolder, BareVolumeFolderIsRefused) {
  // "/volume" itself, only when absent here, and removed afterwards.
  if (mkdir("/volume", 0755) != 0) GTEST_SKIP() << "cannot make /volume here";
  struct RemoveAfter {
    ~RemoveAfter() {
      std::error_code ignored;
      std::filesystem::remove_all("/volume", ignored);
    }
  } remove;
  const std::string bad = "/volume/@tmp/config_export1";
  std::filesystem::create_directories(bad);
  ExpectRefused(bad, PatternLine(bad));
}

}  // namespace
