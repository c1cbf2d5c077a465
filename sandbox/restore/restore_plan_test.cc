#include "sandbox/restore/restore_plan.h"

#include <gtest/gtest.h>

namespace sandbox {
namespace {

TEST(ResolveServiceTextTest, GoodSelections) {
  struct Case {
    const char* text;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"", {}},
      {"user", {"user"}},
      {"network,user,time", {"network", "user", "time"}},
      {"user,group,user", {"user", "group"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ids = {"stale"};
    std::string unknown;
    EXPECT_TRUE(ResolveServiceText(c.text, ids, unknown)) << c.text;
    EXPECT_EQ(c.ids, ids) << c.text;
  }
}

TEST(ResolveServiceTextTest, BadSelections) {
  struct Case {
    const char* text;
    const char* unknown;
  };
  const Case cases[] = {
      {"user,printer", "printer"}, {"user,,group", ""}, {"user,", ""},
      {" user", " user"},          {"USER", "USER"},    {"all", "all"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ids;
    std::string unknown = "unset";
    EXPECT_FALSE(ResolveServiceText(c.text, ids, unknown)) << c.text;
    EXPECT_EQ(c.unknown, unknown) << c.text;
  }
}

}  // namespace
}  // namespace sandbox
