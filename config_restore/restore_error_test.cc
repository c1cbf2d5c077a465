#include "config_restore/restore_error.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

struct MapCase {
  int library;
  int web;
};

TEST(RestoreErrorMap, EveryCodeOfTheMapAndTheUnlistedOnes) {
  const MapCase cases[] = {
      {-8, 4454},  {-7, 4436},      {-6, 4401},      {-5, 4401},          {-4, 4474},   {-3, 4429},
      {-2, 4437},  {-1, 4401},      {0, 4401},       {-9, 4401},          {-100, 4401}, {1, 4401},
      {200, 4401}, {INT_MIN, 4401}, {INT_MAX, 4401}, {INT_MIN + 8, 4401},
  };
  for (const MapCase& c : cases) {
    EXPECT_EQ(ConfigRestoreMapError(c.library), c.web) << "library code " << c.library;
  }
}

TEST(RestoreErrorMap, TableHoldsNineEntriesIndexedByCodePlusEight) {
  static_assert(sizeof(gRestoreErrorMap) / sizeof(gRestoreErrorMap[0]) == 9);
  for (int code = -8; code <= 0; ++code) {
    EXPECT_EQ(static_cast<int>(gRestoreErrorMap[code + 8]), ConfigRestoreMapError(code));
  }
}

}  // namespace
