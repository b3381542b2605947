#include "recmgr/definition.h"

#include <algorithm>
#include <cstring>

#include "recmgr/little_endian.h"
#include "recmgr/status.h"

namespace recmgr {
namespace {

constexpr int16_t kBadPageSize = 24;
constexpr int16_t kBadKeyCount = 26;
constexpr int16_t kBadKeyPosition = 27;
constexpr int16_t kBadRecordLength = 28;
constexpr int16_t kBadKeyLength = 29;
constexpr int16_t kBadKeyFlags = 45;
constexpr int16_t kBadAltSeq = 48;
constexpr int16_t kBadKeyType = 49;

constexpr uint16_t kMinRecordLength = 4;
constexpr uint16_t kMaxRecordLength = 32767;
constexpr uint16_t kPageUnit = 512;
constexpr uint16_t kMaxPageSize = 4096;
constexpr std::size_t kMaxKeys = 119;
constexpr std::size_t kMaxKeyLength = 255;

constexpr uint16_t kKnownFlags = kKeyDuplicates | kKeyModifiable | kKeyNull | kKeySegmented |
                                 kKeyAltCollate | kKeyDescending | kKeyExtendedType |
                                 kKeyCaseInsensitive;
// Flags that describe the whole key rather than one segment: every segment must carry the same.
constexpr uint16_t kKeyWideFlags = kKeyDuplicates | kKeyModifiable | kKeyNull;

// Checks one 16-byte entry on its own and turns it into a segment.
int16_t ParseSegment(std::span<const uint8_t> entry, uint16_t recordLength, KeySegment& out) {
  const uint16_t position = ReadLittle<uint16_t>(entry, 0);
  const uint16_t length = ReadLittle<uint16_t>(entry, 2);
  const uint16_t flags = ReadLittle<uint16_t>(entry, 4);
  if ((flags & ~kKnownFlags) != 0) return kBadKeyFlags;

  uint8_t type = kTypeString;
  if ((flags & kKeyExtendedType) != 0) {
    type = entry[10];
    if (type != kTypeString && type != kTypeInteger && type != kTypeUnsigned) return kBadKeyType;
    if (type == kTypeInteger && length != 1 && length != 2 && length != 4 && length != 8) {
      return kBadKeyType;
    }
  }
  // Folding and collating act on characters: they mean nothing for a number, and a segment
  // cannot be both folded and mapped through a sequence.
  const bool folds = (flags & kKeyCaseInsensitive) != 0;
  const bool collates = (flags & kKeyAltCollate) != 0;
  if ((folds || collates) && type != kTypeString) return kBadKeyFlags;
  if (folds && collates) return kBadKeyFlags;

  if (length == 0) return kBadKeyLength;
  if (position == 0 || uint32_t{position} - 1 + length > uint32_t{recordLength}) {
    return kBadKeyPosition;
  }

  out.offset = static_cast<uint16_t>(position - 1);
  out.length = length;
  out.flags = flags;
  out.type = type;
  out.nullValue = entry[11];
  return kStatusOk;
}

// Reads the chain of entries that makes one key, starting at `at`; advances `at` past it.
int16_t ParseKey(std::span<const uint8_t> bytes, std::size_t& at, uint16_t recordLength,
                 KeyDef& out) {
  out = KeyDef{};
  std::size_t keyLength = 0;
  while (true) {
    if (bytes.size() - at < kEntrySize) return kStatusDataLengthWrong;
    const auto entry = bytes.subspan(at, kEntrySize);
    KeySegment segment;
    if (const int16_t status = ParseSegment(entry, recordLength, segment); status != kStatusOk) {
      return status;
    }
    if (out.segments.empty()) {
      out.duplicates = (segment.flags & kKeyDuplicates) != 0;
      out.modifiable = (segment.flags & kKeyModifiable) != 0;
      out.nullKey = (segment.flags & kKeyNull) != 0;
      out.nullValue = segment.nullValue;
    } else {
      const uint16_t first = out.segments.front().flags;
      if ((segment.flags & kKeyWideFlags) != (first & kKeyWideFlags)) return kBadKeyFlags;
      // The null test compares the whole key value with one byte: its segments must agree.
      if (out.nullKey && segment.nullValue != out.nullValue) return kBadKeyFlags;
    }
    keyLength += segment.length;
    if (keyLength > kMaxKeyLength) return kBadKeyLength;
    out.segments.push_back(segment);
    out.rawEntries.insert(out.rawEntries.end(), entry.begin(), entry.end());
    at += kEntrySize;
    if ((segment.flags & kKeySegmented) == 0) break;
  }
  out.length = static_cast<uint16_t>(keyLength);
  return kStatusOk;
}

// What follows the key entries must be whole collating sequences. A remainder made of whole
// entries means the entries describe more keys than the header counts.
int16_t ParseAltSeqs(std::span<const uint8_t> rest, std::vector<AltSeq>& out) {
  if (rest.size() % kAltSeqSize != 0) {
    return rest.size() % kEntrySize == 0 ? kBadKeyCount : kStatusDataLengthWrong;
  }
  for (std::size_t at = 0; at < rest.size(); at += kAltSeqSize) {
    AltSeq seq;
    std::copy_n(rest.begin() + static_cast<std::ptrdiff_t>(at), seq.name.size(), seq.name.begin());
    std::copy_n(rest.begin() + static_cast<std::ptrdiff_t>(at + seq.name.size()), seq.weight.size(),
                seq.weight.begin());
    out.push_back(seq);
  }
  return kStatusOk;
}

bool NeedsAltSeq(const KeyDef& key) {
  return std::any_of(key.segments.begin(), key.segments.end(),
                     [](const KeySegment& s) { return (s.flags & kKeyAltCollate) != 0; });
}

bool SameSeq(const AltSeq& a, const AltSeq& b) {
  return a.name == b.name && a.weight == b.weight;
}

}  // namespace

int16_t ParseFileDefinition(std::span<const uint8_t> bytes, FileDef& out) {
  if (bytes.size() < kHeaderSize) return kStatusDataLengthWrong;
  FileDef def;
  def.recordLength = ReadLittle<uint16_t>(bytes, 0);
  def.pageSize = ReadLittle<uint16_t>(bytes, 2);
  const uint16_t keyCount = ReadLittle<uint16_t>(bytes, 4);
  def.fileFlags = ReadLittle<uint16_t>(bytes, 10);
  def.preallocPages = ReadLittle<uint16_t>(bytes, 14);

  if (def.recordLength < kMinRecordLength || def.recordLength > kMaxRecordLength) {
    return kBadRecordLength;
  }
  if (def.pageSize < kPageUnit || def.pageSize > kMaxPageSize || def.pageSize % kPageUnit != 0) {
    return kBadPageSize;
  }
  if (keyCount < 1 || keyCount > kMaxKeys) return kBadKeyCount;

  std::size_t at = kHeaderSize;
  for (uint16_t k = 0; k < keyCount; ++k) {
    // Entries that stop cleanly between keys describe fewer keys than the header counts.
    if (at == bytes.size()) return kBadKeyCount;
    KeyDef key;
    if (const int16_t status = ParseKey(bytes, at, def.recordLength, key); status != kStatusOk) {
      return status;
    }
    def.keys.push_back(std::move(key));
  }
  if (const int16_t status = ParseAltSeqs(bytes.subspan(at), def.altSeqs); status != kStatusOk) {
    return status;
  }
  if (def.altSeqs.empty() && std::any_of(def.keys.begin(), def.keys.end(), NeedsAltSeq)) {
    return kBadAltSeq;
  }
  out = std::move(def);
  return kStatusOk;
}

int16_t ParseSupplementalKey(std::span<const uint8_t> bytes, const FileDef& file, KeyDef& out,
                             std::vector<AltSeq>& newAltSeqs) {
  if (bytes.size() < kEntrySize) return kStatusDataLengthWrong;
  if (file.keys.size() >= kMaxKeys) return kBadKeyCount;
  std::size_t at = 0;
  KeyDef key;
  if (const int16_t status = ParseKey(bytes, at, file.recordLength, key); status != kStatusOk) {
    return status;
  }
  std::vector<AltSeq> seqs;
  if (const int16_t status = ParseAltSeqs(bytes.subspan(at), seqs); status != kStatusOk)
    return status;
  if (NeedsAltSeq(key)) {
    // Every collated key of a file uses the file's first sequence. A new key may bring the
    // file its first one; a different one than the file has would be silently ignored, so it
    // is refused.
    if (file.altSeqs.empty() && seqs.empty()) return kBadAltSeq;
    if (!file.altSeqs.empty() && !seqs.empty() && !SameSeq(file.altSeqs.front(), seqs.front())) {
      return kBadAltSeq;
    }
  }
  key.supplemental = true;
  out = std::move(key);
  newAltSeqs = std::move(seqs);
  return kStatusOk;
}

std::vector<uint8_t> SerialiseDefinition(const FileDef& file) {
  std::vector<uint8_t> out(kHeaderSize, 0);
  WriteLittle<uint16_t>(out, 0, file.recordLength);
  WriteLittle<uint16_t>(out, 2, file.pageSize);
  WriteLittle<uint16_t>(out, 4, static_cast<uint16_t>(file.keys.size()));
  WriteLittle<uint16_t>(out, 10, file.fileFlags);
  WriteLittle<uint16_t>(out, 14, file.preallocPages);
  for (const KeyDef& key : file.keys) {
    if (key.rawEntries.size() == key.segments.size() * kEntrySize) {
      out.insert(out.end(), key.rawEntries.begin(), key.rawEntries.end());
      continue;
    }
    // A key built in code rather than parsed: entries from its segments.
    for (const KeySegment& segment : key.segments) {
      const std::size_t base = out.size();
      out.resize(base + kEntrySize, 0);
      WriteLittle<uint16_t>(out, base + 0, static_cast<uint16_t>(segment.offset + 1));
      WriteLittle<uint16_t>(out, base + 2, segment.length);
      WriteLittle<uint16_t>(out, base + 4, segment.flags);
      out[base + 10] = segment.type;
      out[base + 11] = segment.nullValue;
    }
  }
  for (const AltSeq& seq : file.altSeqs) {
    out.insert(out.end(), seq.name.begin(), seq.name.end());
    out.insert(out.end(), seq.weight.begin(), seq.weight.end());
  }
  return out;
}

}  // namespace recmgr
