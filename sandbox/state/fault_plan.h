// The fault plan and the journal. Every platform call of the sandbox enters
// through Enter(): the call is journalled with its arguments, and when the plan
// holds an answer for it, that answer is returned for the call to give instead
// of doing its real work. Plan and journal live in the state database, so they
// hold across processes.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>
#include <vector>

namespace sandbox {

// The planned answer of a fault: a JSON object whose members the call reads,
// by convention "result" (its return value), "out" (an object of out-parameter
// values by name) and "errno" (the errno or last error to leave set).
using Answer = Json::Value;

// Journals the call (while the journal is on) and returns the plan's next
// answer for it, consuming one use. An answer {"hold": PATH} first holds the
// call at PATH (HoldUntilReleased); one that holds nothing else (besides
// "match") then leaves the call its real work. An answer {"throw": TEXT} makes
// the call throw std::runtime_error(TEXT) instead, as a library call does when
// its state cannot be read or written.
std::optional<Answer> Enter(const char* call, const Json::Value& args = Json::Value());

// Holds the calling thread at the fifo `path` until a test has seen it there and
// let it go: the test's open of the fifo for writing returns once the call is
// held, and closing it releases the call. A path that does not exist (or is no
// fifo) holds nothing.
void HoldUntilReleased(const std::string& path);

// False when Enter() would neither journal nor answer any call (no journal,
// no fault planned): then a caller need not build its arguments.
bool CallsWatched();

// Plans `answer` for the next `count` calls of `call` (count <= 0: every call).
void AddFault(const std::string& call, const Answer& answer, int count = 1);
// Removes every planned fault.
void ClearFaults();
struct PlannedFault {
  std::string call;
  Answer answer;
  int remaining;  // <= 0: unlimited
};
std::vector<PlannedFault> ListFaults();

// Switches the journal of this state folder on or off for every process.
// It is off in a new state folder, so that nobody pays for it unasked;
// VELT_SANDBOX_JOURNAL=0 keeps it off in one process whatever the folder says.
void SetJournalOn(bool on);

struct JournalEntry {
  long long seq;
  int pid;
  std::string call;
  Json::Value args;
};
// The journal in call order.
std::vector<JournalEntry> ReadJournal();
void ClearJournal();
// The calls of the journal named `call`, in order.
std::vector<JournalEntry> JournalOf(const std::string& call);

// Plans a fault for the life of the object and clears every fault afterwards.
class ScopedFault {
 public:
  ScopedFault(const std::string& call, const Answer& answer, int count = 1);
  ~ScopedFault();
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;
};

}  // namespace sandbox
