// sandboxctl: the sandbox appliance's admin tool. It works on the state folder
// named by --state DIR before the command, else VELT_SANDBOX_STATE, else the
// checkout's state/ (where `./dev run` keeps it).
#include "sandbox/confbkp/log_store.h"
#include "sandbox/ctl/config_commands.h"
#include "sandbox/ctl/passwd_command.h"
#include "sandbox/restore/job_store.h"
#include "sandbox/state/default_state.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/state/fault_points.h"
#include "sandbox/state/json_text.h"
#include "sandbox/state/state.h"
#include "sandbox/taskmanager/task_store.h"
#include "sandbox/veltbackup/reclaim.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

namespace {

int Init(int argc, char** argv);
int Fault(int argc, char** argv);
int Journal(int argc, char** argv);
int Tasks(int argc, char** argv);
int Log(int argc, char** argv);
int Jobs(int argc, char** argv);
int Reclaim(int argc, char** argv);
int Help(int argc, char** argv);

// One row per command; argv[0] of `run` is the command's name.
struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
  const char* arguments;
  const char* help;
};

constexpr Command kEndOfCommands = {nullptr, nullptr, nullptr, nullptr};

// clang-format off
const Command kCommands[] = {
    {"init",    Init,    "",                        "new state: no faults, journal, tasks, log; sample config"},
    {"fault",   Fault,   "add CALL JSON [COUNT]",   "plan JSON as CALL's answer COUNT times (0: always)"},
    {"fault",   Fault,   "clear | list",            "remove or show the planned answers"},
    {"fault",   Fault,   "calls",                   "the calls that can be planned, with what an answer may hold"},
    {"journal", Journal, "[CALL | --clear]",        "platform calls in order (seq pid call args), or clear"},
    {"journal", Journal, "--on | --off",            "record platform calls from now on or not (off in a new state)"},
    {"tasks",   Tasks,   "",                        "task records with their properties"},
    {"log",     Log,     "",                        "the configuration-backup log"},
    {"jobs",    Jobs,    "",                        "the job queue"},
    {"reclaim", Reclaim, "[--now SECONDS]",         "remove stale exports and sessions (as at time SECONDS)"},
    {"config",  sandbox::ConfigCommand, "...",      "show and edit the system configuration"},
    {"check",   sandbox::CheckCommand,  "",         "whether the state can serve: an administrator can log in"},
    {"passwd",  sandbox::PasswdCommand, "USER",     "set USER's web password from standard input"},
    {"help",    Help,    "",                        "this list"},
    kEndOfCommands,
};
// clang-format on

// Prints the usage of `name`'s rows; the exit status of a misused command.
int Usage(const char* name) {
  for (const Command* c = kCommands; c->name; ++c) {
    if (std::strcmp(c->name, name) == 0) {
      std::fprintf(stderr, "usage: sandboxctl %s %s\n", c->name, c->arguments);
    }
  }
  return 2;
}

int Help(int, char**) {
  std::printf("usage: sandboxctl [--state DIR] COMMAND ...\n");
  for (const Command* c = kCommands; c->name; ++c) {
    std::printf("  %-8s %-22s %s\n", c->name, c->arguments, c->help);
  }
  return 0;
}

int Init(int argc, char**) {
  if (argc != 1) return Usage("init");
  sandbox::CreateState();  // the one command that makes a state
  sandbox::ClearFaults();
  sandbox::ClearJournal();
  sandbox::ClearTasks();
  sandbox::ClearConfbkpLog();
  sandbox::WriteSampleConfiguration();
  // The calls above are sandboxctl's own; the journal starts empty.
  sandbox::ClearJournal();
  std::printf("state ready in %s\n", sandbox::StateDir().c_str());
  return 0;
}

// A fault for a call that is not a fault point would never fire: refuse it, and
// name what was probably meant.
int UnknownCall(const std::string& call) {
  std::string close;
  for (const std::string& name : sandbox::CloseFaultPoints(call))
    close += (close.empty() ? "" : ", ") + name;
  std::fprintf(stderr, "sandboxctl: no platform call is named %s", call.c_str());
  if (!close.empty()) std::fprintf(stderr, "; did you mean %s?", close.c_str());
  std::fprintf(stderr, " (sandboxctl fault calls lists them all)\n");
  return 2;
}

int Fault(int argc, char** argv) {
  if (argc < 2) return Usage("fault");
  std::string verb = argv[1];
  if (verb == "add" && (argc == 4 || argc == 5)) {
    Json::Value answer;
    if (!sandbox::TryParseJson(argv[3], answer) || !answer.isObject()) {
      std::fprintf(stderr, "sandboxctl: the answer must be a JSON object: %s\n", argv[3]);
      return 2;
    }
    char* end = nullptr;
    long count = argc == 5 ? std::strtol(argv[4], &end, 10) : 1;
    if (argc == 5 && (*argv[4] == '\0' || *end != '\0')) {
      std::fprintf(stderr, "sandboxctl: COUNT must be a number (0: every call): %s\n", argv[4]);
      return 2;
    }
    if (!sandbox::FindFaultPoint(argv[2])) return UnknownCall(argv[2]);
    sandbox::AddFault(argv[2], answer, static_cast<int>(count));
    return 0;
  }
  if (verb == "calls" && argc == 2) {
    for (const sandbox::FaultPoint& point : sandbox::FaultPoints())
      std::printf("%-38s %s\n", point.call, point.carries);
    return 0;
  }
  if (verb == "clear" && argc == 2) {
    sandbox::ClearFaults();
    return 0;
  }
  if (verb == "list" && argc == 2) {
    for (const sandbox::PlannedFault& f : sandbox::ListFaults()) {
      std::string remaining = f.remaining <= 0 ? "every" : std::to_string(f.remaining);
      std::printf("%s %s %s\n", f.call.c_str(), remaining.c_str(),
                  sandbox::JsonText(f.answer).c_str());
    }
    return 0;
  }
  return Usage("fault");
}

