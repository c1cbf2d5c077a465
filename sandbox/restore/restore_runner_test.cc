#include "sandbox/restore/restore_runner.h"

#include "platform/taskmanager/task.h"
#include "platform/veltbackup/config_restore.h"
#include "platform/veltbackup/job.h"
#include "platform/veltcore/veltcore.h"
#include "sandbox/appliance/administrator.h"
#include "sandbox/appliance/config_store.h"
#include "sandbox/restore/session_store.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/state/json_text.h"
#include "sandbox/state/state.h"
#include "sandbox/taskmanager/task_store.h"
#include "sandbox/testing/restore_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sandbox {
namespace {

using VELT::Backup::ConfigRestore;

// What a finished restore left in the session's record.
struct Result {
  int err_code = 0;
  Json::Value failed;
  Json::Value outcome;

  // The outcome's entry of service `id` (null when it has none).
  Json::Value Of(const std::string& id) const {
    for (const Json::Value& e : outcome["services"])
      if (e["id"] == id) return e;
    return Json::Value();
  }
};

class RunnerTest : public RestoreFixture {
 protected:
  // Runs a restore of `services` on session `id` in this process.
  static Result Restore(const std::string& id, const std::string& services, bool overwrite,
                        const std::string& user = "admin") {
    Json::Value params(Json::objectValue);
    params["cfx_id"] = id;
    params["services"] = services;
    params["overwrite"] = overwrite;
    params["user"] = user;
    QOR::Task(kRestoreTaskOwner, id).remove();  // each run's outcome on a record of its own
    RunRestoreJob(0, params);
    QOR::Task task(kRestoreTaskOwner, id);
    EXPECT_TRUE(task.isFinished());
    return {task.getIntProperty("err_code", 0), task.getProperty("failed_services"),
            task.getProperty("outcome")};
  }

  static Json::Value Tree(const std::string& id) {
    Json::Value tree;
    EXPECT_EQ(0, ConfigRestore::taskTreeGet(id, false, tree));
    return tree;
  }

  // The plan of list service `id` with choice `key` in a content tree.
  static Json::Value PlanOf(const Json::Value& tree, const std::string& id,
                            const std::string& key) {
    for (const Json::Value& category : tree)
      for (const Json::Value& service : category["services"])
        if (service["id"] == id) return service["preview"]["plans"][key];
    return Json::Value();
  }

