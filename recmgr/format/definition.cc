#include "recmgr/format/definition.h"

#include <algorithm>
#include <cstring>

#include "recmgr/format/status.h"
#include "rmcall/little_endian.h"

namespace recmgr {

std::optional<KeyType> KeyTypeOf(uint8_t byte) {
  const auto type = static_cast<KeyType>(byte);
  switch (type) {
    case KeyType::kString:
    case KeyType::kInteger:
    case KeyType::kUnsigned:
      return type;
  }
  return std::nullopt;
}

bool ValidKeyLength(KeyType type, uint16_t length) {
  switch (type) {
    case KeyType::kString:
    case KeyType::kUnsigned:
      return true;  // any length a key may have
    case KeyType::kInteger:
      return length == 1 || length == 2 || length == 4 || length == 8;
  }
  return false;
}

namespace {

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
Status ParseSegment(std::span<const uint8_t> entry, uint16_t recordLength, KeySegment& out) {
  const uint16_t position = rmcall::ReadLittle<uint16_t>(entry, kSegmentPositionAt);
  const uint16_t length = rmcall::ReadLittle<uint16_t>(entry, kSegmentLengthAt);
  const uint16_t flags = rmcall::ReadLittle<uint16_t>(entry, kSegmentFlagsAt);
  if ((flags & ~kKnownFlags) != 0) return kStatusBadKeyFlags;

  KeyType type = KeyType::kString;
  if ((flags & kKeyExtendedType) != 0) {
    const std::optional<KeyType> named = KeyTypeOf(entry[kSegmentTypeAt]);
    if (!named || !ValidKeyLength(*named, length)) return kStatusBadKeyType;
    type = *named;
  }
  // Folding and collating act on characters: they mean nothing for a number, and a segment
  // cannot be both folded and mapped through a sequence.
  const bool folds = (flags & kKeyCaseInsensitive) != 0;
  const bool collates = (flags & kKeyAltCollate) != 0;
  if ((folds || collates) && type != KeyType::kString) return kStatusBadKeyFlags;
  if (folds && collates) return kStatusBadKeyFlags;

  if (length == 0) return kStatusBadKeyLength;
  if (position == 0 || uint32_t{position} - 1 + length > uint32_t{recordLength}) {
    return kStatusBadKeyPosition;
  }

  out.offset = static_cast<uint16_t>(position - 1);
  out.length = length;
  out.flags = flags;
  out.type = type;
  out.nullValue = entry[kSegmentNullAt];
  return kStatusOk;
}

// Reads the chain of entries that makes one key, starting at `at`; advances `at` past it.
Status ParseKey(std::span<const uint8_t> bytes, std::size_t& at, uint16_t recordLength,
                KeyDef& out) {
  out = KeyDef{};
  std::size_t keyLength = 0;
  while (true) {
    if (bytes.size() - at < kKeySegmentSize) return kStatusDataLengthWrong;
    const auto entry = bytes.subspan(at, kKeySegmentSize);
    KeySegment segment;
    if (const Status status = ParseSegment(entry, recordLength, segment); status != kStatusOk) {
      return status;
    }
    if (out.segments.empty()) {
      out.duplicates = (segment.flags & kKeyDuplicates) != 0;
      out.modifiable = (segment.flags & kKeyModifiable) != 0;
      out.nullKey = (segment.flags & kKeyNull) != 0;
      out.nullValue = segment.nullValue;
    } else {
      const uint16_t first = out.segments.front().flags;
      if ((segment.flags & kKeyWideFlags) != (first & kKeyWideFlags)) return kStatusBadKeyFlags;
      // The null test compares the whole key value with one byte: its segments must agree.
      if (out.nullKey && segment.nullValue != out.nullValue) return kStatusBadKeyFlags;
    }
    keyLength += segment.length;
    if (keyLength > kMaxKeyLength) return kStatusBadKeyLength;
    out.segments.push_back(segment);
    out.rawEntries.insert(out.rawEntries.end(), entry.begin(), entry.end());
    at += kKeySegmentSize;
    if ((segment.flags & kKeySegmented) == 0) break;
  }
  out.length = static_cast<uint16_t>(keyLength);
  return kStatusOk;
}

// What follows the key entries must be whole collating sequences. A remainder made of whole
// entries means the entries describe more keys than the header counts.
Status ParseAltSeqs(std::span<const uint8_t> rest, std::vector<AltSeq>& out) {
  if (rest.size() % kAltSeqSize != 0) {
    return rest.size() % kKeySegmentSize == 0 ? kStatusBadKeyCount : kStatusDataLengthWrong;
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

Status ParseFileDefinition(std::span<const uint8_t> bytes, FileDef& out) {
  if (bytes.size() < kDefinitionHeaderSize) return kStatusDataLengthWrong;
  FileDef def;
  def.recordLength = rmcall::ReadLittle<uint16_t>(bytes, kRecordLengthAt);
  def.pageSize = rmcall::ReadLittle<uint16_t>(bytes, kPageSizeAt);
  const uint16_t keyCount = rmcall::ReadLittle<uint16_t>(bytes, kKeyCountAt);
  def.fileFlags = rmcall::ReadLittle<uint16_t>(bytes, kFileFlagsAt);
  def.preallocPages = rmcall::ReadLittle<uint16_t>(bytes, kPreallocPagesAt);

  if (def.recordLength < kMinRecordLength || def.recordLength > kMaxRecordLength) {
    return kStatusBadRecordLength;
  }
  if (def.pageSize < kPageUnit || def.pageSize > kMaxPageSize || def.pageSize % kPageUnit != 0) {
    return kStatusBadPageSize;
  }
  if (keyCount < 1 || keyCount > kMaxKeys) return kStatusBadKeyCount;

  std::size_t at = kDefinitionHeaderSize;
  for (uint16_t k = 0; k < keyCount; ++k) {
    // Entries that stop cleanly between keys describe fewer keys than the header counts.
    if (at == bytes.size()) return kStatusBadKeyCount;
    KeyDef key;
    if (const Status status = ParseKey(bytes, at, def.recordLength, key); status != kStatusOk) {
      return status;
    }
    def.keys.push_back(std::move(key));
  }
  if (const Status status = ParseAltSeqs(bytes.subspan(at), def.altSeqs); status != kStatusOk) {
    return status;
  }
  if (def.altSeqs.empty() && std::any_of(def.keys.begin(), def.keys.end(), NeedsAltSeq)) {
    return kStatusBadAltSeq;
  }
  out = std::move(def);
  return kStatusOk;
}

Status ParseSupplementalKey(std::span<const uint8_t> bytes, const FileDef& file, KeyDef& out,
                            std::vector<AltSeq>& newAltSeqs) {
  if (bytes.size() < kKeySegmentSize) return kStatusDataLengthWrong;
  if (file.keys.size() >= kMaxKeys) return kStatusBadKeyCount;
  std::size_t at = 0;
  KeyDef key;
  if (const Status status = ParseKey(bytes, at, file.recordLength, key); status != kStatusOk) {
    return status;
  }
  std::vector<AltSeq> seqs;
  if (const Status status = ParseAltSeqs(bytes.subspan(at), seqs); status != kStatusOk)
    return status;
  if (NeedsAltSeq(key)) {
    // Every collated key of a file uses the file's first sequence. A new key may bring the
    // file its first one; a different one than the file has would be silently ignored, so it
    // is refused.
    if (file.altSeqs.empty() && seqs.empty()) return kStatusBadAltSeq;
    if (!file.altSeqs.empty() && !seqs.empty() && !SameSeq(file.altSeqs.front(), seqs.front())) {
      return kStatusBadAltSeq;
    }
  }
  key.supplemental = true;
  out = std::move(key);
  newAltSeqs = std::move(seqs);
  return kStatusOk;
}

std::vector<uint8_t> SerialiseDefinition(const FileDef& file) {
  std::vector<uint8_t> out(kDefinitionHeaderSize, 0);
  rmcall::WriteLittle<uint16_t>(out, kRecordLengthAt, file.recordLength);
  rmcall::WriteLittle<uint16_t>(out, kPageSizeAt, file.pageSize);
  rmcall::WriteLittle<uint16_t>(out, kKeyCountAt, static_cast<uint16_t>(file.keys.size()));
  rmcall::WriteLittle<uint16_t>(out, kFileFlagsAt, file.fileFlags);
  rmcall::WriteLittle<uint16_t>(out, kPreallocPagesAt, file.preallocPages);
  for (const KeyDef& key : file.keys) {
    if (key.rawEntries.size() == key.segments.size() * kKeySegmentSize) {
      out.insert(out.end(), key.rawEntries.begin(), key.rawEntries.end());
      continue;
    }
    // A key built in code rather than parsed: entries from its segments.
    for (const KeySegment& segment : key.segments) {
      const std::size_t base = out.size();
      out.resize(base + kKeySegmentSize, 0);
      rmcall::WriteLittle<uint16_t>(out, base + kSegmentPositionAt,
                                    static_cast<uint16_t>(segment.offset + 1));
      rmcall::WriteLittle<uint16_t>(out, base + kSegmentLengthAt, segment.length);
      rmcall::WriteLittle<uint16_t>(out, base + kSegmentFlagsAt, segment.flags);
      out[base + kSegmentTypeAt] = static_cast<uint8_t>(segment.type);
      out[base + kSegmentNullAt] = segment.nullValue;
    }
  }
  for (const AltSeq& seq : file.altSeqs) {
    out.insert(out.end(), seq.name.begin(), seq.name.end());
    out.insert(out.end(), seq.weight.begin(), seq.weight.end());
  }
  return out;
}

}  // namespace recmgr
