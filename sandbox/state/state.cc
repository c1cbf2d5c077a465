// The state database connection of this process, its transactions and statements.
#include "sandbox/state/state.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

namespace sandbox {
namespace {

// The busy handler waits in short naps, so that a process that lost the race for
// the write lock is back within a millisecond once the lock is free; SQLite's own
// timeout sleeps up to 100 ms at a time, which lets a few processes starve.
constexpr int kBusyNapMaxMicros = 1000;
constexpr int kBusyNaps = 10000;  // several seconds in all
// How long a write waits for the database in all before it gives up.
constexpr auto kBusyGiveUp = std::chrono::seconds(120);

const char kBaseSchema[] =
    "CREATE TABLE IF NOT EXISTS fault("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  call TEXT NOT NULL,"
    "  answer TEXT NOT NULL,"
    "  remaining INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS fault_call ON fault(call, id);"
    "CREATE TABLE IF NOT EXISTS journal("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  pid INTEGER NOT NULL,"
    "  call TEXT NOT NULL,"
    "  args TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS journal_call ON journal(call, seq);";

// One connection per process, shared by its threads (SQLite's serialized mode);
// `mutex` keeps the threads' transactions apart.
struct Connection {
  std::recursive_mutex mutex;
  sqlite3* db = nullptr;
  pid_t pid = 0;
  std::string path;
  dev_t dev = 0;  // the database file opened, to know it when it is gone
  ino_t ino = 0;
  int depth = 0;  // nesting of WithTransaction
  std::set<std::string> schemas;
};

Connection& Conn() {
  static Connection* conn = new Connection();  // never destroyed: used from atexit paths
  return *conn;
}

[[noreturn]] void Fail(sqlite3* db, const std::string& what) {
  throw std::runtime_error(what + ": " + (db ? sqlite3_errmsg(db) : "no database"));
}

bool IsBusy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

void Pause(int attempt) {
  std::this_thread::sleep_for(std::chrono::milliseconds(attempt < 10 ? 1 : 10));
}

// Runs a script, retrying while another process holds the database.
void ExecRetrying(sqlite3* db, const char* sql, const char* what) {
  auto start = std::chrono::steady_clock::now();
  for (int attempt = 0;; ++attempt) {
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    sqlite3_free(message);
    if (rc == SQLITE_OK) return;
    if (!IsBusy(rc) || std::chrono::steady_clock::now() - start > kBusyGiveUp) Fail(db, what);
    Pause(attempt);
  }
}

// Closes the connection if this process opened it and no transaction is open.
// Unless `force`, a connection with a live statement stays open; with `force` it
// closes once its last statement is finalized.
void CloseLocked(Connection& c, bool force) {
  if (c.db && c.pid == getpid() && c.depth == 0) {
    if (force) {
      sqlite3_close_v2(c.db);
    } else if (sqlite3_close(c.db) != SQLITE_OK) {
      return;
    }
  }
  // A connection inherited from the parent is abandoned, never closed: closing
  // would touch the parent's locks and shared memory.
  c.db = nullptr;
  c.pid = 0;
  c.path.clear();
  c.depth = 0;
  c.schemas.clear();
}

// A child must not start with SQLite state copied from its parent (open files,
// the mapped WAL index), so the connection is closed before a fork when idle.
void PrepareFork() {
  Connection& c = Conn();
  c.mutex.lock();
  if (c.depth == 0) CloseLocked(c, false);
}
void ParentAfterFork() { Conn().mutex.unlock(); }
// The child's only thread is the forking one, but the mutex records the parent
// thread's id as owner and would refuse the child's unlock: start it afresh.
void ChildAfterFork() { new (&Conn().mutex) std::recursive_mutex(); }

int BusyHandler(void*, int count) {
  if (count >= kBusyNaps) return 0;
  thread_local unsigned seed = static_cast<unsigned>(getpid());
  seed = seed * 1103515245u + 12345u;
  int nap = std::min(kBusyNapMaxMicros, 20 * (count + 1)) / 2 +
            static_cast<int>((seed >> 16) % (kBusyNapMaxMicros / 2));
  std::this_thread::sleep_for(std::chrono::microseconds(nap));
  return 1;
}

// A process that opens the database while no other holds it open rebuilds
// the log's shared index by reading back every frame of the write-ahead log.
// The log is never emptied by closing (connections live until exit), so
// whoever leaves more than a few frames behind empties it on the way out:
// the next process then reads back little or nothing. A few frames stay,
// because emptying costs the next writer a synced log header. It never
// waits: when another process is busy in the database, that one (or a later
// one) empties the log instead.
constexpr off_t kLogKeptBytes = 256 * 1024;

void EmptyLogAtExit() {
  Connection& c = Conn();
  std::unique_lock<std::recursive_mutex> lock(c.mutex, std::try_to_lock);
  if (!lock.owns_lock() || !c.db || c.pid != getpid() || c.depth != 0) return;
  struct stat log;
  if (stat((c.path + "/sandbox.db-wal").c_str(), &log) != 0 || log.st_size <= kLogKeptBytes) {
    return;
  }
  sqlite3_busy_handler(c.db, nullptr, nullptr);
  sqlite3_wal_checkpoint_v2(c.db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_handler(c.db, BusyHandler, nullptr);
}

void OpenLocked(Connection& c, const std::string& dir) {
  static std::once_flag atfork;
  std::call_once(atfork, [] {
    pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork);
    std::atexit(EmptyLogAtExit);
  });

  // Never SQLITE_OPEN_CREATE: a process that outlives its state (a worker of a
  // stopped appliance) or a tool that only reads must not make a new one.
  std::string file = dir + "/sandbox.db";
  struct stat info;
  if (stat(file.c_str(), &info) != 0) {
    throw std::runtime_error("no state in " + dir + " (sandboxctl init makes one)");
  }
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + file + ": " + message);
  }
  sqlite3_busy_handler(db, BusyHandler, nullptr);
  c.db = db;
  c.pid = getpid();
  c.path = dir;
  c.dev = info.st_dev;
  c.ino = info.st_ino;
  c.depth = 0;
  c.schemas.clear();
  try {
    ExecRetrying(db, "PRAGMA journal_mode=WAL", "journal mode");
    ExecRetrying(db, "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON", "pragmas");
  } catch (...) {
    sqlite3_close(db);
    c.db = nullptr;
    throw;
  }
}

}  // namespace

