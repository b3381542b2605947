#include "recmgr/format/key_codec.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace recmgr {
namespace {

// A segment's bytes in sortable form, written to `out` (bytes.size() bytes).
void WriteSortableSegment(const FileDef& file, const KeySegment& segment,
                          std::span<const uint8_t> bytes, uint8_t* out) {
  const std::size_t size = bytes.size();
  switch (segment.type) {
    case KeyType::kInteger:
    case KeyType::kUnsigned:
      // Little-endian in the record: most significant byte first sorts numerically.
      std::reverse_copy(bytes.begin(), bytes.end(), out);
      // Two's complement with the sign bit flipped orders negatives below positives.
      if (segment.type == KeyType::kInteger && size > 0) out[0] ^= 0x80;
      break;
    case KeyType::kString:
      if ((segment.flags & kKeyAltCollate) != 0 && !file.altSeqs.empty()) {
        const auto& weight = file.altSeqs.front().weight;
        for (std::size_t i = 0; i < size; ++i) out[i] = weight[bytes[i]];
      } else if ((segment.flags & kKeyCaseInsensitive) != 0) {
        for (std::size_t i = 0; i < size; ++i) {
          const uint8_t b = bytes[i];
          out[i] = b >= 'a' && b <= 'z' ? static_cast<uint8_t>(b - ('a' - 'A')) : b;
        }
      } else {
        std::copy(bytes.begin(), bytes.end(), out);
      }
      break;
  }
  if ((segment.flags & kKeyDescending) != 0) {
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(~out[i]);
  }
}

void AppendSortableSegment(const FileDef& file, const KeySegment& segment,
                           std::span<const uint8_t> bytes, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + bytes.size());
  WriteSortableSegment(file, segment, bytes, reinterpret_cast<uint8_t*>(out.data() + start));
}

// The bytes of `segment` in `record`; past the record's end they read as zero bytes (`padded`
// holds them then).
std::span<const uint8_t> SegmentBytes(const KeySegment& segment, std::span<const uint8_t> record,
                                      std::array<uint8_t, 255>& padded) {
  const std::size_t offset = segment.offset;
  const std::size_t length = std::min<std::size_t>(segment.length, padded.size());
  if (offset + length <= record.size()) return record.subspan(offset, length);
  std::fill_n(padded.begin(), length, uint8_t{0});
  if (offset < record.size()) {
    std::copy(record.begin() + static_cast<std::ptrdiff_t>(offset), record.end(), padded.begin());
  }
  return {padded.data(), length};
}

}  // namespace

void CopyKeyValue(const KeyDef& key, std::span<const uint8_t> record, std::span<uint8_t> out) {
  std::array<uint8_t, 255> padded;  // SegmentBytes fills what it hands out: no clearing per call
  std::size_t at = 0;
  for (const KeySegment& segment : key.segments) {
    const std::span<const uint8_t> bytes = SegmentBytes(segment, record, padded);
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    at += bytes.size();
  }
}

void AppendSortableKeyOf(const FileDef& file, const KeyDef& key, std::span<const uint8_t> record,
                         std::string& out) {
  std::array<uint8_t, 255> padded;  // as in CopyKeyValue
  for (const KeySegment& segment : key.segments) {
    AppendSortableSegment(file, segment, SegmentBytes(segment, record, padded), out);
  }
}

bool SortableSegmentIsAt(const FileDef& file, const KeySegment& segment,
                         std::span<const uint8_t> record, const uint8_t* stored,
                         std::size_t length) {
  std::array<uint8_t, 255> padded;   // as in CopyKeyValue
  std::array<uint8_t, 255> scratch;  // written before it is read
  const std::span<const uint8_t> bytes = SegmentBytes(segment, record, padded);
  WriteSortableSegment(file, segment, bytes, scratch.data());
  return std::memcmp(scratch.data(), stored, std::min(length, bytes.size())) == 0;
}

std::string KeyValue(const KeyDef& key, std::span<const uint8_t> record) {
  std::string value;
  value.reserve(key.length);
  for (const KeySegment& segment : key.segments) {
    // A record shorter than the definition says reads as zero bytes past its end.
    for (std::size_t i = segment.offset; i < std::size_t{segment.offset} + segment.length; ++i) {
      value.push_back(i < record.size() ? static_cast<char>(record[i]) : '\0');
    }
  }
  return value;
}

std::string SortableKey(const FileDef& file, const KeyDef& key, std::span<const uint8_t> value) {
  std::string sortable;
  sortable.reserve(key.length);
  std::array<uint8_t, 255> padded;  // a segment is at most a whole key, 255 bytes
  std::size_t at = 0;
  for (const KeySegment& segment : key.segments) {
    const std::size_t length = std::min<std::size_t>(segment.length, padded.size());
    if (at + length <= value.size()) {  // every search with a whole key value
      AppendSortableSegment(file, segment, value.subspan(at, length), sortable);
      at += segment.length;
      continue;
    }
    // A value shorter than the key is taken as padded with zero bytes.
    std::fill_n(padded.begin(), length, uint8_t{0});
    if (at < value.size()) {
      std::copy_n(value.begin() + static_cast<std::ptrdiff_t>(at),
                  std::min(length, value.size() - at), padded.begin());
    }
    AppendSortableSegment(file, segment, std::span<const uint8_t>(padded.data(), length), sortable);
    at += segment.length;
  }
  return sortable;
}

bool IsNullKey(const KeyDef& key, std::span<const uint8_t> record) {
  if (!key.nullKey) return false;
  std::array<uint8_t, 255> padded{};
  for (const KeySegment& segment : key.segments) {
    const std::span<const uint8_t> bytes = SegmentBytes(segment, record, padded);
    if (!std::all_of(bytes.begin(), bytes.end(), [&](uint8_t b) { return b == key.nullValue; })) {
      return false;
    }
  }
  return true;
}

}  // namespace recmgr
