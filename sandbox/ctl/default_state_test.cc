#include "sandbox/ctl/default_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Restores VELT_SANDBOX_STATE as it was when the test began.
class StateVariable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("VELT_SANDBOX_STATE")) saved_ = v, had_ = true;
  }
  void TearDown() override {
    if (had_)
      setenv("VELT_SANDBOX_STATE", saved_.c_str(), 1);
    else
      unsetenv("VELT_SANDBOX_STATE");
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST_F(StateVariable, FallbackFillsAnUnsetOrEmptyVariable) {
  for (const char* before : {static_cast<const char*>(nullptr), ""}) {
    if (before)
      setenv("VELT_SANDBOX_STATE", before, 1);
    else
      unsetenv("VELT_SANDBOX_STATE");
    EXPECT_EQ(sandbox::UseStateFolderOr("/checkout/state"), "/checkout/state");
    EXPECT_STREQ(std::getenv("VELT_SANDBOX_STATE"), "/checkout/state");
  }
}

TEST_F(StateVariable, VariableOverridesTheFallback) {
  setenv("VELT_SANDBOX_STATE", "/elsewhere", 1);
  EXPECT_EQ(sandbox::UseStateFolderOr("/checkout/state"), "/elsewhere");
  EXPECT_STREQ(std::getenv("VELT_SANDBOX_STATE"), "/elsewhere");
}

}  // namespace