  static long long Rows(const std::string& sql) {
    Statement q(Db(), sql.c_str());
    return q.Step() ? q.Integer(0) : -1;
  }
};

// The file's administrators group lacks admin; here admin is an
// administrator by its flag and by the group, and the flag is cleared after
// the account check: the groups' restore would take admin's last right.
TEST_F(RunnerTest, TheAccountRuleStopsTheServiceThatWouldTakeTheAdministratorsRight) {
  struct Case {
    const char* name;
    bool other_admin;  // carol stays an administrator by her flag
    const char* job_user;
    const char* cause;
  };
  const Case cases[] = {
      {"admin loses its right, carol keeps hers", true, "admin", "user_not_admin"},
      {"no administrator would be left", false, "admin", "no_admin_left"},
      {"a user who was none, and the last one goes", false, "bob", "no_admin_left"},
  };
  WriteConfig(
      {{"group", List({Group("administrators", 101), Group("staff", 200)})},
       {"user", List({User("admin", 1024, true, {"staff"}), User("bob", 1026, false, {"staff"})})},
       {"share", List({Share("photos", "/volume1")})},
       {"network", Network("nas", 5000)}});
  const std::string file = Export("no-admin-in-group.cfx");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Config here = {
        {"group", List({Group("administrators", 101), Group("staff", 200)})},
        {"user", List({User("admin", 1024, true, {"administrators"}), User("bob", 1026, false, {}),
                       User("carol", 1027, c.other_admin, {})})},
        {"share", List({})},
        {"network", Network("velt", 5000)}};
    WriteConfig(here);
    const Config before = CurrentConfig();
    const std::string id = Open(file);
    ServiceList groups({"group"});
    ConfigRestore::ErrorCode error = ConfigRestore::ERR_NONE;
    EXPECT_EQ(0, ConfigRestore::taskAccountCheck(id, "admin", groups.Get(), 1, error));
    // Another administrator clears admin's flag after the check.
    Json::Value demoted = List({User("admin", 1024, false, {"administrators"})});
    MergeService("user", demoted, ApplyMode::kMergeOverwrite);
    const Config cleared = CurrentConfig();
    ASSERT_TRUE(IsAdministrator("admin"));

    const Result r = Restore(id, "group,share,network", true, c.job_user);
    EXPECT_EQ(ConfigRestore::JOB_ERR_SERVICES_FAILED, r.err_code);
    EXPECT_EQ(ParseJson(R"(["group"])"), r.failed);
    EXPECT_EQ("failed", r.Of("group")["state"].asString());
    EXPECT_EQ(c.cause, r.Of("group")["cause"].asString());
    EXPECT_EQ(0, r.Of("group")["links_removed"].asInt());
    // The restore stops there: what follows is not reached, nothing changed.
    EXPECT_EQ("not_reached", r.Of("share")["state"].asString());
    EXPECT_EQ("not_reached", r.Of("network")["state"].asString());
    EXPECT_TRUE(IsAdministrator("admin"));
    EXPECT_EQ(cleared, CurrentConfig());
    EXPECT_NE(before.at("user"), cleared.at("user"));
    EXPECT_EQ(0, ConfigRestore::taskRemove(id));
  }
}

TEST_F(RunnerTest, ServicesBeforeTheStoppedOneStayRestoredWhole) {
  // The file knows no admin; its administrators group has no member.
  WriteConfig({{"group", List({Group("administrators", 101), Group("staff", 200)})},
               {"user", List({User("dave", 1030, false, {"staff"})})}});
  const std::string file = Export("users-then-groups.cfx");
  WriteConfig({{"group", List({Group("administrators", 101), Group("staff", 200)})},
               {"user", List({User("admin", 1024, false, {"administrators"})})}});
  const std::string id = Open(file);
  // The users add dave and leave admin alone; the groups would then take
  // admin, the last administrator, out of the administrators group.
  const Result r = Restore(id, "user,group", true);
  EXPECT_EQ("restored", r.Of("user")["state"].asString());
  EXPECT_EQ(1, r.Of("user")["added"].asInt());
  EXPECT_EQ(ParseJson(R"(["dave"])"), r.Of("user")["added_sample"]);
  EXPECT_EQ("failed", r.Of("group")["state"].asString());
  EXPECT_EQ("no_admin_left", r.Of("group")["cause"].asString());
  EXPECT_TRUE(LocalListItem("user", "dave").has_value());
  EXPECT_TRUE(IsAdministrator("admin"));
}

