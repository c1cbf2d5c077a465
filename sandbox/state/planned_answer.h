// The one reader of planned answers, for every sandbox platform library.
//
// A planned answer replaces the call's real work: the call gives its "result"
// and the out-parameters under "out". Without "result", an answer that plans
// out-parameters makes the call succeed with them, and any other answer (an
// empty one, an "errno" alone) makes it fail with its failure value. The one
// exception is an answer that holds nothing but members its fault point lists
// as steps (a delay): it leaves the real work to the call, which reads them.
#pragma once

#include "sandbox/state/fault_plan.h"

#include <json/value.h>

#include <optional>

namespace sandbox {

struct Planned {
  Answer answer;
  bool replaces;  // false: the answer only shapes the real work through its steps
};

// Journals `call` (a row of the fault points) and takes its planned answer, if any.
std::optional<Planned> Plan(const char* call, const Json::Value& args = Json::Value());

// Journals `call` and gives its planned answer when that replaces the real work.
std::optional<Answer> PlannedResult(const char* call, const Json::Value& args = Json::Value());

// The call's return value by the rule above: "result", else `success` when the
// answer plans out-parameters and the call has a success value, else `failure`.
Json::Value ResultOf(const Answer& answer, const Json::Value& failure,
                     const Json::Value& success = Json::Value());

// The planned value of out-parameter `name`, or null.
Json::Value PlannedOut(const Answer& answer, const char* name);

// The planned "errno", or `fallback`.
int PlannedErrno(const Answer& answer, int fallback);

}  // namespace sandbox
