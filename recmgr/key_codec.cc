#include "recmgr/key_codec.h"

#include <algorithm>
#include <array>

namespace recmgr {
namespace {

// A segment's bytes in sortable form, appended to `out`.
void AppendSortableSegment(const FileDef& file, const KeySegment& segment,
                           std::span<const uint8_t> bytes, std::string& out) {
  const std::size_t start = out.size();
  switch (segment.type) {
    case kTypeInteger:
    case kTypeUnsigned:
      // Little-endian in the record: most significant byte first sorts numerically.
      for (auto it = bytes.rbegin(); it != bytes.rend(); ++it)
        out.push_back(static_cast<char>(*it));
      // Two's complement with the sign bit flipped orders negatives below positives.
      if (segment.type == kTypeInteger && !bytes.empty()) out[start] ^= static_cast<char>(0x80);
      break;
    default:
      if ((segment.flags & kKeyAltCollate) != 0 && !file.altSeqs.empty()) {
        const auto& weight = file.altSeqs.front().weight;
        for (uint8_t b : bytes) out.push_back(static_cast<char>(weight[b]));
      } else if ((segment.flags & kKeyCaseInsensitive) != 0) {
        for (uint8_t b : bytes) {
          out.push_back(static_cast<char>(b >= 'a' && b <= 'z' ? b - ('a' - 'A') : b));
        }
      } else {
        out.append(bytes.begin(), bytes.end());
      }
      break;
  }
  if ((segment.flags & kKeyDescending) != 0) {
    for (std::size_t i = start; i < out.size(); ++i) out[i] = static_cast<char>(~out[i]);
  }
}

}  // namespace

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
  std::array<uint8_t, 255> padded{};  // a segment is at most a whole key, 255 bytes
  std::size_t at = 0;
  for (const KeySegment& segment : key.segments) {
    // A value shorter than the key is taken as padded with zero bytes.
    const std::size_t length = std::min<std::size_t>(segment.length, padded.size());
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
  const std::string value = KeyValue(key, record);
  return std::all_of(value.begin(), value.end(),
                     [&](char c) { return static_cast<uint8_t>(c) == key.nullValue; });
}

}  // namespace recmgr
