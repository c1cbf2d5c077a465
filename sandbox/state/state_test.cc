#include "sandbox/state/state.h"

#include "sandbox/testing/temp_state.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sandbox {
namespace {

long long Counter() {
  Statement select(Db(), "SELECT value FROM counter WHERE id = 1");
  return select.Step() ? select.Integer(0) : -1;
}

void MakeCounter() {
  EnsureSchema("test_counter",
               "CREATE TABLE IF NOT EXISTS counter(id INTEGER PRIMARY KEY, value INTEGER);"
               "INSERT OR IGNORE INTO counter VALUES(1, 0);");
}

// Read-modify-write inside one transaction: lost updates show a broken lock.
void Increment() {
  WithTransaction([] {
    long long value = Counter();
    Statement(Db(), "UPDATE counter SET value = ?1 WHERE id = 1").Bind(1, value + 1).Run();
  });
}

// Runs `body` in a child process; true when it returned without throwing.
template <typename F>
pid_t Spawn(F body) {
  pid_t pid = fork();
  if (pid == 0) {
    int status = 0;
    try {
      body();
    } catch (const std::exception& e) {
      fprintf(stderr, "child %d: %s\n", getpid(), e.what());
      status = 1;
    }
    _exit(status);
  }
  return pid;
}

bool ExitedCleanly(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(StateTest, StateDirNeedsTheVariable) {
  TempStateDir state;
  unsetenv("VELT_SANDBOX_STATE");
  EXPECT_THROW(StateDir(), std::runtime_error);
  EXPECT_THROW(Db(), std::runtime_error);
}

TEST(StateTest, OpensTheDatabaseInWalMode) {
  TempStateDir state;
  EXPECT_EQ(StateDir(), state.Path());
  Statement mode(Db(), "PRAGMA journal_mode");
  ASSERT_TRUE(mode.Step());
  EXPECT_EQ(mode.Text(0), "wal");
  EXPECT_EQ(access((state.Path() + "/sandbox.db").c_str(), F_OK), 0);
}

TEST(StateTest, ATransactionThatThrowsLeavesNothing) {
  TempStateDir state;
  MakeCounter();
  EXPECT_THROW(WithTransaction([] {
                 Statement(Db(), "UPDATE counter SET value = 42").Run();
                 WithTransaction([] { throw std::runtime_error("inner"); });
               }),
               std::runtime_error);
  EXPECT_EQ(Counter(), 0);
  Increment();  // the connection is usable afterwards
  EXPECT_EQ(Counter(), 1);
}

// Whoever asks inside a transaction of its own, however deep, is told so: a
// reader hold taken there must not wait for a mark that waits for this very
// transaction.
TEST(StateTest, InTransactionHoldsAtEveryDepthAndOnlyThere) {
  TempStateDir state;
  const struct {
    const char* name;
    bool in;
    std::function<bool()> ask;
  } cases[] = {
      {"outside", false, [] { return InTransaction(); }},
      {"one level", true,
       [] {
         bool in = false;
         WithTransaction([&] { in = InTransaction(); });
         return in;
       }},
      {"nested", true,
       [] {
         bool in = false;
         WithTransaction([&] { WithTransaction([&] { in = InTransaction(); }); });
         return in;
       }},
      {"one level read", true,
       [] {
         bool in = false;
         WithReadTransaction([&] { in = InTransaction(); });
         return in;
       }},
      {"after a transaction", false,
       [] {
         WithTransaction([] {});
         return InTransaction();
       }},
      {"after one that threw", false,
       [] {
         try {
           WithTransaction([] { throw std::runtime_error("inner"); });
         } catch (const std::runtime_error&) {
         }
         return InTransaction();
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ask(), c.in) << c.name;
}

// A status call reads while a restore holds a service's write transaction:
// the read sees the last committed state and does not wait for the writer.
TEST(StateTest, AReadTransactionDoesNotWaitForAWriter) {
  TempStateDir state;
  MakeCounter();
  Increment();
  sqlite3* writer = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((state.Path() + "/sandbox.db").c_str(), &writer));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(writer, "BEGIN IMMEDIATE; UPDATE counter SET value = 42",
                                    nullptr, nullptr, nullptr));
  long long seen = -1;
  int txn = -1;
  WithReadTransaction([&] {
    seen = Counter();
    txn = sqlite3_txn_state(Db(), "main");
  });
  EXPECT_EQ(1, seen);
  EXPECT_EQ(SQLITE_TXN_READ, txn);
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr));
  sqlite3_close(writer);
  // Inside a write transaction it is part of it, and sees its writes.
  WithTransaction([&] {
    Statement(Db(), "UPDATE counter SET value = 7").Run();
    WithReadTransaction([&] { seen = Counter(); });
  });
  EXPECT_EQ(7, seen);
}

