#include "reform/preflight.h"

#include <gtest/gtest.h>

namespace reform {
namespace {

// The estimate against what upgrades of sample files took at their largest (the directory's
// allocated bytes above the old file, sampled every 50 ms during the run): never less, and at
// most a quarter more.
TEST(SpaceNeededTest, CoversWhatUpgradesTookAtTheirLargest) {
  const struct {
    uint64_t oldBytes;
    int oldLength, newLength;
    uint64_t peak;
  } measured[] = {
      {52'609'024, 229, 231, 107'100'000},       // 100,000 records
      {52'674'560, 231, 241, 107'100'000},       // 100,000, the second step
      {158'015'488, 229, 231, 280'400'000},      // 300,000
      {158'236'672, 231, 241, 280'400'000},      // 300,000, the second step
      {316'260'352, 229, 231, 560'900'000},      // 600,000
      {316'653'568, 231, 241, 556'100'000},      // 600,000, the second step
      {527'286'272, 229, 231, 807'400'000},      // 1,000,000
      {527'917'056, 231, 241, 807'400'000},      // 1,000,000, the second step
      {1'371'308'032, 229, 231, 1'754'400'000},  // 2,600,000
      {1'373'057'024, 231, 241, 1'754'400'000},  // 2,600,000, the second step
  };
  for (const auto& m : measured) {
    const SpaceEstimate needed = SpaceNeeded(m.oldBytes, m.oldLength, m.newLength);
    EXPECT_GE(needed.total, m.peak) << m.oldBytes;
    EXPECT_LE(needed.total, m.peak * 125 / 100) << m.oldBytes;
    EXPECT_EQ(needed.total, (needed.newFile + needed.journal) * 110 / 100 + 4'000'000);
  }
  // A small file: more than it takes, by a little.
  EXPECT_GE(SpaceNeeded(10'493'952, 229, 231).total, 14'800'000u);
  EXPECT_LE(SpaceNeeded(10'493'952, 229, 231).total, 30'000'000u);
}

// An old file on a server is sized as the local file of its records would be.
TEST(SpaceNeededTest, AServerFilesRecordsAreSizedAsALocalFileOfThem) {
  const struct {
    uint64_t records;
    int length;
    uint64_t localBytes;
  } measured[] = {
      {20'000, 229, 10'801'152},
      {100'000, 229, 54'251'520},
      {1'000'000, 229, 544'526'336},
      {1'000'000, 231, 545'103'872},
  };
  for (const auto& m : measured) {
    const uint64_t estimate = LocalBytesFor(m.records, m.length);
    EXPECT_GE(estimate, m.localBytes) << m.records;
    EXPECT_LE(estimate, m.localBytes * 12 / 10) << m.records;
  }
}

TEST(SpaceNeededTest, BytesReadAsDfShowsThem) {
  EXPECT_EQ(FormatBytes(950), "0.9 kB");
  EXPECT_EQ(FormatBytes(980'412'170), "980.4 MB");
  EXPECT_EQ(FormatBytes(2'400'000'000), "2.40 GB");
}

}  // namespace
}  // namespace reform
