// The plan as the content tree carries it, on the configuration of an
// administrator who changed things after the backup: users and groups added
// and removed, memberships changed, the host name changed.
#include "sandbox/restore/restore_planner.h"

#include "platform/taskmanager/task.h"
#include "platform/veltbackup/config_restore.h"
#include "platform/veltbackup/job.h"
#include "sandbox/appliance/config_store.h"
#include "sandbox/appliance/sample_config.h"
#include "sandbox/restore/restore_plan_preview.h"
#include "sandbox/restore/restore_runner.h"
#include "sandbox/restore/row_progress.h"
#include "sandbox/restore/session_index.h"
#include "sandbox/restore/session_store.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/state/json_text.h"
#include "sandbox/testing/backup_files.h"
#include "sandbox/testing/hold_point.h"
#include "sandbox/testing/restore_fixture.h"

#include <gtest/gtest.h>
#include <json/writer.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sandbox {
namespace {

using VELT::Backup::ConfigRestore;

Json::Value Described(Json::Value user, const std::string& description) {
  user["description"] = description;
  return user;
}

// In the file: alice in finance (a group new here), dave and erin (users new
// here) in media, staff and users. Here: alice with another description, zed
// only here and in staff, no finance, the host renamed.
Config FileSide() {
  return {{"group", List({Group("finance", 400), Group("media", 300), Group("staff", 200),
                          Group("users", 100)})},
          {"user", List({User("alice", 1001, false, {"finance", "users"}),
                         User("dave", 1004, false, {"staff", "users"}),
                         User("erin", 1005, false, {"media"})})},
          {"network", Network("velt-sandbox", 5000)}};
}

Config HereSide() {
  return {{"group", List({Group("media", 300), Group("staff", 200), Group("users", 100)})},
          {"user", List({Described(User("alice", 1001, false, {"users"}), "changed here"),
                         User("zed", 1009, false, {"staff"})})},
          {"network", Network("renamed-nas", 5001)}};
}

class PlannerTest : public RestoreFixture {
 protected:
  void SetUp() override {
    RestoreFixture::SetUp();
    WriteConfig(FileSide());
    file_ = Export("plan.cfx");
    WriteConfig(HereSide());
    id_ = Open(file_);
  }

  Json::Value Preview(const std::string& service) {
    Json::Value tree;
    EXPECT_EQ(0, ConfigRestore::taskTreeGet(id_, false, tree));
    for (const Json::Value& category : tree)
      for (const Json::Value& node : category["services"])
        if (node["id"] == service) return node["preview"];
    return Json::Value();
  }

  static Json::Value RowOf(const Json::Value& bucket, const std::string& name) {
    for (const Json::Value& row : bucket["samples"])
      if (row.isObject() && row["name"] == name) return row;
    return Json::Value();
  }

  static Json::Value FieldNames(const Json::Value& row) {
    Json::Value names(Json::arrayValue);
    for (const Json::Value& f : row["fields"]) names.append(f["name"]);
    return names;
  }

  static Json::Value Ref(const std::string& name, const std::string& state,
                         const std::string& through) {
    Json::Value ref(Json::objectValue);
    ref["name"] = name;
    ref["state"] = state;
    ref["through"] = through;
    return ref;
  }

  void Restore(const std::string& services, bool overwrite) {
    Json::Value params(Json::objectValue);
    params["cfx_id"] = id_;
    params["services"] = services;
    params["overwrite"] = overwrite;
    params["user"] = "admin";
    RunRestoreJob(0, params);
  }

