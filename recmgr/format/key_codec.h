// Keys in sortable form: byte strings whose plain byte order (memcmp, then length) is the key
// order, so that a store's byte comparison (SQLite's BLOB, PostgreSQL's bytea) orders an index
// exactly as the key's rules say.
//
// Per segment: strings as they are, after case folding (a-z to A-Z) or mapping through the
// alternate collating sequence; unsigned binary byte-reversed (most significant byte first);
// signed integers byte-reversed with the sign bit flipped; a descending segment complemented
// after that. Segments are concatenated; every segment has a fixed length, so concatenation
// keeps the order.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "recmgr/format/definition.h"

namespace recmgr {

// The key value of `record` on `key`: its segments' bytes concatenated, key.length bytes. This
// is what a retrieval writes into the key buffer.
std::string KeyValue(const KeyDef& key, std::span<const uint8_t> record);

// KeyValue written into `out` (at least key.length bytes), without building a string.
void CopyKeyValue(const KeyDef& key, std::span<const uint8_t> record, std::span<uint8_t> out);

// The sortable form of `record`'s key value appended to `out`: SortableKey(KeyValue(record)),
// read straight from the record.
void AppendSortableKeyOf(const FileDef& file, const KeyDef& key, std::span<const uint8_t> record,
                         std::string& out);

// Whether the sortable form of `segment`'s bytes in `record` is the `length` bytes (the
// segment's) at `stored`, which the caller has checked are there; nothing is built. A string kept
// as it is and lying inside the record, as most key segments are, is compared with the record
// straight away, here; any other segment goes through its sortable form (SortableSegmentIsAt).
bool SortableSegmentIsAt(const FileDef& file, const KeySegment& segment,
                         std::span<const uint8_t> record, const uint8_t* stored,
                         std::size_t length);
inline bool SegmentIsAt(const FileDef& file, const KeySegment& segment,
                        std::span<const uint8_t> record, const uint8_t* stored,
                        std::size_t length) {
  const bool asItIs =
      segment.type == KeyType::kString &&
      (segment.flags & (kKeyAltCollate | kKeyCaseInsensitive | kKeyDescending)) == 0;
  if (asItIs && std::size_t{segment.offset} + length <= record.size()) {
    return std::memcmp(record.data() + segment.offset, stored, length) == 0;
  }
  return SortableSegmentIsAt(file, segment, record, stored, length);
}

// The sortable form of a key value (key.length bytes, as KeyValue gives or a caller supplies).
std::string SortableKey(const FileDef& file, const KeyDef& key, std::span<const uint8_t> value);

// True when the record is left out of a null key: every byte of its key value is the null byte.
bool IsNullKey(const KeyDef& key, std::span<const uint8_t> record);

}  // namespace recmgr
