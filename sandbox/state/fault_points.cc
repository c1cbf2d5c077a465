// The fault points of every sandbox platform library.
#include "sandbox/state/fault_points.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

namespace sandbox {
namespace {

constexpr char kBool[] = R"("result": bool)";
constexpr char kNone[] = "nothing: journalled only";

// clang-format off
const std::vector<FaultPoint> kPoints = {
    // libwebapi-QOR5
    {"APIRequest::GetParam", R"("result": the value)", ""},
    {"APIRequest::HasParam", kBool, ""},
    {"APIRequest::GetAndCheckString", R"("result": {"value", "set", "invalid"})", ""},
    {"APIRequest::GetAndCheckBool", R"("result": {"value", "set", "invalid"})", ""},
    {"APIRequest::GetAndCheckUnitArray", R"("result": {"value", "set", "invalid"})", ""},
    {"APIRequest::GetLoginUserName", R"("result": string)", ""},
    {"APIValidator::IsEqual", kBool, ""},
    {"APIResponse::SetSuccess", kNone, ""},
    {"APIResponse::SetError", kNone, ""},
    {"APIResponse::SetEnableOutput", kNone, ""},
    {"APIDownload::APIDownload", kNone, ""},
    {"APIDownload::SetHeader", kBool, ""},
    {"APIDownload::SetXSendFileDisabled", kNone, ""},
    {"APIDownload::Output", kBool, ""},
    // libtaskmanager
    {"Task::Task", kNone, ""},
    {"Task::setCreatePid", kBool, ""},
    {"Task::setProperty", kBool, ""},
    {"Task::finish", kBool, ""},
    {"Task::isFinished", kBool, ""},
    {"Task::getCreatePid", R"("result": pid)", ""},
    {"Task::hasProperty", kBool, ""},
    {"Task::getIntProperty", R"("result": the value)", ""},
    {"Task::getBoolProperty", R"("result": the value)", ""},
    {"Task::getStringProperty", R"("result": the value)", ""},
    {"Task::getProperty", R"("result": the value)", ""},
    {"Task::remove", kBool, ""},
    {"TaskUtil::getUniqueID", R"("result": string)", ""},
    // libveltcore
    {"VLIBCProcFork", R"("result": pid, "errno", "file", "line")", ""},
    {"VLIBCProcAlive", R"("result": 0 or 1)", ""},
    {"VLIBCExec", R"("result": exit status, "errno", "file", "line")", ""},
    {"VLIBCSzListAlloc", R"("errno", "file", "line": the allocation fails)", ""},
    {"VLIBCSzListPush", R"("result": int, "errno", "file", "line")", ""},
    {"VLIBCSzListFree", kNone, ""},
    // libveltconf-backup
    {"ConfbkpLogSet", R"("result": int)", ""},
    // libveltbackup-util
    {"TempManager::maxVolume", R"("out": {"path"}, "result": null for no volume)", ""},
    {"ScopedTempFolder::create", R"("result": false fails the folder, "errno")", ""},
    {"removeAll", kBool, ""},
    // libveltbackup-si
    {"ConfigBackup::getBackupServiceList", R"("result": bool, "out": {"services": [{"id", "text"}]})", ""},
    {"ConfigBackup::exportCfx", R"("result": bool, "errno")", ""},
    {"ConfigBackup::getCfxDefaultFileName", R"("result": string)", ""},
    {"System::canBackup", R"("result": bool, "out": {"action"})", ""},
    {"System::canRestore", R"("result": bool, "out": {"action"})", ""},
    {"ConfigRestore::taskGet", kBool, ""},
    {"ConfigRestore::taskCreate", R"("result": code, "out": {"os_name", "id"})", ""},
    {"ConfigRestore::storeCopy", R"("errno": the copy fails)", ""},
    {"ConfigRestore::taskVersionGet", R"("result": code, "out": {"version"})", ""},
    {"ConfigRestore::taskTreeGet", R"("result": code, "out": {"tree"})", ""},
    {"ConfigRestore::taskUGConflictList", R"("result": code, "out": {"limit", "error", "listing"})", ""},
    {"ConfigRestore::taskAccountCheck", R"("result": code, "out": {"error"})", ""},
    {"ConfigRestore::taskSessionCheck", R"("result": code)", ""},
    {"ConfigRestore::taskRemove", R"("result": code)", ""},
    {"ConfigRestore::taskStatusGet", R"("result": code, "out": {"status"})", ""},
    {"Job::setParam", kBool, ""},
    {"JobController::addJob", R"("result": code, "out": {"id", "status"})", ""},
    {"JobController::getJob", R"("result": code, "out": {"status"})", ""},
    {"restore.applyService", R"("result": false fails the service; "wait_ms" before it, "sleep_ms" inside its transaction, "hold_in_transaction": a fifo to be held at once its rows are applied, "row_wait_us" before each of its rows)", "wait_ms,sleep_ms,hold_in_transaction,row_wait_us"},
};
// clang-format on

std::string Lower(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Levenshtein distance, case folded: a slip of the keyboard or of the case is
// what a person gets wrong in a call name.
size_t Distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

const std::vector<FaultPoint>& FaultPoints() { return kPoints; }

const FaultPoint* FindFaultPoint(const std::string& call) {
  for (const FaultPoint& point : kPoints) {
    if (call == point.call) return &point;
  }
  return nullptr;
}

std::vector<std::string> CloseFaultPoints(const std::string& call) {
  const std::string wanted = Lower(call);
  const size_t most = std::max<size_t>(2, wanted.size() / 4);
  std::vector<std::pair<size_t, std::string>> close;
  for (const FaultPoint& point : kPoints) {
    const std::string name = Lower(point.call);
    // A name given without its class ("setProperty") is close to every class's.
    const size_t colon = name.rfind("::");
    const bool bare =
        colon != std::string::npos && name.compare(colon + 2, std::string::npos, wanted) == 0;
    const size_t distance = bare ? 0 : Distance(wanted, name);
    if (distance <= most) close.emplace_back(distance, point.call);
  }
  std::stable_sort(close.begin(), close.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  for (auto& entry : close) names.push_back(std::move(entry.second));
  return names;
}

}  // namespace sandbox
