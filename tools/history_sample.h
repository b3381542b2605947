// Realistic history records for sample files: seeded and reproducible.
#pragma once

#include <cstdint>
#include <vector>

namespace tools {

// The bytes of record number `index` (0-based) of a sample of layout `layout` (1 to 3) made
// with `seed`: a record of 229, 231 or 241 bytes. Identifiers are unique across indexes (most
// are a letter and five digits, some are shorter and blank-padded); texts are padded with
// blanks; numbers include negative and extreme values.
std::vector<uint8_t> SampleRecord(int layout, uint64_t seed, uint64_t index);

// The order in which a sample of `count` records is inserted: a seeded shuffle of 0..count-1.
std::vector<uint64_t> SampleOrder(uint64_t count, uint64_t seed);

// The largest number of records a sample may have (identifiers stay unique up to it).
inline constexpr uint64_t kMaxSampleRecords = 2'600'000;

}  // namespace tools
