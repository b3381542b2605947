#include "reform/preflight.h"

#include <gtest/gtest.h>

namespace reform {
namespace {

// The estimate against what upgrades of sample files took at their largest (the new file and
// its journal together, sampled every 20 to 100 ms): never less, and not wildly more.
TEST(SpaceNeededTest, CoversWhatUpgradesTookAtTheirLargest) {
  const struct {
    uint64_t oldBytes;
    int oldLength, newLength;
    uint64_t peak;
  } measured[] = {
      {10'801'152, 229, 231, 25'657'640},        // 20,000 records
      {54'251'520, 229, 231, 177'466'736},       // 100,000
      {54'272'000, 231, 241, 170'392'888},       // 100,000, the second step
      {544'526'336, 229, 231, 853'230'936},      // 1,000,000
      {545'103'872, 231, 241, 861'000'000},      // 1,000,000, the second step
      {1'371'000'000, 229, 231, 1'730'000'000},  // 2,600,000: the journal peaks at the index build
  };
  for (const auto& m : measured) {
    const uint64_t needed = SpaceNeeded(m.oldBytes, m.oldLength, m.newLength);
    EXPECT_GE(needed, m.peak) << m.oldBytes;
    EXPECT_LE(needed, m.peak * 3) << m.oldBytes;
  }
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
