// Create's key numbers and extension names, through BTRV.
#include <gtest/gtest.h>

#include "recmgr/testing/engine_test_fixture.h"

namespace recmgr::testing {
namespace {

class CreateAndExtendTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // One record is enough to tell later whether a refused create replaced the file.
    ASSERT_NO_FATAL_FAILURE(CreateHistoryFile("hist.dat", {"A00001"}));
  }

  int16_t Extend(Block& pos, const std::string& name) {
    // The blank after the name is part of the key passed, so a name of 63 characters makes a key
    // of 64.
    std::string key = name + " ";
    Bytes none(4, 0);
    int16_t length = 0;
    return Call(rmcall::kOpExtend, pos, none, length, key, 0);
  }
};

TEST_P(CreateAndExtendTest, OnlyKeyNumbersZeroAndMinusOneCreate) {
  // Each number is tried on a name that exists and on one that does not, so the refusal cannot
  // hang on the file being there.
  for (const int keyNum : {-2, 1, 2, 127, -128}) {
    EXPECT_EQ(Create("hist.dat", HistoryDefinition(), static_cast<int16_t>(keyNum)), 1) << keyNum;
    EXPECT_EQ(Create("other.dat", HistoryDefinition(), static_cast<int16_t>(keyNum)), 1) << keyNum;
  }
  Block pos{};
  ASSERT_EQ(Open("hist.dat", pos), 0);
  EXPECT_EQ(Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, pos, 0).size(),
            1u);  // the refused creates left the file as it was
  // Status 12 shows that the refused creates made no new file either.
  EXPECT_EQ(Open("other.dat", pos), 12);
}

TEST_P(CreateAndExtendTest, ExtensionNameMustFitTheKeyBufferStatFills) {
  Block pos{};
  ASSERT_EQ(Open("hist.dat", pos), 0);
  // Stat returns the name with a zero byte after it: 64 + 1 = 65 bytes overrun the 64-byte key
  // buffer, while 63 + 1 fill it exactly.
  EXPECT_EQ(Extend(pos, std::string(64, 'X')), 11);
  const std::string longest(63, 'E');
  ASSERT_EQ(Extend(pos, longest), 0);
  const Got stat = Get(rmcall::kOpStat, pos, 0, std::string(64, ' '), 512);
  ASSERT_EQ(stat.status, 0);
  EXPECT_EQ(stat.key, longest + '\0');
}

INSTANTIATE_ON_BOTH_STORES(CreateAndExtendTest);

}  // namespace
}  // namespace recmgr::testing
