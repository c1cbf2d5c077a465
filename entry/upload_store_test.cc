#include "entry/upload_store.h"

#include "sandbox/testing/temp_state.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace entry {
namespace {

// The upload folder of one test, removed with what is in it.
class Folder {
 public:
  Folder() : path_(sandbox::MakeTempFolder("velt-uploads-")) {}
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
    names.insert(entry.path().filename().string());
  return names;
}

TEST(UploadStoreTest, EachUploadIsAPrivateFileInAFolderOfItsOwnGoneAfterwards) {
  Folder uploads;
  ASSERT_FALSE(uploads.path().empty());
  const std::string dir = uploads.path() + "/uploads";  // made when missing
  std::string error;
  std::string folder;
  {
    std::unique_ptr<StoredUpload> upload = StoredUpload::Create(dir, &error);
    ASSERT_TRUE(upload) << error;
    folder = upload->Folder();
    EXPECT_EQ(upload->Path(), folder + "/upload");
    EXPECT_TRUE(upload->Write("abc"));
    EXPECT_TRUE(upload->Close());
    EXPECT_EQ(upload->Size(), 3u);
    for (const auto& [path, mode] : {std::make_pair(dir, 0700), std::make_pair(folder, 0700),
                                     std::make_pair(upload->Path(), 0600)}) {
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(mode)) << path;
    }
    // What a re-pack leaves beside the file goes with it.
    std::ofstream(folder + "/upload.repacked") << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(Names(dir).empty());
}

// Lowers the limit of open descriptors to those open now while it lives, so
// that the next open fails and nothing else does.
class NoDescriptorLeft {
 public:
  NoDescriptorLeft() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const int next = dup(0);
    close(next);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(next);
    setrlimit(RLIMIT_NOFILE, &low);
  }
  ~NoDescriptorLeft() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(UploadStoreTest, AnUploadThatCannotBeStoredLeavesNothingBehind) {
  const struct {
    const char* name;
    std::function<std::string(const std::string&)> arrange;  // the upload folder to use
    bool no_descriptor;
    const char* error;  // how the error begins
  } cases[] = {
      {"the upload folder is a file",
       [](const std::string& top) {
         std::ofstream(top + "/uploads") << "x";
         return top + "/uploads";
       },
       false, "cannot create the upload folder"},
      {"no descriptor for the file", [](const std::string& top) { return top; }, true,
       "cannot create "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder top;
    ASSERT_FALSE(top.path().empty());
    const std::string dir = c.arrange(top.path());
    const std::set<std::string> before = Names(top.path());
    std::string error;
    std::unique_ptr<StoredUpload> upload;
    {
      std::optional<NoDescriptorLeft> limit;
      if (c.no_descriptor) limit.emplace();
      upload = StoredUpload::Create(dir, &error);
    }
    EXPECT_FALSE(upload);
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_EQ(Names(top.path()), before);
  }
}

}  // namespace
}  // namespace entry
