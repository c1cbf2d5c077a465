// The table of fault points: every platform call of the sandbox that can be
// planned, with what a planned answer for it may carry. sandboxctl refuses to
// plan a call that is not a row here, since such a fault could never fire.
#pragma once

#include <string>
#include <vector>

namespace sandbox {

struct FaultPoint {
  const char* call;     // the name the call enters the fault plan with
  const char* carries;  // the members a planned answer may hold, as a person reads them
  // Members that shape the call's real work instead of replacing it (a delay,
  // say); empty for most calls. Comma-separated.
  const char* steps;
};

const std::vector<FaultPoint>& FaultPoints();

// The row of `call`, or null.
const FaultPoint* FindFaultPoint(const std::string& call);

// The rows' names that `call` is probably a misspelling of, closest first.
std::vector<std::string> CloseFaultPoints(const std::string& call);

}  // namespace sandbox
