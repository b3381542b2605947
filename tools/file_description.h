// A file's definition as text: every fact a definition holds, one line each, with names for
// flags and types. `rmutil describe` writes it, `rmutil create` makes a new, empty file from it;
// docs/file-description.md describes the lines.
//
// The definition is the one of rmcall/definition_layout.h: the text is read into the same facts
// the header, key entries and collating sequences hold, and written from them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rmcall/definition_layout.h"

namespace tools {

// One key segment as its entry holds it. `flags` holds every flag but the chaining one
// (kKeySegmented), which follows from the segment's place in its key: the key's own flags
// (duplicates, modifiable, null key) stand in each of its segments.
struct SegmentDescription {
  uint16_t position = 0;  // from 1
  uint16_t length = 0;
  uint16_t flags = 0;
  uint8_t type = 0;  // the extended type byte (kept as given when kKeyExtendedType is not set)
  uint8_t nullValue = 0;
  bool operator==(const SegmentDescription&) const = default;
};

struct KeyDescription {
  std::vector<SegmentDescription> segments;
  bool supplemental = false;  // added to the file after it was made
  bool operator==(const KeyDescription&) const = default;
};

// A collating sequence as a definition carries it: its name, then one weight per byte value.
using CollatingSequence = std::array<uint8_t, rmcall::kAltSeqSize>;

struct FileDescription {
  uint16_t recordLength = 0;
  uint16_t pageSize = 0;
  uint16_t fileFlags = 0;
  uint16_t preallocPages = 0;
  std::vector<KeyDescription> keys;  // the file's own keys first, then supplemental ones
  std::vector<CollatingSequence> collatingSequences;
  bool operator==(const FileDescription&) const = default;
};

// Where a description went wrong: the line (from 1; the line after the last for something
// missing at the end) and what is wrong there.
struct DescriptionError {
  int line = 0;
  std::string what;
  std::string Message() const { return "line " + std::to_string(line) + ": " + what; }
};

// Reads the bytes of the file a `collating-sequence file NAME` line names; false with `why`.
using ReadNamedFile =
    std::function<bool(const std::string& name, std::vector<uint8_t>& bytes, std::string& why)>;

// Reads a description. Refuses, with the first fault, anything the record manager would refuse
// that the text alone shows (a segment past the record, a key too long, unknown or conflicting
// flags, a type of a wrong length, a collating sequence asked for and not given, ...).
bool ParseDescription(std::string_view text, const ReadNamedFile& readFile, FileDescription& out,
                      DescriptionError& error);

// The description's text; `heading` (any number of lines) goes first, as comments.
std::string WriteDescription(const FileDescription& description, std::string_view heading);

// The facts of a definition or of stat's answer (whose counts are left out); none when its
// bytes do not hang together. Every key comes out as one of the file's own.
std::optional<FileDescription> DescriptionOfDefinition(std::span<const uint8_t> bytes);

// The definition that creates the file: the header, the entries of its own keys and every
// collating sequence.
std::vector<uint8_t> CreationDefinition(const FileDescription& description);

// The entries of one key, chained, as a supplemental index is added with them.
std::vector<uint8_t> KeyEntries(const KeyDescription& key);

}  // namespace tools
