/*
 * Builds the bytes a record stores for a key and checks stored bytes against a record without
 * building them. The building functions all go through AppendKeyColumn, while StoredKeyColumnIs
 * walks the same layout segment by segment. The two paths must change together, or rows written by
 * one would be refused by the other.
 */
#include "recmgr/format/key_column.h"

#include <array>
#include <cstring>

#include "recmgr/format/key_codec.h"

namespace recmgr {

namespace {

// The id suffix of a key with duplicates: the id's 8 bytes, most significant first.
std::array<uint8_t, kIdSuffixSize> IdSuffix(int64_t id) {
  std::array<uint8_t, kIdSuffixSize> suffix{};
  const auto bits = static_cast<uint64_t>(id);
  for (std::size_t i = 0; i < kIdSuffixSize; ++i) {
    // Id 258 ends in 01 02 after six zero bytes. With the high byte first, byte order follows
    // numeric order for ids that are not negative.
    suffix[i] = static_cast<uint8_t>(bits >> (8 * (kIdSuffixSize - 1 - i)));
  }
  return suffix;
}

}  // namespace

void AppendKeyColumn(const FileDef& def, const KeyDef& key, std::span<const uint8_t> record,
                     int64_t id, std::string& out) {
  AppendSortableKeyOf(def, key, record, out);
  if (key.duplicates) {
    const std::array<uint8_t, kIdSuffixSize> suffix = IdSuffix(id);
    out.append(reinterpret_cast<const char*>(suffix.data()), suffix.size());
  }
}

std::string KeyColumnValue(const FileDef& def, const KeyDef& key, std::span<const uint8_t> record,
                           int64_t id) {
  std::string column;
  column.reserve(key.length + kIdSuffixSize);
  AppendKeyColumn(def, key, record, id, column);
  return column;
}

bool StoredKeyColumn(const FileDef& def, const KeyDef& key, std::span<const uint8_t> record,
                     int64_t id, std::string& out) {
  // On false `out` keeps its earlier content, so callers must look at the result first.
  if (IsNullKey(key, record)) return false;
  out.clear();
  AppendKeyColumn(def, key, record, id, out);
  return true;
}

bool StoredKeyColumnIs(const FileDef& def, const KeyDef& key, std::span<const uint8_t> record,
                       int64_t id, std::optional<std::span<const uint8_t>> stored) {
  // Bytes stored for a left-out record are a mismatch, whatever they hold.
  if (key.nullKey && IsNullKey(key, record)) return !stored.has_value();
  if (!stored.has_value()) return false;
  // Every read of a key checks its row's columns: one pass, each segment compared in place.
  const uint8_t* at = stored->data();
  std::size_t left = stored->size();
  for (const KeySegment& segment : key.segments) {
    const std::size_t length = segment.length;
    // The length check must come first, since SegmentIsAt reads `length` bytes at `at` unchecked.
    if (left < length || !SegmentIsAt(def, segment, record, at, length)) return false;
    at += length;
    left -= length;
  }
  // Left-over bytes mean a mismatch; with duplicates exactly the eight id bytes must remain.
  if (!key.duplicates) return left == 0;
  const std::array<uint8_t, kIdSuffixSize> suffix = IdSuffix(id);
  return left == suffix.size() && std::memcmp(at, suffix.data(), suffix.size()) == 0;
}

}  // namespace recmgr
