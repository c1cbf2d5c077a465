// Planned answers read one way.
#include "sandbox/state/planned_answer.h"

#include "sandbox/state/fault_points.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace sandbox {
namespace {

bool IsStep(const FaultPoint& point, const std::string& member) {
  const std::string steps = std::string(",") + point.steps + ",";
  return !member.empty() && steps.find("," + member + ",") != std::string::npos;
}

// "match", "pass", "hold" and "throw" are the plan's own members (fault_plan.h):
// they choose the calls an answer is for, and when, and say nothing of what the
// call gives.
bool OnlySteps(const FaultPoint& point, const Answer& answer) {
  bool any = false;
  for (const std::string& member : answer.getMemberNames()) {
    if (member == "match" || member == "pass" || member == "hold" || member == "throw") continue;
    if (!IsStep(point, member)) return false;
    any = true;
  }
  return any;
}

}  // namespace

std::optional<Planned> Plan(const char* call, const Json::Value& args) {
  std::optional<Answer> answer = Enter(call, args);
  if (!answer) return std::nullopt;
  const FaultPoint* point = FindFaultPoint(call);
  if (!point) throw std::logic_error(std::string("not a fault point: ") + call);
  const bool replaces = !answer->isObject() || !OnlySteps(*point, *answer);
  return Planned{std::move(*answer), replaces};
}

std::optional<Answer> PlannedResult(const char* call, const Json::Value& args) {
  std::optional<Planned> planned = Plan(call, args);
  if (!planned || !planned->replaces) return std::nullopt;
  return std::move(planned->answer);
}

Json::Value ResultOf(const Answer& answer, const Json::Value& failure, const Json::Value& success) {
  if (!answer.isObject()) return failure;
  if (answer.isMember("result")) return answer["result"];
  if (!success.isNull() && answer["out"].isObject()) return success;
  return failure;
}

Json::Value PlannedOut(const Answer& answer, const char* name) {
  return answer.isObject() ? answer["out"].get(name, Json::Value()) : Json::Value();
}

int PlannedErrno(const Answer& answer, int fallback) {
  return answer.isObject() && answer["errno"].isInt() ? answer["errno"].asInt() : fallback;
}

}  // namespace sandbox
