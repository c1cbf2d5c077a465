#include "config_restore/restore_gate.h"

#include <gtest/gtest.h>

namespace {

using Action = VELT::Backup::Job::Action;

TEST(RestoreGate, ActionTable) {
  const struct {
    std::uint32_t action;
    int code;
  } cases[] = {
      {0x10000000u, 4407}, {0x20000000u, 4431}, {0x40000000u, 4431}, {0x2u, 4409},
      {0x4u, 4409},        {0x0u, 4409},        {0x30000000u, 4409}, {0x80000000u, 4409},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConfigRestoreGateCode(static_cast<Action>(c.action)), c.code)
        << std::hex << "action 0x" << c.action;
  }
}

}  // namespace
