// Linked into every unit test program (cmake/unit_tests.cmake): a process
// forked by a test that returns into GoogleTest, instead of ending itself,
// ends at once with status 1. Otherwise the copy would finish the run in the
// parent's place and remove the premature-exit file while the parent itself
// had left mid-test (a test process that took the child's branch of a fork).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace {

class ForkedTestGuard : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo& test) override { Check(test, "started"); }
  void OnTestEnd(const testing::TestInfo& test) override { Check(test, "reached the end of"); }

 private:
  void Check(const testing::TestInfo& test, const char* what) const {
    if (getpid() == program_) return;
    std::fprintf(stderr, "forked copy of the test program (pid %d of %d) %s %s.%s; it ends here\n",
                 static_cast<int>(getpid()), static_cast<int>(program_), what,
                 test.test_suite_name(), test.name());
    std::fflush(stderr);
    _exit(1);
  }

  const pid_t program_ = getpid();
};

// Appended before main runs, so it needs no main of its own.
const bool kInstalled = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ForkedTestGuard);
  return true;
}();

}  // namespace