// Only CreateState makes a state: a read of a folder without one, or of a
// folder removed under a running process, finds nothing and leaves nothing.
TEST(StateTest, OnlyCreateStateMakesAState) {
  TempStateDir parent;
  const struct {
    const char* name;
    bool make_folder;
  } cases[] = {{"an empty folder", true}, {"a missing folder", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = parent.Path() + "/" + (c.make_folder ? "empty" : "missing");
    if (c.make_folder) {
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    }
    setenv("VELT_SANDBOX_STATE", dir.c_str(), 1);
    EXPECT_THROW(Db(), std::runtime_error);
    EXPECT_THROW(EnsureSchema("x", "CREATE TABLE IF NOT EXISTS x(a)"), std::runtime_error);
    struct stat info;
    EXPECT_EQ(stat(dir.c_str(), &info) == 0, c.make_folder);
    EXPECT_NE(stat((dir + "/sandbox.db").c_str(), &info), 0);
  }

  // A state in use whose folder goes away is not made again by its process.
  const std::string gone = parent.Path() + "/gone";
  setenv("VELT_SANDBOX_STATE", gone.c_str(), 1);
  CreateState();
  MakeCounter();
  Increment();
  CloseDb();
  ASSERT_EQ(system(("rm -rf '" + gone + "'").c_str()), 0);
  EXPECT_THROW(Increment(), std::runtime_error);
  struct stat info;
  EXPECT_NE(stat(gone.c_str(), &info), 0);
  setenv("VELT_SANDBOX_STATE", parent.Path().c_str(), 1);
}

// A process whose state is removed, or removed and made anew, while its
// connection stays open writes nowhere: its writes would reach a database no
// other process can open.
TEST(StateTest, AnOpenConnectionWritesNothingOnceItsStateIsGone) {
  TempStateDir parent;
  const struct {
    const char* name;
    bool made_again;
  } cases[] = {{"removed", false}, {"removed and made again", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = parent.Path() + "/state";
    setenv("VELT_SANDBOX_STATE", dir.c_str(), 1);
    CreateState();
    MakeCounter();
    Increment();
    EXPECT_FALSE(StateGone());
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    if (c.made_again) {
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      ASSERT_EQ(system(("touch '" + dir + "/sandbox.db'").c_str()), 0);
    }
    EXPECT_TRUE(StateGone());
    EXPECT_THROW(Increment(), std::runtime_error);
    // Reading what it had is still possible; only writing is refused.
    EXPECT_EQ(Counter(), 1);
    CloseDb();
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
  }
  setenv("VELT_SANDBOX_STATE", parent.Path().c_str(), 1);
  EXPECT_FALSE(StateGone());
  unsetenv("VELT_SANDBOX_STATE");
  EXPECT_TRUE(StateGone());
  setenv("VELT_SANDBOX_STATE", parent.Path().c_str(), 1);
}

// The state's files are the owner's alone, even under a umask that keeps nothing.
TEST(StateTest, CreateStateMakesPrivateFilesWhateverTheUmask) {
  TempStateDir parent;
  const std::string dir = parent.Path() + "/state";
  setenv("VELT_SANDBOX_STATE", dir.c_str(), 1);
  const mode_t old = umask(0);
  CreateState();
  MakeCounter();
  Increment();
  umask(old);
  const struct {
    std::string path;
    mode_t mode;
  } expected[] = {{dir, 0700},
                  {dir + "/sandbox.db", 0600},
                  {dir + "/sandbox.db-wal", 0600},
                  {dir + "/sandbox.db-shm", 0600}};
  for (const auto& e : expected) {
    struct stat info;
    ASSERT_EQ(stat(e.path.c_str(), &info), 0) << e.path;
    EXPECT_EQ(info.st_mode & 07777, e.mode) << e.path;
  }
  // A second CreateState keeps what the state holds.
  CloseDb();
  CreateState();
  EXPECT_EQ(Counter(), 1);
  CloseDb();
  setenv("VELT_SANDBOX_STATE", parent.Path().c_str(), 1);
}

TEST(StateTest, ASecondStateFolderIsASecondDatabase) {
  TempStateDir first;
  MakeCounter();
  Increment();
  {
    TempStateDir second;
    MakeCounter();
    EXPECT_EQ(Counter(), 0);
  }
  EXPECT_EQ(Counter(), 1);
}

TEST(StateTest, ChildrenAndParentWriteWithoutLosingUpdates) {
  TempStateDir state;
  MakeCounter();
  Increment();  // the parent holds an open connection across the forks
  constexpr int kChildren = 16;
  constexpr int kEach = 100;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(Spawn([] {
      for (int j = 0; j < kEach; ++j) {
        Increment();
        Counter();  // readers poll between writes
      }
    }));
  }
  for (int j = 0; j < kEach; ++j) Increment();
  for (pid_t pid : children) EXPECT_TRUE(ExitedCleanly(pid));
  EXPECT_EQ(Counter(), 1 + kEach + kChildren * kEach);
}

TEST(StateTest, ThreadsOfOneProcessKeepTheirTransactionsApart) {
  TempStateDir state;
  MakeCounter();
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&failures] {
      for (int i = 0; i < kEach; ++i) {
        try {
          Increment();
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Counter(), kThreads * kEach);
}

TEST(StateTest, AChildReopensWhileTheParentHoldsAStatement) {
  TempStateDir state;
  MakeCounter();
  Statement held(Db(), "SELECT value FROM counter");  // keeps the parent's connection open
  ASSERT_TRUE(held.Step());
  pid_t child = Spawn([] { Increment(); });
  EXPECT_TRUE(ExitedCleanly(child));
  held.Reset();
  Increment();
  EXPECT_EQ(Counter(), 2);
}

// A worker that outlives the process it was forked from must not run on SQLite
// state copied from it: it would hold none of its own locks, so another process
// closing the database as its last user would checkpoint and delete the WAL
// under the worker, and the worker's later writes would be lost.
TEST(StateTest, AGrandchildOutlivesItsParentAndKeepsWriting) {
  TempStateDir state;
  MakeCounter();
  CloseDb();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  constexpr int kEach = 200;
  pid_t parent = fork();
  if (parent == 0) {
    Increment();
    if (fork() == 0) {
      bool ok = true;
      try {
        for (int i = 0; i < kEach; ++i) Increment();
      } catch (const std::exception&) {
        ok = false;
      }
      char byte = ok ? 'y' : 'n';
      _exit(write(fds[1], &byte, 1) == 1 ? 0 : 1);
    }
    _exit(0);
  }
  close(fds[1]);
  ASSERT_TRUE(ExitedCleanly(parent));
  for (int i = 0; i < kEach; ++i) {
    Increment();
    CloseDb();  // each time perhaps the last user of the database
  }
  char byte = 0;
  EXPECT_EQ(read(fds[0], &byte, 1), 1);  // nothing when the worker crashed
  close(fds[0]);
  EXPECT_EQ(byte, 'y');
  EXPECT_EQ(Counter(), 1 + 2 * kEach);
}

// A process that opens the database while none holds it reads the whole
// write-ahead log back; so a process that wrote much empties the log as it
// exits, and one that wrote a little leaves its few frames.
TEST(StateTest, AWriterThatExitsLeavesTheLogEmptyOrSmall) {
  TempStateDir state;
  WithTransaction([] { Statement(Db(), "CREATE TABLE t(x TEXT)").Run(); });
  const std::string log = state.Path() + "/sandbox.db-wal";
  auto logSizeAfterAChildWrites = [&](int rows) {
    pid_t child = fork();
    if (child == 0) {
      for (int i = 0; i < rows; ++i) {
        WithTransaction(
            [] { Statement(Db(), "INSERT INTO t VALUES(hex(randomblob(2000)))").Run(); });
      }
      std::exit(0);  // a normal exit, as every request's
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct stat st;
    return stat(log.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  };
  EXPECT_EQ(logSizeAfterAChildWrites(500), 0);  // about 2 MiB written
  long long small = logSizeAfterAChildWrites(2);
  EXPECT_GT(small, 0);
  EXPECT_LE(small, 256 * 1024);
  Statement count(Db(), "SELECT count(*) FROM t");
  ASSERT_TRUE(count.Step());
  EXPECT_EQ(count.Integer(0), 502);
}

}  // namespace
}  // namespace sandbox
