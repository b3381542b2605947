// Builds definition bytes for tests in the layout the record manager receives
// (rmcall/definition_layout.h).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "recmgr/format/definition.h"
#include "rmcall/little_endian.h"

namespace recmgr::testing {

// Segments and collating sequences gather in separate buffers, so calls may be chained in any
// order and Bytes still puts the header first, then all entries, then all sequences.
class DefinitionBuilder {
 public:
  explicit DefinitionBuilder(uint16_t recordLength, uint16_t pageSize = 1024)
      : recordLength_(recordLength), pageSize_(pageSize) {}

  DefinitionBuilder& Segment(uint16_t position, uint16_t length, uint16_t flags, uint8_t type = 0,
                             uint8_t nullValue = 0) {
    AppendEntry(entries_, position, length, flags, type, nullValue);
    // A key ends at the first segment without kKeySegmented: two segments with the flag and a
    // third without it count as one key.
    if ((flags & kKeySegmented) == 0) ++keys_;
    return *this;
  }

  // A collating sequence named after `name` whose weights are Weight(name, b).
  DefinitionBuilder& Segment(uint16_t position, uint16_t length, uint16_t flags, KeyType type,
                             uint8_t nullValue = 0) {
    // The cast picks the uint8_t overload; without it this one would call itself.
    return Segment(position, length, flags, static_cast<uint8_t>(type), nullValue);
  }

  DefinitionBuilder& AltSeq(uint8_t name) {
    AppendAltSeq(seqs_, name);
    return *this;
  }

  // The definition; the header counts the keys the segments make unless told otherwise.
  std::vector<uint8_t> Bytes(std::optional<uint16_t> keyCount = std::nullopt) const {
    // A `keyCount` given replaces the counted one unchecked, so a test can build a header that
    // disagrees with its entries.
    std::vector<uint8_t> out = Header(recordLength_, pageSize_, keyCount.value_or(keys_));
    out.insert(out.end(), entries_.begin(), entries_.end());
    out.insert(out.end(), seqs_.begin(), seqs_.end());
    return out;
  }

  static std::vector<uint8_t> Header(uint16_t recordLength, uint16_t pageSize, uint16_t keys) {
    // Zero-filled, so header bytes not written below are 0.
    std::vector<uint8_t> out(kDefinitionHeaderSize, 0);
    rmcall::WriteLittle(out, kRecordLengthAt, recordLength);
    rmcall::WriteLittle(out, kPageSizeAt, pageSize);
    rmcall::WriteLittle(out, kKeyCountAt, keys);
    return out;
  }

  static void AppendEntry(std::vector<uint8_t>& out, uint16_t position, uint16_t length,
                          uint16_t flags, uint8_t type, uint8_t nullValue) {
    // Taken before the resize, so the offsets below count from the start of the new entry.
    const std::size_t base = out.size();
    out.resize(base + kKeySegmentSize, 0);
    rmcall::WriteLittle(out, base + kSegmentPositionAt, position);
    rmcall::WriteLittle(out, base + kSegmentLengthAt, length);
    rmcall::WriteLittle(out, base + kSegmentFlagsAt, flags);
    out[base + kSegmentTypeAt] = type;
    out[base + kSegmentNullAt] = nullValue;
  }

  static void AppendAltSeq(std::vector<uint8_t>& out, uint8_t name) {
    out.push_back(name);
    // The name is one byte, padded with spaces to kAltSeqNameSize.
    out.insert(out.end(), kAltSeqNameSize - 1, ' ');
    // `b` is an int because a uint8_t would wrap before reaching 256 and the loop would not end.
    // Weights wrap modulo 256, and as 167 is odd no two bytes share one: for name 65, bytes 0, 1
    // and 2 weigh 65, 232 and 143.
    for (int b = 0; b < 256; ++b) out.push_back(Weight(name, static_cast<uint8_t>(b)));
  }

  // A permutation of the byte values that differs with `name`.
  static uint8_t Weight(uint8_t name, uint8_t b) { return static_cast<uint8_t>(b * 167 + name); }

 private:
  uint16_t recordLength_;
  uint16_t pageSize_;
  uint16_t keys_ = 0;
  std::vector<uint8_t> entries_;
  std::vector<uint8_t> seqs_;
};

}  // namespace recmgr::testing
