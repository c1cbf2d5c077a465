// The configuration-backup log on the state database.
#include "platform/confbkp/log.h"

#include "sandbox/conflog/log_store.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/state/state.h"

#include <ctime>

namespace sandbox {
namespace {

const char kLogSchema[] =
    "CREATE TABLE IF NOT EXISTS confbkp_log("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  time INTEGER NOT NULL,"
    "  level INTEGER NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  event INTEGER NOT NULL,"
    "  arg1 TEXT NOT NULL, arg2 TEXT NOT NULL, arg3 TEXT NOT NULL, arg4 TEXT NOT NULL);";

void EnsureLogSchema() { EnsureSchema("confbkp_log", kLogSchema); }

}  // namespace

std::vector<ConfbkpLogEntry> ReadConfbkpLog() {
  EnsureLogSchema();
  Statement select(Db(),
                   "SELECT id, time, level, type, event, arg1, arg2, arg3, arg4 "
                   "FROM confbkp_log ORDER BY id");
  std::vector<ConfbkpLogEntry> entries;
  while (select.Step()) {
    ConfbkpLogEntry entry{select.Integer(0),
                          select.Integer(1),
                          static_cast<int>(select.Integer(2)),
                          static_cast<int>(select.Integer(3)),
                          static_cast<unsigned int>(select.Integer(4)),
                          {select.Text(5), select.Text(6), select.Text(7), select.Text(8)}};
    entries.push_back(entry);
  }
  return entries;
}

void ClearConfbkpLog() {
  EnsureLogSchema();
  WithTransaction([] { Statement(Db(), "DELETE FROM confbkp_log").Run(); });
}

}  // namespace sandbox

extern "C" int ConfbkpLogSet(int level, int type, unsigned int event, const char* arg1,
                             const char* arg2, const char* arg3, const char* arg4) {
  const char* texts[] = {arg1, arg2, arg3, arg4};
  Json::Value args;
  args["level"] = level;
  args["type"] = type;
  args["event"] = event;
  args["args"] = Json::Value(Json::arrayValue);
  for (const char* text : texts) args["args"].append(text ? Json::Value(text) : Json::Value());
  sandbox::EnsureLogSchema();
  if (auto answer = sandbox::Enter("ConfbkpLogSet", args)) return answer->get("result", -1).asInt();
  sandbox::WithTransaction([&] {
    sandbox::Statement insert(sandbox::Db(),
                              "INSERT INTO confbkp_log(time, level, type, event, arg1, arg2, "
                              "arg3, arg4) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    insert.Bind(1, static_cast<long long>(std::time(nullptr)))
        .Bind(2, static_cast<long long>(level))
        .Bind(3, static_cast<long long>(type))
        .Bind(4, static_cast<long long>(event));
    for (int i = 0; i < 4; ++i) insert.Bind(5 + i, std::string(texts[i] ? texts[i] : ""));
    insert.Run();
  });
  return 0;
}
