// Buffer formats of the extended operations, as pure functions over views.
//
// Get/step next/previous extended read on from the current position. Their data buffer carries a
// descriptor (all numbers little-endian):
//   u16 descriptor length (the whole descriptor, these two bytes included)
//   u16 records wanted, u16 records to examine at most (0 = no limit), u16 number of terms
//   per term: u8 type (0 string, 1 signed integer, 14 unsigned binary), u16 offset from 0,
//             u16 length, u8 comparison (1 =, 2 >, 3 <, 4 !=, 5 >=, 6 <=), `length` value bytes
//   u16 number of fields to extract (0 = the whole record), per field u16 offset, u16 length
// and receive: u16 count, then per record u16 length, u32 position, the bytes.
//
// Insert extended carries u16 count, then per record u16 length and the bytes, and receives
// u16 count and one u32 position per record inserted.
//
// Parsing reads nothing past the view it is given; a malformed buffer answers 62.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "recmgr/format/status.h"

namespace recmgr::extended {

inline constexpr uint8_t kTermString = 0;
inline constexpr uint8_t kTermInteger = 1;
inline constexpr uint8_t kTermUnsigned = 14;

enum class Comparison : uint8_t {
  kEqual = 1,
  kGreater = 2,
  kLess = 3,
  kNotEqual = 4,
  kGreaterOrEqual = 5,
  kLessOrEqual = 6,
};

struct FilterTerm {
  uint8_t type = kTermString;
  uint16_t offset = 0;
  uint16_t length = 0;
  Comparison comparison = Comparison::kEqual;
  std::vector<uint8_t> value;  // `length` bytes, copied out of the caller's buffer
};

struct FieldRange {
  uint16_t offset = 0;
  uint16_t length = 0;
};

struct Descriptor {
  uint16_t recordsWanted = 0;
  uint16_t maxExamine = 0;  // 0: no limit
  std::vector<FilterTerm> terms;
  std::vector<FieldRange> fields;  // empty: the whole record
};

// Size of the output header (count) and of each entry's header (length, position).
inline constexpr std::size_t kCountSize = 2;
inline constexpr std::size_t kEntryHeaderSize = 6;

// Parses and checks a descriptor at the start of `buffer` for records of `recordLength` bytes.
// Answers 0 and fills `out`, or 62 when a count or length runs past the buffer or past the
// descriptor length, the descriptor length disagrees with its content, a type, comparison or
// integer length is unknown, a term or field lies outside the record, or no record is wanted.
Status ParseDescriptor(std::span<const uint8_t> buffer, uint16_t recordLength, Descriptor& out);

// True when `record` meets every term. The record must be at least as long as the descriptor
// was checked for.
bool Matches(const Descriptor& descriptor, std::span<const uint8_t> record);

// The bytes a matching record contributes: its fields concatenated, or the whole record.
std::vector<uint8_t> Extract(const Descriptor& descriptor, std::span<const uint8_t> record);

// Writes the output of a get/step extended into a buffer: the count first, then entries.
class OutputWriter {
 public:
  explicit OutputWriter(std::span<uint8_t> buffer);

  // True when an entry of `size` bytes still fits.
  bool Fits(std::size_t size) const;
  // Appends one entry; false (and nothing written) when it does not fit.
  bool Append(uint32_t position, std::span<const uint8_t> bytes);
  uint16_t count() const { return count_; }
  // Bytes written so far, the count included.
  std::size_t length() const { return used_; }

 private:
  std::span<uint8_t> buffer_;
  std::size_t used_ = 0;
  uint16_t count_ = 0;
};

// One record offered to a scan.
struct ScanRecord {
  std::span<const uint8_t> bytes;
  uint32_t position = 0;
};

// Moves the cursor one record on and hands it back: answers 0 with the record, 9 at the end, or
// any other status, which ends the scan with that status.
using FetchNext = std::function<Status(ScanRecord& record)>;

// Called for each matching record that fits, before it is taken: a status other than 0 ends the
// scan with that status, the record not taken (a lock refused, say).
using OnMatch = std::function<Status(const ScanRecord& record)>;

struct ScanOutcome {
  Status status = kStatusOk;
  uint16_t count = 0;
  std::size_t length = 0;  // bytes of output written, the count included
  // True when the last record fetched was not taken (it did not fit, or `onMatch` refused it):
  // the caller moves its position back to the record before it, so that the next call offers
  // it again.
  bool lastNotTaken = false;
};

// Runs a get/step extended over the records `fetch` offers, writing the output into `output`
// (which may be the buffer the descriptor came from: the descriptor is parsed beforehand).
// Status 0 when the count is reached (or the buffer is full after at least one record), 9 at the
// end with what was found, 60 at the examine limit, 22 when not even one record fits.
ScanOutcome RunScan(const Descriptor& descriptor, const FetchNext& fetch, std::span<uint8_t> output,
                    const OnMatch& onMatch = {});

// Parses an insert extended buffer for records of exactly `recordLength` bytes: 0 and the
// records (copied), 62 when a count or length runs past the buffer or bytes are left over,
// 22 when a record is not of the record length.
Status ParseInsertBatch(std::span<const uint8_t> buffer, uint16_t recordLength,
                        std::vector<std::vector<uint8_t>>& records);

// Writes the answer of an insert extended (count, then positions) into `buffer`; answers the
// bytes written, or 0 when it does not fit.
std::size_t WriteInsertResult(std::span<uint8_t> buffer, std::span<const uint32_t> positions);

}  // namespace recmgr::extended
