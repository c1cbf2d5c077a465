// Task records on the state database. Each write is one transaction that
// upserts one column or one property, so writers of one record in different
// processes never overwrite each other's work. A handle holds its record from
// its first read until it is destroyed, and the finished mark waits for the
// holds of other processes (reader_hold.h).
#include "platform/taskmanager/task.h"

#include "sandbox/state/fault_plan.h"
#include "sandbox/state/json_text.h"
#include "sandbox/state/state.h"
#include "sandbox/taskmanager/reader_hold.h"
#include "sandbox/taskmanager/task_store.h"

namespace QOR {
namespace {

using sandbox::Answer;
using sandbox::Statement;

Json::Value Args(const std::string& owner, const std::string& id) {
  Json::Value args;
  args["owner"] = owner;
  args["id"] = id;
  return args;
}

std::optional<Answer> Enter(const char* call, const Json::Value& args) {
  sandbox::EnsureTaskSchema();
  return sandbox::Enter(call, args);
}

bool ResultBool(const Answer& answer) { return answer.get("result", false).asBool(); }

// Creates the record if this is its first write (the caller holds a transaction).
void CreateIfMissing(const std::string& owner, const std::string& id) {
  Statement insert(sandbox::Db(),
                   "INSERT INTO task(id, owner) VALUES(?1, ?2) ON CONFLICT(id) DO NOTHING");
  insert.Bind(1, id).Bind(2, owner).Run();
}

// The stored text of property `name`, or nothing.
std::optional<std::string> PropertyText(const std::string& id, const std::string& name) {
  Statement select(sandbox::Db(),
                   "SELECT value FROM task_property WHERE task_id = ?1 AND name = ?2");
  select.Bind(1, id).Bind(2, name);
  if (!select.Step()) return std::nullopt;
  return select.Text(0);
}

// Column `column` of the record, or `def` when there is no record.
long long Column(const std::string& id, const char* sql, long long def) {
  Statement select(sandbox::Db(), sql);
  select.Bind(1, id);
  return select.Step() ? select.Integer(0) : def;
}

}  // namespace

Task::Task(const std::string& owner, const std::string& id) : owner_(owner), id_(id) {
  Enter("Task::Task", Args(owner_, id_));
}

Task::~Task() { sandbox::ReleaseHold(this); }

bool Task::setCreatePid(int pid) {
  Json::Value args = Args(owner_, id_);
  args["pid"] = pid;
  if (std::optional<Answer> answer = Enter("Task::setCreatePid", args)) return ResultBool(*answer);
  sandbox::WithTransaction([&] {
    CreateIfMissing(owner_, id_);
    Statement(sandbox::Db(), "UPDATE task SET create_pid = ?2 WHERE id = ?1")
        .Bind(1, id_)
        .Bind(2, static_cast<long long>(pid))
        .Run();
  });
  return true;
}

bool Task::setProperty(const std::string& name, const Json::Value& value) {
  Json::Value args = Args(owner_, id_);
  args["name"] = name;
  args["value"] = value;
  if (std::optional<Answer> answer = Enter("Task::setProperty", args)) return ResultBool(*answer);
  sandbox::WithTransaction([&] {
    CreateIfMissing(owner_, id_);
    Statement(sandbox::Db(),
              "INSERT INTO task_property(task_id, name, value) VALUES(?1, ?2, ?3) "
              "ON CONFLICT(task_id, name) DO UPDATE SET value = excluded.value")
        .Bind(1, id_)
        .Bind(2, name)
        .Bind(3, sandbox::JsonText(value))
        .Run();
  });
  return true;
}

// `keep` has no meaning here: a record stays until remove().
bool Task::finish(bool keep) {
  Json::Value args = Args(owner_, id_);
  args["keep"] = keep;
  if (std::optional<Answer> answer = Enter("Task::finish", args)) return ResultBool(*answer);
  // A poll that read the record unfinished still finds its creator (this
  // process, mostly) alive, and the mark unset, until it has answered.
  sandbox::WithReadersDone(id_, [&] {
    sandbox::WithTransaction([&] {
      CreateIfMissing(owner_, id_);
      Statement(sandbox::Db(), "UPDATE task SET finished = 1 WHERE id = ?1").Bind(1, id_).Run();
    });
  });
  return true;
}

bool Task::isFinished() const {
  sandbox::HoldForReading(this, id_);
  if (std::optional<Answer> answer = Enter("Task::isFinished", Args(owner_, id_))) {
    return ResultBool(*answer);
  }
  return Column(id_, "SELECT finished FROM task WHERE id = ?1", 0) != 0;
}

int Task::getCreatePid() const {
  sandbox::HoldForReading(this, id_);
  if (std::optional<Answer> answer = Enter("Task::getCreatePid", Args(owner_, id_))) {
    return answer->get("result", 0).asInt();
  }
  return static_cast<int>(Column(id_, "SELECT create_pid FROM task WHERE id = ?1", 0));
}

bool Task::hasProperty(const std::string& name) const {
  sandbox::HoldForReading(this, id_);
  Json::Value args = Args(owner_, id_);
  args["name"] = name;
  if (std::optional<Answer> answer = Enter("Task::hasProperty", args)) return ResultBool(*answer);
  return PropertyText(id_, name).has_value();
}

namespace {

// The property's value, or a planned answer's "result"; null when absent.
Json::Value Read(const QOR::Task* handle, const char* call, const std::string& owner,
                 const std::string& id, const std::string& name, const Json::Value& def) {
  sandbox::HoldForReading(handle, id);
  Json::Value args = Args(owner, id);
  args["name"] = name;
  args["default"] = def;
  if (std::optional<Answer> answer = Enter(call, args)) return answer->get("result", def);
  std::optional<std::string> text = PropertyText(id, name);
  return text ? sandbox::ParseJson(*text) : Json::Value();
}

}  // namespace

// A property of another JSON type than asked reads as absent: nothing is coerced.
int Task::getIntProperty(const std::string& name, int def) const {
  Json::Value value = Read(this, "Task::getIntProperty", owner_, id_, name, def);
  if (value.isInt()) return value.asInt();
  return def;
}

bool Task::getBoolProperty(const std::string& name, bool def) const {
  Json::Value value = Read(this, "Task::getBoolProperty", owner_, id_, name, def);
  return value.isBool() ? value.asBool() : def;
}

std::string Task::getStringProperty(const std::string& name, const std::string& def) const {
  Json::Value value = Read(this, "Task::getStringProperty", owner_, id_, name, def);
  return value.isString() ? value.asString() : def;
}

Json::Value Task::getProperty(const std::string& name) const {
  return Read(this, "Task::getProperty", owner_, id_, name, Json::Value());
}

bool Task::remove() {
  if (std::optional<Answer> answer = Enter("Task::remove", Args(owner_, id_))) {
    return ResultBool(*answer);
  }
  bool removed = false;
  sandbox::WithTransaction([&] {
    Statement(sandbox::Db(), "DELETE FROM task WHERE id = ?1").Bind(1, id_).Run();
    removed = sqlite3_changes(sandbox::Db()) > 0;
  });
  return removed;
}

std::string TaskUtil::getUniqueID(const std::string& owner, const std::string& prefix) {
  Json::Value args;
  args["owner"] = owner;
  args["prefix"] = prefix;
  if (std::optional<Answer> answer = Enter("TaskUtil::getUniqueID", args)) {
    return answer->get("result", "").asString();
  }
  std::string id;
  sandbox::WithTransaction([&] {
    sqlite3* db = sandbox::Db();
    Statement select(db, "SELECT last FROM task_counter WHERE prefix = ?1");
    select.Bind(1, prefix);
    long long last = select.Step() ? select.Integer(0) : 0;
    // Skips numbers whose id a record already has (one written with a chosen id).
    do {
      id = prefix + std::to_string(++last);
    } while (sandbox::TaskExists(id));
    Statement(db,
              "INSERT INTO task_counter(prefix, last) VALUES(?1, ?2) "
              "ON CONFLICT(prefix) DO UPDATE SET last = excluded.last")
        .Bind(1, prefix)
        .Bind(2, last)
        .Run();
  });
  return id;
}

}  // namespace QOR
