#include "platform/veltbackup/system.h"

#include "platform/taskmanager/task.h"
#include "sandbox/backup/appliance_settings.h"
#include "sandbox/backup/restore/job_store.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/state/temp_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace VELT {
namespace Backup {
namespace {

struct Gates {
  bool backup;
  Job::Action backup_action;
  bool restore;
  Job::Action restore_action;
};

Gates Ask() {
  Gates g{false, Job::ACTION_NONE, false, Job::ACTION_NONE};
  g.backup = System::canBackup(g.backup_action);
  g.restore = System::canRestore(g.restore_action);
  return g;
}

TEST(SystemTest, OpenWhenNothingStandsInTheWay) {
  sandbox::TempStateDir state;
  Gates g = Ask();
  EXPECT_TRUE(g.backup);
  EXPECT_TRUE(g.restore);
  EXPECT_EQ(Job::ACTION_NONE, g.backup_action);
}

TEST(SystemTest, BlockActionSettingClosesBothGates) {
  sandbox::TempStateDir state;
  const std::uint32_t actions[] = {0x2, 0x4, 0x8, 0x40, 0x10000000, 0x20000000, 0x40000000};
  for (std::uint32_t action : actions) {
    sandbox::SetApplianceSetting("block_action", std::to_string(action));
    Gates g = Ask();
    EXPECT_FALSE(g.backup) << action;
    EXPECT_FALSE(g.restore) << action;
    EXPECT_EQ(action, static_cast<std::uint32_t>(g.backup_action));
    EXPECT_EQ(action, static_cast<std::uint32_t>(g.restore_action));
  }
  sandbox::SetApplianceSetting("block_action", "0");
  EXPECT_TRUE(Ask().backup);
}

TEST(SystemTest, RunningRestoreJobClosesBothGates) {
  sandbox::TempStateDir state;
  // Queued as the job queue does: the session's record names a live process.
  QOR::Task session("@administrators", "confbkp_rst_1");
  session.setCreatePid(getpid());
  Json::Value params;
  params["cfx_id"] = "confbkp_rst_1";
  int id = sandbox::InsertJob("configbackup", Job::ACTION_CONFIG_RESTORE, params, getpid());
  Gates g = Ask();
  EXPECT_FALSE(g.backup);
  EXPECT_FALSE(g.restore);
  EXPECT_EQ(Job::ACTION_CONFIG_RESTORE, g.backup_action);
  EXPECT_EQ(Job::ACTION_CONFIG_RESTORE, g.restore_action);
  // Once the outcome is stored the restore has ended, before it leaves the queue.
  session.finish(false);
  EXPECT_TRUE(Ask().backup);
  EXPECT_TRUE(Ask().restore);
  sandbox::DeleteJob(id);
  EXPECT_TRUE(Ask().restore);
}

TEST(SystemTest, GatesAnswerThePlan) {
  sandbox::TempStateDir state;
  Json::Value planned;
  planned["result"] = false;
  planned["out"]["action"] = 0x40000000u;
  sandbox::ScopedFault backup("System::canBackup", planned);
  Job::Action action = Job::ACTION_NONE;
  EXPECT_FALSE(System::canBackup(action));
  EXPECT_EQ(Job::ACTION_VOLUME_EXPAND, action);
  EXPECT_TRUE(System::canBackup(action));
  action = Job::ACTION_NONE;
  EXPECT_TRUE(System::canRestore(action));
}

}  // namespace
}  // namespace Backup
}  // namespace VELT
