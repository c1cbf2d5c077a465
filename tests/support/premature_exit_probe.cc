// A GoogleTest program whose tests end the process in the ways a faulty test
// can; tests/support/premature_exit_guard_test.py runs it under the guard. Its
// tests are not registered with CTest: each is run on purpose, by name.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace {

TEST(Probe, Finishes) { EXPECT_EQ(2 + 2, 4); }

// The export worker's pattern: the child ends itself, the test carries on.
TEST(Probe, ForkedChildCallsUnderscoreExit) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The fault the guards are for: the test process leaves as the child would,
// and the forked copy carries on with the test.
TEST(Probe, ForkedCopyCarriesOnWithTheTest) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child != 0) _exit(0);
  EXPECT_EQ(2 + 2, 4);
}

TEST(Probe, Fails) { ADD_FAILURE() << "the probe's failing test"; }

// What a test process does when it takes the forked child's branch.
TEST(Probe, CallsUnderscoreExitWithStatus0) { _exit(0); }

TEST(Probe, CallsExitWithStatus0) { std::exit(0); }

TEST(Probe, CallsUnderscoreExitWithStatus3) { _exit(3); }

}  // namespace
