#include "sandbox/restore/prefetch.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace sandbox {
namespace {

// A producer of 0, 1, ... n-1 that throws after `failAfter` values (-1: never).
Prefetch<std::string>::Producer Counter(int n, int failAfter = -1) {
  return [n, failAfter, i = 0](std::string& out) mutable {
    if (i == failAfter) throw std::runtime_error("read failed at " + std::to_string(i));
    if (i == n) return false;
    out = std::to_string(i++);
    return true;
  };
}

TEST(PrefetchTest, GivesEveryValueInOrderWhateverTheBatchAndQueue) {
  struct Case {
    int n;
    std::size_t batch, depth;
  } cases[] = {{0, 4, 2}, {1, 4, 2}, {4, 4, 1}, {5, 4, 1}, {1000, 7, 3}, {1000, 512, 4}};
  for (const Case& c : cases) {
    Prefetch<std::string> ahead([&] { return Counter(c.n); }, c.batch, c.depth);
    std::string v = "storage of the caller";
    for (int i = 0; i < c.n; ++i) {
      ASSERT_TRUE(ahead.Next(v)) << c.n << " values, batch " << c.batch << ", at " << i;
      EXPECT_EQ(v, std::to_string(i));
    }
    EXPECT_FALSE(ahead.Next(v)) << c.n << " values, batch " << c.batch;
    EXPECT_FALSE(ahead.Next(v)) << "still ended";
  }
}

// Taken in place, a value must stay whole until the next call, even while
// the worker refills batches behind it, and the stream is still the whole one.
TEST(PrefetchTest, ValuesTakenInPlaceStayUntilTheNextCall) {
  for (std::size_t batch : {1, 3, 64}) {
    Prefetch<std::string> ahead([] { return Counter(500); }, batch, 2);
    for (int i = 0; i < 500; ++i) {
      const std::string* v = ahead.NextRef();
      ASSERT_NE(v, nullptr) << "batch " << batch << ", at " << i;
      const std::string seen = *v;
      std::this_thread::yield();  // the worker may fill another batch now
      EXPECT_EQ(*v, seen);
      EXPECT_EQ(*v, std::to_string(i));
    }
    EXPECT_EQ(ahead.NextRef(), nullptr) << "batch " << batch;
  }
  Prefetch<std::string> failing([] { return Counter(100, 5); }, 2, 1);
  for (int i = 0; i < 5; ++i) ASSERT_NE(failing.NextRef(), nullptr);
  EXPECT_THROW(failing.NextRef(), std::runtime_error);
}

TEST(PrefetchTest, FailureComesAfterTheValuesBeforeIt) {
  for (const char* where : {"open", "read"}) {
    const bool inOpen = std::string(where) == "open";
    Prefetch<std::string> ahead(
        [inOpen]() -> Prefetch<std::string>::Producer {
          if (inOpen) throw std::runtime_error("cannot open");
          return Counter(100, 10);
        },
        3, 2);
    std::string v;
    for (int i = 0; i < (inOpen ? 0 : 10); ++i) {
      ASSERT_TRUE(ahead.Next(v)) << where;
      EXPECT_EQ(v, std::to_string(i));
    }
    EXPECT_THROW(ahead.Next(v), std::runtime_error) << where;
  }
}

TEST(PrefetchTest, LeftEarlyStopsAWorkerThatWaitsOnAFullQueue) {
  // An endless stream: the destructor must end the worker, not wait for the end.
  Prefetch<std::string> ahead(
      [] {
        return [](std::string& out) {
          out = "x";
          return true;
        };
      },
      2, 1);
  std::string v;
  ASSERT_TRUE(ahead.Next(v));
  EXPECT_EQ(v, "x");
}

}  // namespace
}  // namespace sandbox
