#include "common/log.h"

#include "tests/support/log_capture.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

namespace {

TEST(ModuleLog, WritesErrorLinesWithTheUnitAndTheLineOfTheStatement) {
  testsupport::LogCapture log;
  const int firstLine = __LINE__ + 1;
  VELT_LOG_ERROR("config_backup", "get task id[%s] failed", "confbkp_bkp_1");
  errno = ENOENT;
  VELT_LOG_ERROR("config_restore", "no arguments, %m");
  VELT_LOG_ERROR("config_restore", "literal %% and %d", 7);

  const std::vector<testsupport::LogEntry> entries = log.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].text,
            "config_backup:" + std::to_string(firstLine) + " get task id[confbkp_bkp_1] failed");
  EXPECT_EQ(entries[1].text, "config_restore:" + std::to_string(firstLine + 2) + " no arguments, " +
                                 strerror(ENOENT));
  EXPECT_EQ(entries[2].message, "literal % and 7");
  for (const testsupport::LogEntry& entry : entries) EXPECT_EQ(entry.priority, LOG_ERR);
}

}  // namespace