// A failed restore's record goes with the status answer that names only the
// failed services; the session's tree still tells what each service did.
TEST_F(RunnerTest, TheTreeOfAnEndedRestoreGivesEachServiceItsLastOutcome) {
  WriteConfig({{"group", List({Group("administrators", 101), Group("staff", 200)})},
               {"user", List({User("dave", 1030, false, {"staff"})})},
               {"network", Network("nas", 5000)}});
  const std::string file = Export("last-outcome.cfx");
  WriteConfig({{"group", List({Group("administrators", 101), Group("staff", 200)})},
               {"user", List({User("admin", 1024, false, {"administrators"})})},
               {"network", Network("velt", 5000)}});
  const std::string id = Open(file);
  const Result r = Restore(id, "user,group,network", true);
  ASSERT_EQ(ConfigRestore::JOB_ERR_SERVICES_FAILED, r.err_code);
  // What the module's final status answer does with the record.
  ASSERT_EQ(0, ConfigRestore::taskRemove(id));
  EXPECT_FALSE(TaskExists(id));
  // A change here makes the tree plan again; the outcome stays with it.
  MergeService("user", List({User("erin", 1031, false, {})}), ApplyMode::kMergeOverwrite);

  std::map<std::string, Json::Value> last;
  for (const Json::Value& category : Tree(id))
    for (const Json::Value& service : category["services"])
      last[service["id"].asString()] = service["last_outcome"];
  EXPECT_EQ("restored", last["user"]["state"].asString());
  EXPECT_EQ(ParseJson(R"(["dave"])"), last["user"]["added_sample"]);
  EXPECT_EQ("failed", last["group"]["state"].asString());
  EXPECT_EQ("no_admin_left", last["group"]["cause"].asString());
  EXPECT_EQ("not_reached", last["network"]["state"].asString());
  for (const char* service : {"user", "group", "network"})
    EXPECT_EQ(r.Of(service), last[service]) << service;

  // The next removal ends the session.
  EXPECT_EQ(0, ConfigRestore::taskRemove(id));
  Json::Value tree;
  EXPECT_EQ(ConfigRestore::ERR_SESSION, ConfigRestore::taskTreeGet(id, false, tree));
}

// bob (uid 1026) is in the file; here bob was deleted and bobby took 1026.
// Likewise a group's gid and a shared folder's path.
TEST_F(RunnerTest, AnIdentityAnotherNameHoldsHereIsNeverGivenTwice) {
  struct Case {
    const char* kind;
    Config file, here;
    const char* holder;
    const char* count_sql;        // how many items hold the file's identity after the restore
    bool same_name_here = false;  // without overwrite the item is kept as it is here
  };
  const Case cases[] = {
      {"user",
       {{"user", List({User("admin", 1024, true, {}), User("bob", 1026, false, {})})}},
       {{"user", List({User("admin", 1024, true, {}), User("bobby", 1026, false, {})})}},
       "bobby",
       "SELECT COUNT(*) FROM cfg_user WHERE uid = 1026"},
      {"user",  // bob is here with another uid: overwrite would move it onto bobby's
       {{"user", List({User("admin", 1024, true, {}), User("bob", 1026, false, {})})}},
       {{"user", List({User("admin", 1024, true, {}), User("bob", 1030, false, {}),
                       User("bobby", 1026, false, {})})}},
       "bobby",
       "SELECT COUNT(*) FROM cfg_user WHERE uid = 1026",
       true},
      {"group",
       {{"group", List({Group("staff", 200)})}},
       {{"group", List({Group("crew", 200)})}},
       "crew",
       "SELECT COUNT(*) FROM cfg_group WHERE gid = 200"},
      {"share",
       {{"share", List({Share("photos", "/volume1")})}},
       {{"share", List({[] {
           Json::Value s = Share("pictures", "/volume1");
           s["path"] = "/volume1/photos";
           return s;
         }()})}},
       "pictures",
       "SELECT COUNT(*) FROM cfg_share WHERE volume = '/volume1' AND path = '/volume1/photos'"},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool overwrite : {false, true}) {
      SCOPED_TRACE(std::string(c.kind) + " held by " + c.holder + (overwrite ? ", overwrite" : ""));
      WriteConfig(c.file);
      const std::string file = Export("identity" + std::to_string(n++) + ".cfx");
      WriteConfig(c.here);
      const std::string id = Open(file);

      ServiceList services({c.kind});
      Json::Value listing;
      int limit = 0;
      ConfigRestore::ErrorCode error = ConfigRestore::ERR_NONE;
      ASSERT_EQ(0, ConfigRestore::taskUGConflictList(id.c_str(), services.Get(), overwrite, true,
                                                     true, true, listing, limit, error));
      Json::Value clash;
      for (const Json::Value& e : listing[c.kind])
        if (e["clash"] == "identity") clash = e;
      EXPECT_EQ(c.holder, clash["local_name"].asString()) << listing.toStyledString();
      EXPECT_FALSE(clash["need_overwrite"].asBool());
      EXPECT_EQ(clash["backup"], clash["local"]);

      const bool clashes = overwrite || !c.same_name_here;
      const Json::Value plan = PlanOf(Tree(id), c.kind, overwrite ? "overwrite" : "keep");
      EXPECT_EQ(clashes ? 1 : 0, plan["counts"]["identity_clashes"].asInt())
          << plan.toStyledString();
      if (clashes) {
        EXPECT_EQ(c.holder, plan["identity_clashes"]["samples"][0]["holder"].asString());
      }

      const Result r = Restore(id, c.kind, overwrite);
      EXPECT_EQ(0, r.err_code);
      EXPECT_EQ(1, Rows(c.count_sql));
      const Json::Value entry = r.Of(c.kind);
      EXPECT_EQ(clashes ? 1 : 0, entry["not_restored"].asInt());
      EXPECT_EQ(clashes ? 0 : 1, entry["kept"].asInt());
      if (clashes) {
        EXPECT_EQ(c.holder, entry["not_restored_sample"][0]["holder"].asString());
      }
      EXPECT_EQ(0, entry["added"].asInt());
      EXPECT_EQ(0, entry["replaced"].asInt());
      EXPECT_EQ(0, ConfigRestore::taskRemove(id));
    }
  }
}

