// The fault plan and the journal on the state database.
#include "sandbox/state/fault_plan.h"

#include "sandbox/state/json_text.h"
#include "sandbox/state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sandbox {
namespace {

// A long-running appliance keeps the latest calls only; trimming every so often
// keeps each call cheap.
constexpr long long kJournalKeep = 100000;
constexpr long long kJournalTrimEvery = 1000;

// Two files in the state folder say whether a call has anything to do beyond
// its real work, so that an unobserved call costs one look at the folder and
// no database access: one exists while the journal records, the other while
// the plan may hold a fault. Both hold across processes, like the plan itself.
constexpr char kJournalFlag[] = "/journal-on";
constexpr char kPlanFlag[] = "/faults-planned";

bool FlagSet(const char* flag) { return access((StateDir() + flag).c_str(), F_OK) == 0; }

void SetFlag(const char* flag, bool on) {
  std::string path = StateDir() + flag;
  if (on) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    close(fd);
  } else if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw std::runtime_error("cannot remove " + path + ": " + std::strerror(errno));
  }
}

bool JournalRecording() {
  const char* value = std::getenv("VELT_SANDBOX_JOURNAL");
  if (value && std::strcmp(value, "0") == 0) return false;
  return FlagSet(kJournalFlag);
}

// An answer with a "match" object applies only to calls whose arguments hold
// each of its members with an equal value.
bool Matches(const Answer& answer, const Json::Value& args) {
  if (!answer.isObject() || !answer.isMember("match")) return true;
  const Json::Value& match = answer["match"];
  if (!match.isObject()) return true;
  if (!args.isObject()) return match.empty();
  for (const auto& name : match.getMemberNames()) {
    if (!args.isMember(name) || args[name] != match[name]) return false;
  }
  return true;
}

// Takes one use of the first planned answer for `call` that matches `args`.
std::optional<Answer> TakeAnswer(sqlite3* db, const char* call, const Json::Value& args) {
  Statement select(db, "SELECT id, answer, remaining FROM fault WHERE call = ?1 ORDER BY id");
  select.Bind(1, std::string(call));
  while (select.Step()) {
    Answer answer = ParseJson(select.Text(1));
    if (!Matches(answer, args)) continue;
    long long id = select.Integer(0);
    long long remaining = select.Integer(2);
    select.Reset();
    if (remaining == 1) {
      Statement(db, "DELETE FROM fault WHERE id = ?1").Bind(1, id).Run();
      // Inside the write transaction, so no fault added meanwhile loses its flag.
      if (!Statement(db, "SELECT 1 FROM fault LIMIT 1").Step()) SetFlag(kPlanFlag, false);
    } else if (remaining > 1) {
      Statement(db, "UPDATE fault SET remaining = remaining - 1 WHERE id = ?1").Bind(1, id).Run();
    }
    // A "pass" answer lets the call do its real work this time.
    if (answer.isObject() && answer.get("pass", false).asBool()) return std::nullopt;
    return answer;
  }
  return std::nullopt;
}

// True when `answer` says only which calls it is for and where they wait.
bool HoldsOnly(const Answer& answer) {
  for (const std::string& member : answer.getMemberNames()) {
    if (member != "match" && member != "hold") return false;
  }
  return true;
}

bool AnyFaultFor(sqlite3* db, const char* call) {
  Statement select(db, "SELECT 1 FROM fault WHERE call = ?1 LIMIT 1");
  select.Bind(1, std::string(call));
  return select.Step();
}

}  // namespace

bool CallsWatched() { return JournalRecording() || FlagSet(kPlanFlag); }

std::optional<Answer> Enter(const char* call, const Json::Value& args) {
  bool journal = JournalRecording();
  if (!journal && !FlagSet(kPlanFlag)) return std::nullopt;
  sqlite3* db = Db();
  // Without a journal most calls have nothing to write: look before locking.
  if (!journal && !AnyFaultFor(db, call)) return std::nullopt;
  std::optional<Answer> answer;
  WithTransaction([&] {
    if (journal) {
      Statement insert(db, "INSERT INTO journal(pid, call, args) VALUES(?1, ?2, ?3)");
      insert.Bind(1, static_cast<long long>(getpid())).Bind(2, std::string(call));
      insert.Bind(3, JsonText(args)).Run();
      long long seq = sqlite3_last_insert_rowid(db);
      if (seq % kJournalTrimEvery == 0) {
        Statement(db, "DELETE FROM journal WHERE seq <= ?1").Bind(1, seq - kJournalKeep).Run();
      }
    }
    answer = TakeAnswer(db, call, args);
  });
  if (answer && answer->isObject() && (*answer)["hold"].isString()) {
    // Outside the transaction: a held call keeps nobody else from the state.
    HoldUntilReleased((*answer)["hold"].asString());
    if (HoldsOnly(*answer)) return std::nullopt;
  }
  // Thrown after the use is counted and the journal written, as a real library
  // would throw from inside the call.
  if (answer && answer->isObject() && (*answer)["throw"].isString())
    throw std::runtime_error((*answer)["throw"].asString());
  return answer;
}

void HoldUntilReleased(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  int fd;
  // Opening a fifo for reading waits for its writer: the test that looks for the call.
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  // End of file comes when the test closes its end.
  char buffer[64];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  close(fd);
}

void AddFault(const std::string& call, const Answer& answer, int count) {
  sqlite3* db = Db();
  WithTransaction([&] {
    Statement insert(db, "INSERT INTO fault(call, answer, remaining) VALUES(?1, ?2, ?3)");
    insert.Bind(1, call).Bind(2, JsonText(answer));
    insert.Bind(3, static_cast<long long>(count <= 0 ? 0 : count)).Run();
    SetFlag(kPlanFlag, true);
  });
}

void ClearFaults() {
  sqlite3* db = Db();
  WithTransaction([&] {
    Statement(db, "DELETE FROM fault").Run();
    SetFlag(kPlanFlag, false);
  });
}

void SetJournalOn(bool on) {
  Db();  // a state that exists: the flag never makes a folder of its own
  SetFlag(kJournalFlag, on);
}

std::vector<PlannedFault> ListFaults() {
  Statement select(Db(), "SELECT call, answer, remaining FROM fault ORDER BY id");
  std::vector<PlannedFault> faults;
  while (select.Step()) {
    faults.push_back(
        {select.Text(0), ParseJson(select.Text(1)), static_cast<int>(select.Integer(2))});
  }
  return faults;
}

namespace {

std::vector<JournalEntry> Read(Statement& select) {
  std::vector<JournalEntry> entries;
  while (select.Step()) {
    entries.push_back({select.Integer(0), static_cast<int>(select.Integer(1)), select.Text(2),
                       ParseJson(select.Text(3))});
  }
  return entries;
}

}  // namespace

std::vector<JournalEntry> ReadJournal() {
  Statement select(Db(), "SELECT seq, pid, call, args FROM journal ORDER BY seq");
  return Read(select);
}

void ClearJournal() {
  sqlite3* db = Db();
  WithTransaction([&] { Statement(db, "DELETE FROM journal").Run(); });
}

std::vector<JournalEntry> JournalOf(const std::string& call) {
  Statement select(Db(), "SELECT seq, pid, call, args FROM journal WHERE call = ?1 ORDER BY seq");
  select.Bind(1, call);
  return Read(select);
}

ScopedFault::ScopedFault(const std::string& call, const Answer& answer, int count) {
  AddFault(call, answer, count);
}

ScopedFault::~ScopedFault() {
  try {
    ClearFaults();
  } catch (...) {
    // A destructor must not throw; a state folder already gone has no faults.
  }
}

}  // namespace sandbox
