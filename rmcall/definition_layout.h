// The byte layouts of the buffers that describe a file: the definition create and add index take,
// and the statistics stat answers with (a definition with counts filled in). All numbers are
// little-endian (rmcall/little_endian.h).
//
// A definition is a header, one entry per key segment (a key's segments chained by
// kKeySegmented on every segment but its last), then any number of alternate collating
// sequences (a name, then one weight per byte value).
#pragma once

#include <cstddef>
#include <cstdint>

namespace rmcall {

// In a namespace of their own, so that a side that reads or writes these buffers can take in all
// of them at once (`using namespace rmcall::layout`).
inline namespace layout {

// The header: 16 bytes.
inline constexpr std::size_t kDefinitionHeaderSize = 16;
inline constexpr std::size_t kRecordLengthAt = 0;    // 2 bytes
inline constexpr std::size_t kPageSizeAt = 2;        // 2 bytes
inline constexpr std::size_t kKeyCountAt = 4;        // 2 bytes
inline constexpr std::size_t kStatRecordsAt = 6;     // 4 bytes: stat's count of records
inline constexpr std::size_t kFileFlagsAt = 10;      // 2 bytes
inline constexpr std::size_t kPreallocPagesAt = 14;  // 2 bytes

// A key segment entry: 16 bytes.
inline constexpr std::size_t kKeySegmentSize = 16;
inline constexpr std::size_t kSegmentPositionAt = 0;  // 2 bytes, counted from 1
inline constexpr std::size_t kSegmentLengthAt = 2;    // 2 bytes
inline constexpr std::size_t kSegmentFlagsAt = 4;     // 2 bytes
inline constexpr std::size_t kStatDistinctAt = 6;     // 4 bytes: stat's count of distinct values,
                                                      // in a key's first segment
inline constexpr std::size_t kSegmentTypeAt = 10;     // 1 byte: the extended key type
inline constexpr std::size_t kSegmentNullAt = 11;     // 1 byte: the null value

// An alternate collating sequence: a 9-byte name, then 256 weights.
inline constexpr std::size_t kAltSeqNameSize = 9;
inline constexpr std::size_t kAltSeqSize = kAltSeqNameSize + 256;

// Key flags.
inline constexpr uint16_t kKeyDuplicates = 0x0001;
inline constexpr uint16_t kKeyModifiable = 0x0002;
inline constexpr uint16_t kKeyNull = 0x0008;
inline constexpr uint16_t kKeySegmented = 0x0010;
inline constexpr uint16_t kKeyAltCollate = 0x0020;
inline constexpr uint16_t kKeyDescending = 0x0040;
inline constexpr uint16_t kKeyExtendedType = 0x0100;
inline constexpr uint16_t kKeyCaseInsensitive = 0x0400;

// A record position as it stands in a data buffer (get position, get direct, unlock).
inline constexpr std::size_t kPositionSize = sizeof(uint32_t);

}  // namespace layout
}  // namespace rmcall