  std::string file_, id_;
};

TEST_F(PlannerTest, AKeptUserSaysItJoinsARestoredGroup) {
  const Json::Value plan = Preview("user")["plans"]["keep+group"];
  const Json::Value alice = RowOf(plan["kept"], "alice");
  ASSERT_TRUE(alice.isObject()) << plan.toStyledString();
  EXPECT_EQ("kept", alice["state"].asString());
  EXPECT_EQ(Names({}), alice["leaves"]);
  Json::Value joins(Json::arrayValue);
  joins.append(Ref("finance", "added", "group"));
  EXPECT_EQ(joins, alice["joins"]);
  // Alice is touched; nothing about zed changes while staff is kept.
  EXPECT_EQ(1, plan["counts"]["touched"].asInt());
  EXPECT_EQ("alice", plan["touched"]["samples"][0]["name"].asString());
  EXPECT_EQ(1, plan["counts"]["only_here"].asInt());
  EXPECT_TRUE(RowOf(plan["only_here"], "zed")["leaves"].empty());
  EXPECT_EQ(2, plan["counts"]["added"].asInt());
  // dave joins staff and users, erin media (their own lists), alice finance.
  EXPECT_EQ(4, plan["counts"]["links_added"].asInt());
  EXPECT_EQ(0, plan["counts"]["links_removed"].asInt());
  // What stays different is her description: her groups end as the file's.
  EXPECT_EQ(Names({"description"}), FieldNames(alice)) << alice.toStyledString();

  // Without the groups alice's finance is not restored, and she is not touched.
  const Json::Value alone = Preview("user")["plans"]["keep"];
  EXPECT_EQ(0, alone["counts"]["touched"].asInt());
  const Json::Value aliceAlone = RowOf(alone["kept"], "alice");
  EXPECT_TRUE(aliceAlone["joins"].empty());
  // So the file's finance stays a difference, beside the description.
  EXPECT_EQ(Names({"description", "groups"}), FieldNames(aliceAlone))
      << aliceAlone.toStyledString();
  EXPECT_EQ(Names({"finance"}), aliceAlone["fields"][1]["added"]);
  EXPECT_EQ(3, alone["counts"]["links_added"].asInt());
}

TEST_F(PlannerTest, AnAccountOnlyHereSaysItLeavesARestoredGroup) {
  const Json::Value plan = Preview("user")["plans"]["overwrite+group"];
  const Json::Value zed = RowOf(plan["touched"], "zed");
  ASSERT_TRUE(zed.isObject()) << plan.toStyledString();
  EXPECT_EQ("only_here", zed["state"].asString());
  Json::Value leaves(Json::arrayValue);
  leaves.append(Ref("staff", "restored", "group"));
  EXPECT_EQ(leaves, zed["leaves"]);
  EXPECT_EQ(1, plan["counts"]["links_removed"].asInt());

  // The same pair seen from the groups: staff, restored, loses zed.
  const Json::Value groups = Preview("group")["plans"]["overwrite+user"];
  EXPECT_EQ(plan["counts"]["links_added"], groups["counts"]["links_added"]);
  EXPECT_EQ(1, groups["counts"]["links_removed"].asInt());
  const Json::Value staff = RowOf(groups["replaced"], "staff");
  ASSERT_TRUE(staff.isObject()) << groups.toStyledString();
  EXPECT_EQ("zed", staff["leaves"][0]["name"].asString());
  EXPECT_EQ("here", staff["leaves"][0]["state"].asString());
}

TEST_F(PlannerTest, KeptGroupsSayTheyGainRestoredUsers) {
  const Json::Value plan = Preview("group")["plans"]["keep+user"];
  EXPECT_EQ(1, plan["counts"]["added"].asInt());  // finance
  // media, staff and users differ from the file and are kept, yet gain the
  // new users whose lists name them.
  EXPECT_EQ(3, plan["counts"]["kept"].asInt());
  EXPECT_EQ(3, plan["counts"]["touched"].asInt());
  const Json::Value media = RowOf(plan["touched"], "media");
  Json::Value joins(Json::arrayValue);
  joins.append(Ref("erin", "added", "user"));
  EXPECT_EQ(joins, media["joins"]);
}

// A member of the file's group that is a user on neither side: each node
// that counts the pair samples it, and a user of the file that a groups-only
// plan does not add is told apart from one on neither side.
TEST_F(PlannerTest, EachNodeSamplesItsOwnPairsAndNamesTheUsersTheSelectionLeavesOut) {
  WriteConfig({{"group", List({Group("users", 100)})},
               {"user", List({User("dave", 1004, false, {"users"})})}});
  // A file whose group names a member that is no user of it (the appliance
  // never exports one; a file from elsewhere may hold it).
  BackupManifest manifest;
  ServiceDocuments docs;
  BackupFileError error;
  ASSERT_TRUE(ReadBackupFile(Export("dave.cfx"), &manifest, &docs, &error));
  Json::Value& members = docs["group"]["items"][0]["members"];
  ASSERT_EQ(Names({"dave"}), members);
  members.append("ghost");
  const std::string file = state_.Path() + "/ghost.cfx";
  ASSERT_TRUE(WriteBackupFile(file, manifest, [&](const std::string& id, std::string* text) {
    *text = JsonText(docs[id]);
    return true;
  }));
  WriteConfig({{"group", List({Group("users", 100)})}, {"user", List({})}});
  id_ = Open(file);

  const auto pairOf = [](const Json::Value& plan, const std::string& user) {
    for (const Json::Value& link : plan["links"]["added"]["samples"])
      if (link["user"] == user) return link;
    return Json::Value();
  };
  // With overwrite the group "users" is restored over the one here: dave and
  // ghost join it, two pairs, in both nodes.
  {
    const Json::Value userPlan = Preview("user")["plans"]["overwrite+group"];
    const Json::Value groupPlan = Preview("group")["plans"]["overwrite+user"];
    EXPECT_EQ(2, userPlan["counts"]["links_added"].asInt()) << userPlan.toStyledString();
    EXPECT_EQ(2, groupPlan["counts"]["links_added"].asInt());
    for (const Json::Value* plan : {&userPlan, &groupPlan}) {
      EXPECT_EQ(2u, (*plan)["links"]["added"]["samples"].size()) << plan->toStyledString();
      EXPECT_EQ("absent", pairOf(*plan, "ghost")["user_state"].asString());
      EXPECT_EQ("added", pairOf(*plan, "dave")["user_state"].asString());
    }
  }
  // Groups alone: dave is in the file, ghost is not.
  const Json::Value alone = Preview("group")["plans"]["overwrite"];
  Json::Value states(Json::objectValue);
  for (const Json::Value& row : alone["replaced"]["samples"])
    for (const Json::Value& ref : row["joins"]) states[ref["name"].asString()] = ref["state"];
  EXPECT_EQ("unselected", states["dave"].asString()) << alone.toStyledString();
  EXPECT_EQ("absent", states["ghost"].asString());
}

TEST_F(PlannerTest, ThePageKeysOfBeforeStayAsThePlanWithoutOverwrite) {
  const Json::Value preview = Preview("user");
  EXPECT_EQ("list", preview["kind"].asString());
  EXPECT_EQ(preview["plans"]["keep"]["counts"]["added"], preview["added"]["count"]);
  EXPECT_EQ(preview["plans"]["keep"]["counts"]["kept"], preview["differ"]["count"]);
  EXPECT_EQ(preview["plans"]["keep"]["counts"]["only_here"], preview["local_only"]["count"]);
}

TEST_F(PlannerTest, TheTreePlansAgainstTheConfigurationOfEachRequest) {
  const Json::Value network = Preview("network");
  EXPECT_EQ("velt-sandbox", network["reached_at"]["hostname"].asString());
  EXPECT_EQ(5000, network["reached_at"]["web_port"].asInt());
  EXPECT_EQ("renamed-nas", network["reached_at"]["was_hostname"].asString());
  EXPECT_EQ(1, Preview("user")["plans"]["keep"]["counts"]["only_here"].asInt());

  // Changed after the upload: a new account here, the host name as in the file.
  MergeService("user", List({User("newbie", 1010, false, {"staff"})}), ApplyMode::kMergeKeep);
  WriteService("network", Network("velt-sandbox", 5000));
  const Json::Value users = Preview("user")["plans"]["overwrite+group"];
  EXPECT_EQ(2, users["counts"]["only_here"].asInt());
  const Json::Value newbie = RowOf(users["touched"], "newbie");
  ASSERT_TRUE(newbie.isObject()) << users.toStyledString();
  EXPECT_EQ("staff", newbie["leaves"][0]["name"].asString());
  EXPECT_FALSE(Preview("network").isMember("reached_at"));
}

TEST_F(PlannerTest, ARestoreOfWhatIsHereWritesNothing) {
  // Restoring the file over itself: the second restore finds nothing to change.
  Restore("user,group,network", true);
  const long long users = ConfigGeneration("user"), network = ConfigGeneration("network");
  const Config before = CurrentConfig();
  Restore("user,group,network", true);
  EXPECT_EQ(users, ConfigGeneration("user"));
  EXPECT_EQ(network, ConfigGeneration("network"));
  EXPECT_EQ(before, CurrentConfig());
  // And the plan says so.
  const Json::Value plan = Preview("user")["plans"]["overwrite+group"];
  EXPECT_EQ(3, plan["counts"]["unchanged"].asInt());
  EXPECT_EQ(0, plan["counts"]["links_added"].asInt() + plan["counts"]["links_removed"].asInt());
}

TEST_F(PlannerTest, AChangeAfterTheLastPlanIsRestoredAllTheSame) {
  Restore("user,group", true);
  const Config restored = CurrentConfig();
  // The tree stores the plan of this moment: nothing to do.
  EXPECT_EQ(0, Preview("user")["plans"]["overwrite"]["counts"]["replaced"].asInt());
  MergeService("user", List({Described(User("alice", 1001, false, {"users"}), "changed again")}),
               ApplyMode::kMergeOverwrite);
  Restore("user,group", true);
  EXPECT_EQ(restored, CurrentConfig());
}

TEST_F(PlannerTest, TheStatusShowsTheRowsOfTheServiceAtWork) {
  // With the journal on, every call writes the state and so waits for the
  // service's transaction; the appliance runs without it.
  ASSERT_EQ(0, unlink((state_.Path() + "/journal-on").c_str()));
  // The users' transaction is held open once its rows are applied.
  HoldPoint held;
  Json::Value hold(Json::objectValue);
  hold["match"]["service"] = "user";
  hold["hold_in_transaction"] = held.path();
  AddFault("restore.applyService", hold);
  VELT::Backup::Job job("configbackup", VELT::Backup::Job::ACTION_CONFIG_RESTORE);
  job.setParam("cfx_id", id_);
  job.setParam("services", "user,group");
  job.setParam("overwrite", true);
  job.setParam("user", "admin");
  ASSERT_EQ(VELT::Backup::JobController::RESULT_OK, VELT::Backup::JobController().addJob(job));
  held.WaitReached();
  Json::Value status;
  ASSERT_EQ(0, ConfigRestore::taskStatusGet(id_, status));
  EXPECT_EQ("user", status["current_service"].asString());
  EXPECT_EQ(3, status["progress"]["rows_total"].asInt());  // the file's users
  EXPECT_EQ(3, status["progress"]["rows_done"].asInt());
  EXPECT_EQ(0, status["progress"]["done"].asInt());
  held.Release();
  // The record object is let go before the wait: the runner's finish waits for readers.
  int runner = 0;
  {
    std::unique_ptr<QOR::Task> task(ConfigRestore::taskGet(id_.c_str()));
    ASSERT_TRUE(task);
    runner = task->getCreatePid();
  }
  int wstatus = 0;
  ASSERT_EQ(runner, waitpid(runner, &wstatus, 0));
  ASSERT_EQ(0, ConfigRestore::taskStatusGet(id_, status));
  EXPECT_EQ("finished", status["state"].asString());
  EXPECT_EQ(0, status["progress"]["rows_total"].asInt());
  ClearFaults();
}

// The plans worked out over ranges of names side by side are the plans
// worked out in one go, samples and their order included: a generated
// configuration against another with fewer users, more groups, memberships
// moved and identities changed, cut in two to seven ranges.
TEST(PlanRangesTest, TheSamePlansWhateverTheNumberOfRanges) {
  TempStateDir state;
  WriteGeneratedServices(400, 30, 20);
  const std::string file = state.Path() + "/ranges.cfx";
  ASSERT_TRUE(VELT::Backup::ConfigBackup::exportCfx(file));
  WriteGeneratedServices(330, 41, 26);
  ChangeGeneratedServices(7);
  std::string id;
  ASSERT_EQ(0, ConfigRestore::taskCreate(file, id));
  RestoreSession session;
  ASSERT_TRUE(LoadSession(id, session));
  SessionIndex index;
  ASSERT_TRUE(OpenSessionData(session, index));
  const std::vector<std::string> all = {"user", "group", "share"};
  const Json::Value whole = PlanPreviews(index, all, 5, 1);
  ASSERT_GT(whole["user"]["plans"]["keep+group"]["counts"]["only_here"].asInt() +
                whole["user"]["plans"]["keep+group"]["counts"]["added"].asInt(),
            0);
  for (std::size_t parts : {2, 3, 7}) {
    const Json::Value split = PlanPreviews(index, all, 5, parts);
    EXPECT_EQ(whole, split) << parts << " ranges";
  }
  EXPECT_EQ(0, ConfigRestore::taskRemove(id));
}

TEST(RowProgressTest, CountsTheRowsOfTheServiceInHandUntilItEnds) {
  TempStateDir state;
  uint64_t done = 0, total = 0;
  EXPECT_FALSE(ReadRowProgress("confbkp_rst_1", done, total));
  {
    RowProgress progress("confbkp_rst_1");
    progress.Start(300);
    for (int i = 0; i < 150; ++i) progress.Step();
    ASSERT_TRUE(ReadRowProgress("confbkp_rst_1", done, total));
    EXPECT_EQ(300u, total);
    // Stored about every percent: never ahead, never far behind.
    EXPECT_LE(done, 150u);
    EXPECT_GE(done, 145u);
    for (int i = 0; i < 150; ++i) progress.Step();
    ASSERT_TRUE(ReadRowProgress("confbkp_rst_1", done, total));
    EXPECT_EQ(300u, done);
  }
  EXPECT_FALSE(ReadRowProgress("confbkp_rst_1", done, total));
}

}  // namespace
}  // namespace sandbox
