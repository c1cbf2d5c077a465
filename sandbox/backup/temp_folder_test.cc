#include "platform/veltbackup/temp_folder.h"

#include "sandbox/backup/appliance_settings.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/state/temp_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

namespace VELT {
namespace Backup {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class TempFolderTest : public ::testing::Test {
 protected:
  sandbox::TempStateDir state_;
  // A scratch area for volumes and trees, inside the state folder.
  std::string Scratch(const std::string& name) {
    std::string path = state_.Path() + "/" + name;
    EXPECT_EQ(0, mkdir(path.c_str(), 0755));
    return path;
  }
};

TEST(PathTest, JoinPutsExactlyOneSlash) {
  struct Case {
    const char* a;
    const char* b;
    const char* joined;
  };
  // clang-format off
  const Case cases[] = {
      {"/tmp/x",    "tempConfig.cfx",   "/tmp/x/tempConfig.cfx"},
      {"/tmp/x/",   "tempConfig.cfx",   "/tmp/x/tempConfig.cfx"},
      {"/tmp/x",    "/tempConfig.cfx",  "/tmp/x/tempConfig.cfx"},
      {"/tmp/x//",  "//f",              "/tmp/x/f"},
      {"/",         "f",                "/f"},
      {"a",         "b/c",              "a/b/c"},
      {"",          "f",                "/f"},
      {"/tmp",      "",                 "/tmp/"},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(c.joined, Path::join(c.a, c.b)) << '"' << c.a << "\" + \"" << c.b << '"';
  }
}

TEST_F(TempFolderTest, SystemFolderIsPrivateCanonicalAndRemoved) {
  std::string path;
  {
    ScopedVolumeTempFolder folder(boost::shared_ptr<FilterVolume>(new FilterVolume("")),
                                  "config_export");
    ASSERT_TRUE(folder.isValid());
    path = folder.getPath();
    EXPECT_EQ(0u, path.find("/tmp/config_export_")) << path;
    char resolved[PATH_MAX];
    ASSERT_NE(nullptr, realpath(path.c_str(), resolved));
    EXPECT_EQ(std::string(resolved), path);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    ASSERT_EQ(0, mkdir((path + "/sub").c_str(), 0700));
    WriteFile(path + "/sub/file", "x");
  }
  EXPECT_FALSE(Exists(path));
}

TEST_F(TempFolderTest, PreservedFolderOutlivesTheObject) {
  std::string kept;
  {
    ScopedVolumeTempFolder folder(boost::shared_ptr<FilterVolume>(new FilterVolume("")), "keep");
    ASSERT_TRUE(folder.isValid());
    kept = folder.preserve();
    EXPECT_EQ(folder.getPath(), kept);
  }
  EXPECT_TRUE(Exists(kept));
  EXPECT_TRUE(removeAll(kept));
  EXPECT_FALSE(Exists(kept));
}

TEST_F(TempFolderTest, VolumeFolderGoesIntoItsAtTmp) {
  std::string volume = Scratch("volume1");
  ScopedVolumeTempFolder folder(boost::shared_ptr<FilterVolume>(new FilterVolume(volume)),
                                "config_export");
  ASSERT_TRUE(folder.isValid());
  char resolved[PATH_MAX];
  ASSERT_NE(nullptr, realpath(volume.c_str(), resolved));
  EXPECT_EQ(0u, folder.getPath().find(std::string(resolved) + "/@tmp/config_export_"))
      << folder.getPath();
}

TEST_F(TempFolderTest, FolderThatCannotBeMadeIsInvalidWithErrno) {
  struct Case {
    const char* what;
    boost::shared_ptr<FilterVolume> volume;
    const char* name;
    int error;
  };
  const Case cases[] = {
      {"no volume", boost::shared_ptr<FilterVolume>(), "x", EINVAL},
      {"missing volume", boost::shared_ptr<FilterVolume>(new FilterVolume(state_.Path() + "/none")),
       "x", ENOENT},
      {"name with slash", boost::shared_ptr<FilterVolume>(new FilterVolume("")), "../x", EINVAL},
      {"empty name", boost::shared_ptr<FilterVolume>(new FilterVolume("")), "", EINVAL},
  };
  for (const Case& c : cases) {
    errno = 0;
    ScopedVolumeTempFolder folder(c.volume, c.name);
    EXPECT_FALSE(folder.isValid()) << c.what;
    EXPECT_EQ(c.error, errno) << c.what;
    EXPECT_EQ("", folder.getPath()) << c.what;
  }
}

TEST_F(TempFolderTest, PlannedCreateFailureLeavesErrno) {
  Json::Value answer;
  answer["result"] = false;
  answer["errno"] = ENOSPC;
  sandbox::ScopedFault fault("ScopedTempFolder::create", answer);
  ScopedVolumeTempFolder folder(boost::shared_ptr<FilterVolume>(new FilterVolume("")), "x");
  EXPECT_FALSE(folder.isValid());
  EXPECT_EQ(ENOSPC, errno);
}

TEST_F(TempFolderTest, RemoveAllNeverFollowsLinks) {
  std::string outside = Scratch("outside");
  WriteFile(outside + "/precious", "keep me");
  std::string tree = Scratch("tree");
  ASSERT_EQ(0, mkdir((tree + "/a").c_str(), 0700));
  WriteFile(tree + "/a/file", "x");
  ASSERT_EQ(0, symlink(outside.c_str(), (tree + "/a/to_dir").c_str()));
  ASSERT_EQ(0, symlink((outside + "/precious").c_str(), (tree + "/to_file").c_str()));
  std::string top_link = state_.Path() + "/top_link";
  ASSERT_EQ(0, symlink(outside.c_str(), top_link.c_str()));

  EXPECT_TRUE(removeAll(tree));
  EXPECT_FALSE(Exists(tree));
  EXPECT_TRUE(removeAll(top_link + "/"));
  EXPECT_FALSE(Exists(top_link));
  EXPECT_TRUE(Exists(outside + "/precious"));
}

TEST_F(TempFolderTest, RemoveAllEdges) {
  EXPECT_TRUE(removeAll(state_.Path() + "/never_there"));
  EXPECT_FALSE(removeAll(""));
  EXPECT_FALSE(removeAll("//"));
  std::string tree = Scratch("planned");
  Json::Value answer;
  answer["result"] = false;
  sandbox::ScopedFault fault("removeAll", answer);
  EXPECT_FALSE(removeAll(tree));
  EXPECT_TRUE(Exists(tree));
}

TEST_F(TempFolderTest, MaxVolumeChoosesAmongUsableVolumes) {
  boost::shared_ptr<FilterVolume> none = TempManager::maxVolume(false);
  EXPECT_FALSE(none);
  boost::shared_ptr<FilterVolume> system = TempManager::maxVolume(true);
  ASSERT_TRUE(system);
  EXPECT_EQ("", system->getPath());

  std::string volume = Scratch("volume2");
  sandbox::SetApplianceSetting("volumes", state_.Path() + "/missing," + volume);
  boost::shared_ptr<FilterVolume> chosen = TempManager::maxVolume(false);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(volume, chosen->getPath());
}

TEST_F(TempFolderTest, MaxVolumeAnswersThePlan) {
  Json::Value planned;
  planned["out"]["path"] = "/volume3";
  {
    sandbox::ScopedFault fault("TempManager::maxVolume", planned);
    boost::shared_ptr<FilterVolume> chosen = TempManager::maxVolume(true);
    ASSERT_TRUE(chosen);
    EXPECT_EQ("/volume3", chosen->getPath());
  }
  Json::Value nothing;
  nothing["result"] = Json::Value();
  sandbox::ScopedFault fault("TempManager::maxVolume", nothing);
  EXPECT_FALSE(TempManager::maxVolume(true));
}

}  // namespace
}  // namespace Backup
}  // namespace VELT