TEST_F(RunnerTest, TwoItemsOfOneRestoreNeverShareAnIdentity) {
  // The store itself refuses a second item with an identity another holds,
  // so whatever a restore's plan says, the writer cannot give it twice.
  WriteConfig({{"user", List({User("admin", 1024, true, {}), User("bob", 1026, false, {})})}});
  EXPECT_THROW(Statement(Db(),
                         "INSERT INTO cfg_user(name, uid, description, admin) "
                         "VALUES('bobby', 1026, '', 0)")
                   .Run(),
               std::runtime_error);
  EXPECT_EQ(1, Rows("SELECT COUNT(*) FROM cfg_user WHERE uid = 1026"));
}

// The outcome is what the runner wrote: after the tree the page showed, two
// users were deleted and the host name changed here; the restore plans
// those services again and says so.
TEST_F(RunnerTest, TheOutcomeCountsWhatWasWrittenAndNamesTheServicesPlannedAgain) {
  const std::string id = Open(backup_file_);
  Tree(id);
  const Config shown = CurrentConfig();
  Json::Value users = shown.at("user");
  Json::Value kept(Json::arrayValue);
  for (const Json::Value& u : users["items"])
    if (u["name"] != "alice" && u["name"] != "bob") kept.append(u);
  users["items"] = kept;
  WriteService("user", users);
  Json::Value network = shown.at("network");
  network["hostname"] = "elsewhere";
  WriteService("network", network);
  const long long pairsBefore = Rows("SELECT COUNT(*) FROM cfg_member");

  const Result r = Restore(id, "user,network,time", true);
  ASSERT_EQ(0, r.err_code);
  EXPECT_EQ(ParseJson(R"(["user", "network"])"), r.outcome["replanned_services"]);
  const Json::Value user = r.Of("user");
  EXPECT_TRUE(user["replanned"].asBool());
  EXPECT_EQ("restored", user["state"].asString());
  // alice and bob come back, with carol, new here, and their groups.
  EXPECT_EQ(ParseJson(R"(["alice", "bob", "carol"])"), user["added_sample"]);
  EXPECT_EQ(3, user["added"].asInt());
  EXPECT_EQ(3, user["links_added"].asInt());
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM cfg_member") - pairsBefore,
            user["links_added"].asInt() - user["links_removed"].asInt());
  EXPECT_EQ(4, Rows("SELECT COUNT(*) FROM cfg_user"));
  EXPECT_TRUE(r.Of("network")["replanned"].asBool());
  EXPECT_EQ(backup_config_.at("network")["hostname"], ReadService("network")["hostname"]);
  EXPECT_NE(r.Of("network")["settings_changed"].size(), 0u);
  EXPECT_FALSE(r.Of("time")["replanned"].asBool());
}