int Journal(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--clear") == 0) {
    sandbox::ClearJournal();
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--on") == 0 || std::strcmp(argv[1], "--off") == 0)) {
    sandbox::SetJournalOn(std::strcmp(argv[1], "--on") == 0);
    return 0;
  }
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) return Usage("journal");
  for (const sandbox::JournalEntry& e :
       argc == 2 ? sandbox::JournalOf(argv[1]) : sandbox::ReadJournal()) {
    std::printf("%lld %d %s %s\n", e.seq, e.pid, e.call.c_str(), sandbox::JsonText(e.args).c_str());
  }
  return 0;
}

int Tasks(int argc, char**) {
  if (argc != 1) return Usage("tasks");
  for (const sandbox::TaskRecord& t : sandbox::ListTasks()) {
    std::printf("%s owner=%s pid=%d finished=%s %s\n", t.id.c_str(), t.owner.c_str(), t.create_pid,
                t.finished ? "yes" : "no", sandbox::JsonText(t.properties).c_str());
  }
  return 0;
}

int Log(int argc, char**) {
  if (argc != 1) return Usage("log");
  for (const sandbox::ConfbkpLogEntry& e : sandbox::ReadConfbkpLog()) {
    Json::Value args(Json::arrayValue);
    for (const std::string& arg : e.args) args.append(arg);
    std::printf("%lld time=%lld level=%d type=%d event=0x%08X %s\n", e.id, e.time, e.level, e.type,
                e.event, sandbox::JsonText(args).c_str());
  }
  return 0;
}

int Jobs(int argc, char**) {
  if (argc != 1) return Usage("jobs");
  for (const sandbox::JobRow& j : sandbox::ListJobs()) {
    std::printf("%d %s action=0x%X status=%d owner=%d runner=%d alive=%s %s\n", j.id,
                j.name.c_str(), j.action, j.status, j.owner_pid, j.runner_pid,
                sandbox::JobAlive(j) ? "yes" : "no", sandbox::JsonText(j.params).c_str());
  }
  return 0;
}

int Reclaim(int argc, char** argv) {
  std::time_t now = std::time(nullptr);
  if (argc == 3 && std::strcmp(argv[1], "--now") == 0) {
    char* end = nullptr;
    const long long at = std::strtoll(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || at < 0) return Usage("reclaim");
    now = static_cast<std::time_t>(at);
  } else if (argc != 1) {
    return Usage("reclaim");
  }
  const sandbox::ReclaimReport report = sandbox::Reclaim(now);
  for (const std::string& path : report.folders)
    std::printf("removed export folder %s\n", path.c_str());
  for (const std::string& id : report.exports)
    std::printf("removed export record %s\n", id.c_str());
  for (const std::string& id : report.sessions)
    std::printf("removed restore session %s\n", id.c_str());
  for (const std::string& path : report.bodies)
    std::printf("removed request body %s\n", path.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--state") == 0) {
    setenv("VELT_SANDBOX_STATE", argv[2], 1);
    first = 3;
  }
  if (first >= argc) return Help(0, nullptr), 2;
  if (std::strcmp(argv[first], "help") == 0) return Help(0, nullptr);
  // What the tool writes (a state, a password file) is the owner's alone.
  umask(077);
  sandbox::ToolState state;
  try {
    state = sandbox::ChooseToolState(sandbox::RunFolder(), sandbox::CheckoutStateFolder());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sandboxctl: %s\n", e.what());
    return 1;
  }
  if (!state.why.empty()) {
    std::fprintf(stderr, "sandboxctl: on %s (%s)\n", state.folder.c_str(), state.why.c_str());
  }
  // The checkout's folder is made by ./dev run; before that, say so rather than make an empty one.
  struct stat info;
  if (!state.why.empty() && stat(state.folder.c_str(), &info) != 0) {
    std::fprintf(stderr,
                 "sandboxctl: no state folder at %s (start the appliance with ./dev run, or name "
                 "one with --state DIR or VELT_SANDBOX_STATE)\n",
                 state.folder.c_str());
    return 1;
  }
  for (const Command* c = kCommands; c->name; ++c) {
    if (std::strcmp(c->name, argv[first]) != 0) continue;
    try {
      return c->run(argc - first, argv + first);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "sandboxctl %s: %s\n", c->name, e.what());
      return 1;
    }
  }
  std::fprintf(stderr, "sandboxctl: unknown command %s (sandboxctl help)\n", argv[first]);
  return 2;
}
