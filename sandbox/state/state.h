// The sandbox appliance's state: one SQLite database in the state folder, shared
// by every process (requests, export workers, the job runner, sandboxctl).
#pragma once

#include <sqlite3.h>

#include <functional>
#include <string>

namespace sandbox {

// The state folder: $VELT_SANDBOX_STATE. Throws std::runtime_error when unset.
std::string StateDir();

// This process's connection to the state's existing database (opened on first
// use, again after a fork; WAL mode, busy timeout, foreign keys on). Creates the
// base schema. Throws std::runtime_error when the folder or its database does
// not exist: only CreateState makes a state.
sqlite3* Db();

// Makes the state folder (mode 0700) and its database (mode 0600, and so its
// write-ahead log and shared index) where they do not exist yet, whatever the
// umask; an existing state is kept as it is. Then opens it as Db() does.
void CreateState();

// Creates the tables of one part of the sandbox the first time a process asks;
// `sql` is a script of CREATE ... IF NOT EXISTS statements.
void EnsureSchema(const char* part, const char* sql);

// Runs `body` in one write transaction (BEGIN IMMEDIATE ... COMMIT), retrying
// while the database is busy; rolls back and rethrows when `body` throws.
// Throws std::runtime_error without writing when the state's database is no
// longer the one this process opened (the state was removed, or made anew).
void WithTransaction(const std::function<void()>& body);

// Runs `body`, which only reads, in one read transaction (a deferred BEGIN):
// one snapshot of the database that never waits for a writer's transaction.
// Inside WithTransaction it is part of that transaction.
void WithReadTransaction(const std::function<void()>& body);

// True when this process can no longer record anything in its state: no state
// folder is named, its database is missing, or it is not the one this
// process's connection opened.
bool StateGone();

// True while the calling thread is inside WithTransaction.
bool InTransaction();

// Closes this process's connection; the next Db() opens it again.
void CloseDb();

// A prepared statement with binding and stepping helpers; finalized on destruction.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, const std::string& value);
  Statement& Bind(int index, long long value);
  // True while a row is available; throws std::runtime_error on an error.
  bool Step();
  // Runs to completion; throws on an error.
  void Run();
  void Reset();

  std::string Text(int column) const;
  long long Integer(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

}  // namespace sandbox
