// A stat of a large local file counts each key's distinct values side by side, on connections of
// its own; what it answers is what one walk after another gives, also while this process holds
// writes of its own that are not committed yet.
#include <gtest/gtest.h>

#include <array>

#include "recmgr/testing/engine_test_fixture.h"
#include "rmcall/definition_layout.h"
#include "rmcall/little_endian.h"

namespace recmgr::testing {
namespace {

// Above the size from which the counts go side by side.
constexpr int kRecords = 120000;

// Record n: 37 values of Text1, Text2 its own, 1000 values of Long1, one of Long2.
Bytes CountedRecord(int n) {
  return HistRecord(std::to_string(100000 + n), "t" + std::to_string(n % 37), std::to_string(n),
                    n % 1000, 7);
}

class DistinctCountsTest : public EngineFixture {
 protected:
  // The stat's count of records, then each key's distinct values.
  static std::array<uint32_t, 6> Counts(Block& pos) {
    const Got stat = Get(rmcall::kOpStat, pos, 0, std::string(64, ' '), 1024);
    EXPECT_EQ(stat.status, 0);
    std::array<uint32_t, 6> counts{};
    counts[0] = rmcall::ReadLittle<uint32_t>(stat.data, rmcall::kStatRecordsAt);
    for (std::size_t k = 0; k < 5; ++k) {
      const std::size_t entry = rmcall::kDefinitionHeaderSize + k * rmcall::kKeySegmentSize;
      counts[k + 1] = rmcall::ReadLittle<uint32_t>(stat.data, entry + rmcall::kStatDistinctAt);
    }
    return counts;
  }
};

TEST_F(DistinctCountsTest, ALargeFileCountsAsOneWalkAfterAnotherWould) {
  ASSERT_EQ(Create("c.dat", HistoryDefinition()), 0);
  Block pos{};
  ASSERT_EQ(Open("c.dat", pos), 0);
  for (int n = 0; n < kRecords; ++n) ASSERT_EQ(Insert(pos, CountedRecord(n)), 0) << n;
  ASSERT_EQ(Close(pos), 0);
  ASSERT_EQ(Open("c.dat", pos), 0);
  using Counted = std::array<uint32_t, 6>;
  EXPECT_EQ(Counts(pos), (Counted{kRecords, kRecords, 37, kRecords, 1000, 1}));

  // Inserts of this process not yet committed are counted too (a new Text1 and Long2 value).
  Bytes extra = CountedRecord(kRecords);
  PutText(extra, 6, 30, "a value of its own");
  PutLong(extra, 225, 8);
  ASSERT_EQ(Insert(pos, extra), 0);
  EXPECT_EQ(Counts(pos), (Counted{kRecords + 1, kRecords + 1, 38, kRecords + 1, 1000, 2}));
  ASSERT_EQ(Close(pos), 0);
}

}  // namespace
}  // namespace recmgr::testing
