// The fault plan's answer for a call of the restore side of the backup library.
#pragma once

#include "sandbox/state/fault_plan.h"

#include <json/value.h>

#include <optional>

namespace sandbox {

// Journals `call` and returns the planned answer when it names a "result" to
// give instead of the real work; answers without one (a delay, say) are for the
// call's own steps and yield nothing here.
inline std::optional<Answer> PlannedResult(const char* call, const Json::Value& args) {
  std::optional<Answer> answer = Enter(call, args);
  if (answer && answer->isObject() && answer->isMember("result")) return answer;
  return std::nullopt;
}

// The planned value of out-parameter `name`, or null.
inline Json::Value PlannedOut(const Answer& answer, const char* name) {
  return answer.isObject() ? answer["out"].get(name, Json::Value()) : Json::Value();
}

}  // namespace sandbox
