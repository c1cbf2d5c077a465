#include "sandbox/restore/row_progress.h"

#include "sandbox/testing/temp_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sandbox {
namespace {

std::pair<uint64_t, uint64_t> Read(const std::string& id) {
  uint64_t done = 0, total = 0;
  EXPECT_TRUE(ReadRowProgress(id, done, total));
  return {done, total};
}

TEST(RowProgressTest, EachServiceCountsItsOwnRowsFromNought) {
  TempStateDir state;
  RowProgress progress("confbkp_rst_1");
  progress.Start(3);
  for (int i = 0; i < 3; ++i) progress.Step();
  EXPECT_EQ(Read("confbkp_rst_1"), std::make_pair(uint64_t{3}, uint64_t{3}));
  // The next service begins: none of its rows is done yet.
  progress.Start(5);
  EXPECT_EQ(Read("confbkp_rst_1"), std::make_pair(uint64_t{0}, uint64_t{5}));
  progress.Step();
  EXPECT_EQ(Read("confbkp_rst_1"), std::make_pair(uint64_t{1}, uint64_t{5}));
  progress.Finish();
  EXPECT_EQ(Read("confbkp_rst_1"), std::make_pair(uint64_t{5}, uint64_t{5}));
  progress.Start(0);  // between services
  EXPECT_EQ(Read("confbkp_rst_1"), std::make_pair(uint64_t{0}, uint64_t{0}));
}

TEST(RowProgressTest, TheFilesAreTheOwnersAloneWhateverTheUmaskAndGoWithTheRestore) {
  TempStateDir state;
  const mode_t saved = umask(0);
  {
    RowProgress progress("confbkp_rst_2");
    progress.Start(1);
    umask(saved);
    const struct {
      std::string path;
      mode_t mode;
    } cases[] = {
        {state.Path() + "/restore_progress", 0700},
        {state.Path() + "/restore_progress/confbkp_rst_2", 0600},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      struct stat st;
      ASSERT_EQ(stat(c.path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
  }
  uint64_t done = 0, total = 0;
  EXPECT_FALSE(ReadRowProgress("confbkp_rst_2", done, total));
}

}  // namespace
}  // namespace sandbox