TEST_F(RunnerTest, ARestoreOfHostNameNASOverNasWritesIt) {
  WriteConfig({{"network", Network("NAS", 5000)}});
  const std::string id = Open(Export("upper.cfx"));
  WriteConfig({{"network", Network("nas", 5000)}});
  const Result r = Restore(id, "network", false);
  EXPECT_EQ(0, r.err_code);
  EXPECT_EQ("NAS", ReadService("network")["hostname"].asString());
  EXPECT_EQ("restored", r.Of("network")["state"].asString());
  EXPECT_EQ(ParseJson(R"(["hostname"])"), r.Of("network")["settings_changed"]);
}

TEST_F(RunnerTest, AServiceWhoseWriteThrowsMidwayIsReportedFailedAndLeftUntouched) {
  const std::string id = Open(backup_file_);
  Json::Value fault(Json::objectValue);
  fault["match"]["service"] = "user";
  fault["throw_after_rows"] = 1;
  AddFault("restore.applyService", fault, 0);
  const Result r = Restore(id, "user,share", true);
  ClearFaults();
  EXPECT_EQ(ConfigRestore::JOB_ERR_SERVICES_FAILED, r.err_code);
  EXPECT_EQ(ParseJson(R"(["user"])"), r.failed);
  EXPECT_EQ("error", r.Of("user")["cause"].asString());
  EXPECT_EQ(local_config_.at("user"), ReadService("user"));
  // A write error stops only its own service.
  EXPECT_EQ("restored", r.Of("share")["state"].asString());
}

// A signal to the process group of the request that started the restore
// (its server ending it, say) does not reach the runner.
TEST_F(RunnerTest, TheRunnerLeavesTheProcessGroupOfTheRequest) {
  const std::string id = Open(backup_file_);
  // Long enough that the runner is still at work when the group is killed.
  Json::Value slow(Json::objectValue);
  slow["wait_ms"] = 1500;
  AddFault("restore.applyService", slow, 1);
  int pipeFds[2];
  ASSERT_EQ(0, pipe(pipeFds));
  CloseDb();  // no connection crosses the fork
  const pid_t request = fork();
  ASSERT_GE(request, 0);
  if (request == 0) {
    close(pipeFds[0]);
    setpgid(0, 0);
    VELT::Backup::Job job("configbackup", VELT::Backup::Job::ACTION_CONFIG_RESTORE);
    job.setParam("cfx_id", id);
    job.setParam("services", "user");
    job.setParam("overwrite", true);
    job.setParam("user", "admin");
    const bool queued =
        VELT::Backup::JobController().addJob(job) == VELT::Backup::JobController::RESULT_OK;
    const int runner = queued ? QOR::Task(kRestoreTaskOwner, id).getCreatePid() : 0;
    if (write(pipeFds[1], &runner, sizeof runner) != sizeof runner) _exit(1);
    pause();
    _exit(0);
  }
  close(pipeFds[1]);
  int runner = 0;
  ASSERT_EQ(static_cast<ssize_t>(sizeof runner), read(pipeFds[0], &runner, sizeof runner));
  close(pipeFds[0]);
  ASSERT_GT(runner, 0);
  ASSERT_EQ(0, kill(-request, SIGKILL));
  int status = 0;
  ASSERT_EQ(request, waitpid(request, &status, 0));
  // The runner, no child of this process, ends when its restore does.
  while (VLIBCProcAlive(runner) != 0 && !QOR::Task(kRestoreTaskOwner, id).isFinished())
    usleep(1000);
  while (VLIBCProcAlive(runner) != 0) usleep(1000);
  ClearFaults();
  QOR::Task task(kRestoreTaskOwner, id);
  EXPECT_TRUE(task.isFinished());
  EXPECT_FALSE(task.hasProperty("err_code"));
  EXPECT_TRUE(LocalListItem("user", "carol").has_value());
}

}  // namespace
}  // namespace sandbox
