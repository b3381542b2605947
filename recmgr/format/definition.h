// File definitions as the record manager receives them at create and at supplemental-index
// creation, parsed and checked.
//
// The layout is the call boundary's (rmcall/definition_layout.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "recmgr/format/status.h"
#include "rmcall/definition_layout.h"

namespace recmgr {

using namespace rmcall::layout;

// Key types: a segment's extended type byte, when it has kKeyExtendedType (a string
// otherwise). A new type is its number here and a case in every switch over KeyType (KeyTypeOf,
// ValidKeyLength, key_codec.cc): the switches have no default, so the compiler names each one
// that misses it.
enum class KeyType : uint8_t {
  kString = 0,
  kInteger = 1,    // signed little-endian, 1, 2, 4 or 8 bytes
  kUnsigned = 14,  // unsigned little-endian binary, any length
};

// The type an extended type byte names, or nullopt for a byte that names none.
std::optional<KeyType> KeyTypeOf(uint8_t byte);
// A segment of `type` may be `length` bytes long.
bool ValidKeyLength(KeyType type, uint16_t length);

struct KeySegment {
  uint16_t offset = 0;  // from 0 within the record (the definition counts from 1)
  uint16_t length = 0;
  uint16_t flags = 0;               // as given in the entry
  KeyType type = KeyType::kString;  // effective type: a string unless kKeyExtendedType is set
  uint8_t nullValue = 0;
};

struct KeyDef {
  std::vector<KeySegment> segments;
  uint16_t length = 0;  // sum of the segment lengths: the length of the key value
  // Taken from the key's first segment.
  bool duplicates = false;
  bool modifiable = false;
  bool nullKey = false;  // a record whose whole key value is its null byte is left out
  uint8_t nullValue = 0;
  bool supplemental = false;
  std::vector<uint8_t> rawEntries;  // the key's entries exactly as given (16 bytes each)
};

struct AltSeq {
  std::array<uint8_t, 9> name{};
  std::array<uint8_t, 256> weight{};
};

struct FileDef {
  uint16_t recordLength = 0;
  uint16_t pageSize = 0;
  uint16_t fileFlags = 0;
  uint16_t preallocPages = 0;
  std::vector<KeyDef> keys;
  std::vector<AltSeq> altSeqs;  // a key flagged kKeyAltCollate uses altSeqs[0]
};

// Parses and checks a whole definition. Returns 0 and fills `out`, or the status that names
// the first fault: 28 record length (4 to 32767), 24 page size (multiple of 512, 512 to 4096),
// 26 number of keys (1 to 119, and equal to the keys the entries make), 27 a segment outside
// the record, 29 a key of 0 or more than 255 bytes, 45 flag bits we do not know or flags that
// disagree within a key, 49 an extended type we do not know or a bad integer length, 48 a key
// asking for a collating sequence the definition does not carry, 22 a length that does not
// fit the pieces.
Status ParseFileDefinition(std::span<const uint8_t> bytes, FileDef& out);

// Parses the key entries of one supplemental index for `file` (segments chained by 0x0010),
// with the same checks; any collating sequence after the entries is taken for the new key.
Status ParseSupplementalKey(std::span<const uint8_t> bytes, const FileDef& file, KeyDef& out,
                            std::vector<AltSeq>& newAltSeqs);

// Serialises `file` as stat reports it (header, entries, collating sequences); record and
// distinct-value counts are filled in by the caller.
std::vector<uint8_t> SerialiseDefinition(const FileDef& file);

}  // namespace recmgr
