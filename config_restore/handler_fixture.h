// Fixture of the restore handler tests: the sandbox's restore fixture (a backup
// file, and a local configuration that differs from it) plus log capture and
// helpers to call handlers and read the journal.
#pragma once

#include "sandbox/backup/restore/restore_fixture.h"
#include "sandbox/state/fault_plan.h"
#include "tests/support/log_capture.h"
#include "tests/support/module_call.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <string>
#include <vector>

namespace restore_test {

using testsupport::ParseJson;
using testsupport::Reply;

// A planned answer {"result": result, "out": out}.
inline Json::Value Answer(int result, const Json::Value& out = Json::Value()) {
  Json::Value answer;
  answer["result"] = result;
  if (!out.isNull()) answer["out"] = out;
  return answer;
}

// The "id" argument of every journalled call named `call`, in order.
inline std::vector<std::string> IdsOf(const std::string& call) {
  std::vector<std::string> ids;
  for (const sandbox::JournalEntry& entry : sandbox::JournalOf(call)) {
    ids.push_back(entry.args["id"].asString());
  }
  return ids;
}

// The calls of the journal from `names`, in the order they were made.
inline std::vector<std::string> CallsAmong(const std::vector<std::string>& names) {
  std::vector<std::string> calls;
  for (const sandbox::JournalEntry& entry : sandbox::ReadJournal()) {
    if (std::find(names.begin(), names.end(), entry.call) != names.end()) {
      calls.push_back(entry.call);
    }
  }
  return calls;
}

// True when the log holds `message` from the restore unit.
inline bool Logged(const testsupport::LogCapture& log, const std::string& message) {
  for (const testsupport::LogEntry& entry : log.entries()) {
    if (entry.unit == "config_restore" && entry.message == message) return true;
  }
  return false;
}

class HandlerTest : public sandbox::RestoreFixture {
 protected:
  void SetUp() override {
    sandbox::RestoreFixture::SetUp();
    sandbox::ClearJournal();
    log_.clear();
  }

  static Reply Call(APIHandler handler, const Json::Value& params,
                    const std::string& user = "admin") {
    testsupport::CallOptions options;
    options.user = user;
    return testsupport::Handle(handler, params, options);
  }

  // A session on the fixture's backup file, opened through the library.
  std::string OpenBackup() {
    const std::string id = Open(backup_file_);
    sandbox::ClearJournal();
    return id;
  }

  // True while the backup library still holds session `id`.
  static bool SessionExists(const std::string& id) {
    std::string version;
    const bool exists = VELT::Backup::ConfigRestore::taskVersionGet(id, version) == 0;
    return exists;
  }

  testsupport::LogCapture log_;
};

}  // namespace restore_test
