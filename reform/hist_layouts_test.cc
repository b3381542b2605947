/*
 * Checks the packed history records, their field table and the two carrying functions down to
 * single bytes. Records are filled with random bytes from fixed seeds, so a failure repeats on the
 * next run. Bytes then copies each record out, which lets the tests compare raw offsets instead of
 * trusting the field names.
 */
#include "reform/hist_layouts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace reform {
namespace {

template <class Record>
std::vector<uint8_t> Bytes(const Record& record) {
  std::vector<uint8_t> bytes(sizeof(Record));
  std::memcpy(bytes.data(), &record, sizeof(Record));
  return bytes;
}

// A record of arbitrary bytes: zero bytes in texts, any bit pattern in the numbers.
template <class Record>
Record RandomRecord(uint32_t seed) {
  std::mt19937 rng(seed);
  Record record;
  auto* bytes = reinterpret_cast<uint8_t*>(&record);
  for (std::size_t i = 0; i < sizeof(Record); ++i) bytes[i] = static_cast<uint8_t>(rng());
  return record;
}

// The widths are summed as the table is walked and must meet each offset: 0 + 6 = 6, 6 + 30 = 36,
// and so on to 241. A gap or overlap therefore fails at the first field after it.
TEST(HistLayoutsTest, FieldTableMatchesTheRecordsWithoutGaps) {
  std::size_t offset = 0;
  for (const FieldInfo& field : kHistFields) {
    EXPECT_EQ(field.offset, offset) << field.name;
    offset += field.width;
  }
  EXPECT_EQ(offset, sizeof(HistRecV3));
  EXPECT_EQ(FieldsForRecordLength(229).size(), 20u);
  EXPECT_EQ(FieldsForRecordLength(231).back().name, "Int6");
  EXPECT_EQ(FieldsForRecordLength(241).back().name, "Text8");
  EXPECT_TRUE(FieldsForRecordLength(230).empty());
}

TEST(HistLayoutsTest, CarryToV2KeepsEveryByteAndZeroesInt6) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    HistRecV1 old = RandomRecord<HistRecV1>(seed);
    // Seed 1 also forces values that random bytes would hardly give: the smallest 64-bit number
    // and a text of zero bytes only.
    if (seed == 1) {
      old.Fixed1 = std::numeric_limits<int64_t>::min();
      old.Text1.fill('\0');
      old.Long1 = -1;
    }
    // The target starts with different random bytes, so a field the carry failed to assign shows
    // up instead of passing as a lucky zero.
    HistRecV2 next = RandomRecord<HistRecV2>(seed + 100);
    CarryToV2(old, next);
    const std::vector<uint8_t> oldBytes = Bytes(old), newBytes = Bytes(next);
    EXPECT_TRUE(std::equal(oldBytes.begin(), oldBytes.end(), newBytes.begin())) << seed;
    EXPECT_EQ(newBytes[229], 0);
    EXPECT_EQ(newBytes[230], 0);
  }
}

TEST(HistLayoutsTest, CarryToV3KeepsEveryByteAndBlanksText8) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    const HistRecV2 old = RandomRecord<HistRecV2>(seed);
    HistRecV3 next = RandomRecord<HistRecV3>(seed + 100);
    CarryToV3(old, next);
    const std::vector<uint8_t> oldBytes = Bytes(old), newBytes = Bytes(next);
    EXPECT_TRUE(std::equal(oldBytes.begin(), oldBytes.end(), newBytes.begin())) << seed;
    for (std::size_t i = 231; i < 241; ++i) EXPECT_EQ(newBytes[i], 0x20) << i;
  }
}

TEST(HistLayoutsTest, NumbersAreStoredLittleEndianAtOddOffsets) {
  HistRecV1 record{};
  record.Int1 = 0x0102;
  record.Long1 = -2;
  record.Fixed5 = -12345678;  // -1234.5678
  const std::vector<uint8_t> bytes = Bytes(record);
  EXPECT_EQ(bytes[151], 0x02);
  EXPECT_EQ(bytes[152], 0x01);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 221, bytes.begin() + 225),
            (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF}));
  // Offset 193 is not aligned for an int64_t, so the value is copied out rather than read through
  // a cast pointer.
  int64_t fixed = 0;
  std::memcpy(&fixed, bytes.data() + 193, 8);
  EXPECT_EQ(fixed, -12345678);
}

}  // namespace
}  // namespace reform