std::string StateDir() {
  const char* dir = std::getenv("VELT_SANDBOX_STATE");
  if (!dir || !*dir) throw std::runtime_error("VELT_SANDBOX_STATE is not set");
  return dir;
}

sqlite3* Db() {
  std::string dir = StateDir();
  Connection& c = Conn();
  std::lock_guard<std::recursive_mutex> lock(c.mutex);
  if (c.db && (c.pid != getpid() || c.path != dir)) CloseLocked(c, true);
  if (!c.db) {
    OpenLocked(c, dir);
    EnsureSchema("base", kBaseSchema);
  }
  return c.db;
}

void CreateState() {
  std::string dir = StateDir();
  if (mkdir(dir.c_str(), 0700) == 0) {
    chmod(dir.c_str(), 0700);  // the umask may have taken bits the owner needs
  } else if (errno != EEXIST) {
    throw std::runtime_error("cannot create the state folder " + dir + ": " + std::strerror(errno));
  }
  // SQLite gives its write-ahead log and shared index the database file's mode.
  std::string file = dir + "/sandbox.db";
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    int changed = fchmod(fd, 0600);
    int saved = errno;
    close(fd);
    if (changed != 0) {
      unlink(file.c_str());
      throw std::runtime_error("cannot set the mode of " + file + ": " + std::strerror(saved));
    }
  } else if (errno != EEXIST) {
    throw std::runtime_error("cannot create " + file + ": " + std::strerror(errno));
  }
  Db();
}

void CloseDb() {
  Connection& c = Conn();
  std::lock_guard<std::recursive_mutex> lock(c.mutex);
  CloseLocked(c, true);
}

