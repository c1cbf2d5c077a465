#include "platform/veltcore/veltcore.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/state/temp_state.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

namespace {

struct ListFree {
  void operator()(PVLIBSZLIST list) const { VLIBCSzListFree(list); }
};
using List = std::unique_ptr<VLIBSZLIST, ListFree>;

class SzListTest : public ::testing::Test {
 protected:
  sandbox::TempStateDir state_;
};

TEST_F(SzListTest, AllocRefusesSizesBelowOne) {
  for (int size : {0, -1, -1024}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(VLIBCSzListAlloc(size), nullptr);
    EXPECT_EQ(VLIBCErrGet(), EINVAL);
    EXPECT_STREQ(VLIBCErrorGetFile(), "sz_list.cc");
    EXPECT_GT(VLIBCErrorGetLine(), 0);
  }
}

TEST_F(SzListTest, PushCopiesAndGrowsPastTheFirstSize) {
  PVLIBSZLIST raw = VLIBCSzListAlloc(1);
  ASSERT_NE(raw, nullptr);
  for (int i = 0; i < 100; ++i) {
    std::string text = "item" + std::to_string(i);
    ASSERT_EQ(VLIBCSzListPush(&raw, text.c_str()), i);
    text[0] = 'X';  // the list holds its own copy
  }
  ASSERT_EQ(VLIBCSzListPush(&raw, ""), 100);
  List list(raw);
  EXPECT_EQ(list->nItem, 101);
  EXPECT_GE(list->nAlloc, 101);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(VLIBCSzListGet(list.get(), i), "item" + std::to_string(i));
  EXPECT_STREQ(VLIBCSzListGet(list.get(), 100), "");
  EXPECT_EQ(VLIBCSzListGet(list.get(), 101), nullptr);
  EXPECT_EQ(VLIBCSzListGet(list.get(), -1), nullptr);
  EXPECT_EQ(VLIBCSzListGet(nullptr, 0), nullptr);
}

TEST_F(SzListTest, BadArgumentsToPushFail) {
  List list(VLIBCSzListAlloc(4));
  PVLIBSZLIST empty = nullptr;
  PVLIBSZLIST raw = list.get();
  EXPECT_LT(VLIBCSzListPush(nullptr, "a"), 0);
  EXPECT_LT(VLIBCSzListPush(&empty, "a"), 0);
  EXPECT_LT(VLIBCSzListPush(&raw, nullptr), 0);
  EXPECT_EQ(VLIBCErrGet(), EINVAL);
  EXPECT_EQ(list->nItem, 0);
}

TEST_F(SzListTest, PlannedFailuresOfAllocAndPush) {
  Json::Value pass;
  pass["pass"] = true;
  Json::Value fail;
  fail["errno"] = 0x1234;
  fail["file"] = "list.c";
  fail["line"] = 77;
  sandbox::ScopedFault fault("VLIBCSzListPush", pass, 2);
  sandbox::AddFault("VLIBCSzListPush", fail, 1);
  sandbox::AddFault("VLIBCSzListAlloc", Json::Value(Json::objectValue), 1);

  EXPECT_EQ(VLIBCSzListAlloc(1024), nullptr);
  EXPECT_EQ(VLIBCErrGet(), ENOMEM);
  PVLIBSZLIST raw = VLIBCSzListAlloc(1024);
  ASSERT_NE(raw, nullptr);
  List list(raw);
  EXPECT_EQ(VLIBCSzListPush(&raw, "a"), 0);
  EXPECT_EQ(VLIBCSzListPush(&raw, "b"), 1);
  EXPECT_EQ(VLIBCSzListPush(&raw, "c"), -1);
  EXPECT_EQ(VLIBCErrGet(), 0x1234);
  EXPECT_STREQ(VLIBCErrorGetFile(), "list.c");
  EXPECT_EQ(VLIBCErrorGetLine(), 77);
  EXPECT_EQ(VLIBCSzListPush(&raw, "d"), 2);
  EXPECT_EQ(list->nItem, 3);

  std::vector<sandbox::JournalEntry> pushes = sandbox::JournalOf("VLIBCSzListPush");
  ASSERT_EQ(pushes.size(), 4u);
  EXPECT_EQ(pushes[2].args["text"], "c");
}

TEST_F(SzListTest, FreeIsJournalled) {
  PVLIBSZLIST raw = VLIBCSzListAlloc(2);
  VLIBCSzListPush(&raw, "a");
  VLIBCSzListFree(raw);
  VLIBCSzListFree(nullptr);
  std::vector<sandbox::JournalEntry> frees = sandbox::JournalOf("VLIBCSzListFree");
  ASSERT_EQ(frees.size(), 2u);
  EXPECT_EQ(frees[0].args["items"], 1);
}

}  // namespace