void EnsureSchema(const char* part, const char* sql) {
  sqlite3* db = Db();
  Connection& c = Conn();
  std::lock_guard<std::recursive_mutex> lock(c.mutex);
  if (c.schemas.count(part)) return;
  std::string message;
  auto apply = [&] {
    char* text = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &text);
    message = text ? text : "unknown error";
    sqlite3_free(text);
    return rc;
  };
  auto fail = [&] { throw std::runtime_error(std::string("schema of ") + part + ": " + message); };
  if (c.depth > 0) {  // part of the enclosing transaction
    if (apply() != SQLITE_OK) fail();
  } else {
    // A deferred transaction: where the tables exist already (every process
    // but the first), the script only reads and takes no write lock.
    auto start = std::chrono::steady_clock::now();
    for (int attempt = 0;; ++attempt) {
      ExecRetrying(db, "BEGIN", "begin");
      int rc = apply();
      if (rc == SQLITE_OK && (rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr))) {
        message = sqlite3_errmsg(db);
      }
      if (rc == SQLITE_OK) break;
      if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      if (!IsBusy(rc) || std::chrono::steady_clock::now() - start > kBusyGiveUp) fail();
      Pause(attempt);
    }
  }
  c.schemas.insert(part);
}

namespace {

// True while the database file at the connection's folder is the one it opened.
bool StillHere(const Connection& c) {
  struct stat info;
  return stat((c.path + "/sandbox.db").c_str(), &info) == 0 && info.st_dev == c.dev &&
         info.st_ino == c.ino;
}

void RunTransaction(const char* begin, bool writes, const std::function<void()>& body) {
  sqlite3* db = Db();
  Connection& c = Conn();
  std::lock_guard<std::recursive_mutex> lock(c.mutex);
  if (c.depth > 0) {  // nested: part of the enclosing transaction
    ++c.depth;
    try {
      body();
    } catch (...) {
      --c.depth;
      throw;
    }
    --c.depth;
    return;
  }
  // An open connection still reaches a state removed (or made again) since:
  // what a process that outlived its state writes would be read by nobody.
  if (writes && !StillHere(c)) throw std::runtime_error("the state in " + c.path + " is gone");
  ExecRetrying(db, begin, "begin");
  c.depth = 1;
  try {
    body();
    ExecRetrying(db, "COMMIT", "commit");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    c.depth = 0;
    throw;
  }
  c.depth = 0;
}

}  // namespace

void WithTransaction(const std::function<void()>& body) {
  RunTransaction("BEGIN IMMEDIATE", true, body);
}

void WithReadTransaction(const std::function<void()>& body) {
  RunTransaction("BEGIN", false, body);
}

bool StateGone() {
  const char* dir = std::getenv("VELT_SANDBOX_STATE");
  if (!dir || !*dir) return true;
  Connection& c = Conn();
  std::lock_guard<std::recursive_mutex> lock(c.mutex);
  if (c.db && c.pid == getpid() && c.path == dir) return !StillHere(c);
  return access((std::string(dir) + "/sandbox.db").c_str(), F_OK) != 0;
}

bool InTransaction() {
  Connection& c = Conn();
  // Another thread's transaction holds the mutex: this one waits it out.
  std::lock_guard<std::recursive_mutex> lock(c.mutex);
  return c.db && c.pid == getpid() && c.depth > 0;
}

Statement::Statement(sqlite3* db, const char* sql) : stmt_(nullptr) {
  auto start = std::chrono::steady_clock::now();
  for (int attempt = 0;; ++attempt) {
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    if (rc == SQLITE_OK) return;
    if (!IsBusy(rc) || std::chrono::steady_clock::now() - start > kBusyGiveUp) {
      Fail(db, std::string("prepare ") + sql);
    }
    Pause(attempt);
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::Bind(int index, const std::string& value) {
  if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    Fail(sqlite3_db_handle(stmt_), "bind");
  }
  return *this;
}

Statement& Statement::Bind(int index, long long value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) Fail(sqlite3_db_handle(stmt_), "bind");
  return *this;
}

bool Statement::Step() {
  auto start = std::chrono::steady_clock::now();
  for (int attempt = 0;; ++attempt) {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    sqlite3* db = sqlite3_db_handle(stmt_);
    // Outside a transaction a busy statement can simply start again.
    bool retry = IsBusy(rc) && sqlite3_get_autocommit(db) &&
                 std::chrono::steady_clock::now() - start < kBusyGiveUp;
    if (!retry) Fail(db, std::string("step ") + sqlite3_sql(stmt_));
    sqlite3_reset(stmt_);
    Pause(attempt);
  }
}

void Statement::Run() {
  while (Step()) {
  }
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::Text(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

long long Statement::Integer(int column) const { return sqlite3_column_int64(stmt_, column); }

}  // namespace sandbox
