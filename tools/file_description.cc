/*
 * Converts a file's definition between three forms: description text, a FileDescription, and the
 * bytes a create call takes. Text is read line by line into the parser's own state, and only when
 * the last line is in are the keys checked against the record and the sequences and the result
 * handed out. The other direction writes text that the same parser reads, and the byte forms are
 * decoded and built with the same layout constants. In a FileDescription each parsed segment
 * carries its key's flags as well as its own, while the chaining flag is left out and follows from
 * the order of segments. Supplemental keys stay out of the creation bytes; their entries are built
 * one key at a time.
 */
#include "tools/file_description.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "rmcall/little_endian.h"

namespace tools {
namespace {

using namespace rmcall::layout;

// What the record manager takes (its definition checks): refused here already, with the line.
constexpr long kMinRecordLength = 4;
// Also the upper limit for a segment's position and length while its line is read, before the
// record length need be known.
constexpr long kMaxRecordLength = 32767;
// Both the smallest page size and the step between sizes.
constexpr long kPageUnit = 512;
constexpr long kMaxPageSize = 4096;
// Keys are numbered 0 to 118. The key line still lets the number 119 through its range check, so
// that a 120th key gets the message about too many keys.
constexpr std::size_t kMaxKeys = 119;
// Applies to the sum of a key's segments, not to each one.
constexpr long kMaxKeyLength = 255;

// Flags of the whole key, on the key line; flags of one segment, on the segment line.
constexpr uint16_t kKeyLineFlags = kKeyDuplicates | kKeyModifiable | kKeyNull;
// kKeySegmented is in neither mask, so a description cannot set it: the chain follows from the
// segment lines under a key.
constexpr uint16_t kSegmentLineFlags =
    kKeyAltCollate | kKeyDescending | kKeyExtendedType | kKeyCaseInsensitive;

// One table serves both directions, so a name that is written can also be read back.
struct TypeName {
  uint8_t type;
  const char* name;
};
// The extended types the record manager knows.
constexpr TypeName kTypes[] = {{0, "string"}, {1, "integer"}, {14, "unsigned-binary"}};

struct FlagName {
  uint16_t flag;
  const char* name;
};
constexpr FlagName kKeyFlagNames[] = {
    {kKeyDuplicates, "duplicates"}, {kKeyModifiable, "modifiable"}, {kKeyNull, "null-key"}};
// The extended type flag has no word here because `type` sets it.
constexpr FlagName kSegmentFlagNames[] = {{kKeyDescending, "descending"},
                                          {kKeyCaseInsensitive, "case-insensitive"},
                                          {kKeyAltCollate, "alternate-collating"}};

// Null for a type outside the table; callers must allow for that or know that the type came from
// it.
const char* NameOfType(uint8_t type) {
  for (const TypeName& t : kTypes) {
    if (t.type == type) return t.name;
  }
  return nullptr;
}

std::string Hex16(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

std::string Hex8(uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

// A line cut into words; a '#' at the start of the line or after a blank begins a comment.
std::vector<std::string_view> WordsOf(std::string_view line) {
  // The words are views into the line, so they hold only as long as the caller's text does.
  // Carriage returns count as blanks, which lets text with CRLF line ends through.
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
    // A '#' inside a word is reached only by the inner loop and stays part of it: `a#b` is one
    // word.
    if (at == line.size() || line[at] == '#') break;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r') ++at;
    words.push_back(line.substr(start, at - start));
  }
  return words;
}

// A number in decimal or in hex after 0x.
std::optional<long> NumberOf(std::string_view word) {
  // There is no octal: 010 is ten. A minus sign is accepted here and left to the caller's range
  // check.
  int base = 10;
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    word.remove_prefix(2);
    base = 16;
  }
  long value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  // The whole word must be used up, or `12a` would pass as 12. A value too large for long comes
  // back as an error from from_chars and so as no number.
  if (error != std::errc() || end != word.data() + word.size() || word.empty()) return std::nullopt;
  return value;
}

// A word of the text as a message shows it: bytes that are not printable ASCII as \xNN.
std::string Shown(std::string_view word) {
  std::string out;
  for (const char c : word) {
    // char may be signed; without the cast a byte such as 0xE9 would be negative and print with
    // extra digits.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out.push_back(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    }
  }
  return out;
}

std::optional<int> HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// A segment or key being read, with the lines its facts came from.
struct SegmentLine {
  // Holds only what the segment line itself says; the key's flags are added in Finish.
  SegmentDescription segment;
  // Kept because the checks in Finish run after the whole text is read and must still name this
  // line.
  int line = 0;
  bool typed = false;     // a `type` word (the extended type flag with it)
  bool typeByte = false;  // a `type-byte` word
};
// Segment lines are added to the latest of these, so a key's segments are the lines between it and
// the next key line.
struct KeyLine {
  uint16_t flags = 0;  // the key's own flags
  bool supplemental = false;
  int line = 0;
  std::vector<SegmentLine> segments;
};

// Reads one text and is then spent, since nothing resets its state. It keeps references to the
// reader and the error, which must outlive it. Each step returns false once Fail has filled in the
// error, and the first failure ends the parse.
class Parser {
 public:
  Parser(const ReadNamedFile& readFile, DescriptionError& error)
      : readFile_(readFile), error_(error) {}

  bool Parse(std::string_view text, FileDescription& out) {
    int number = 0;
    std::size_t at = 0;
    while (at <= text.size()) {
      // find gives npos on the last line, which min turns into the end of the text.
      const std::size_t end = std::min(text.find('\n', at), text.size());
      line_ = ++number;
      if (!Line(WordsOf(text.substr(at, end - at)))) return false;
      if (end == text.size()) break;
      at = end + 1;
    }
    // Facts missing at the end are reported at the line after the last.
    line_ = number + (text.empty() || text.back() == '\n' ? 0 : 1);
    return Finish(out);
  }

 private:
  // Returns false so that a caller can report and give up in one statement. The line reported is
  // whatever line_ holds, so it must be set first.
  bool Fail(std::string what) {
    error_ = {line_, std::move(what)};
    return false;
  }
  bool FailAt(int line, std::string what) {
    line_ = line;
    return Fail(std::move(what));
  }

  // The number after `word`, within [min, max].
  bool Value(const std::vector<std::string_view>& words, std::size_t& i, long min, long max,
             long& value) {
    // On success i is left on the number, so a caller's loop steps past it and its messages can
    // show words[i]. On failure value is untouched.
    const std::string name(words[i]);
    if (i + 1 == words.size()) return Fail(name + " wants a number after it");
    const std::optional<long> number = NumberOf(words[++i]);
    if (!number || *number < min || *number > max) {
      return Fail(name + " wants a number from " + std::to_string(min) + " to " +
                  std::to_string(max) + ", not '" + Shown(words[i]) + "'");
    }
    value = *number;
    return true;
  }

  // One of the file's own numbers: record-length 229.
  bool HeaderFact(const std::vector<std::string_view>& words, std::optional<uint16_t>& fact,
                  int& factLine, long min, long max) {
    // The optional tells a line not yet seen from one that gave 0, which is how a repeat is caught
    // even when both numbers agree.
    const std::string name(words[0]);
    if (fact) {
      return Fail("a second " + name + " line (the first is line " + std::to_string(factLine) +
                  ")");
    }
    std::size_t i = 0;
    long value = 0;
    if (!Value(words, i, min, max, value)) return false;
    if (words.size() > 2) return Fail(name + " takes one number");
    // The limits passed in stay within 0xFFFF, so the cast loses nothing.
    fact = static_cast<uint16_t>(value);
    factLine = line_;
    return true;
  }

  bool Line(const std::vector<std::string_view>& words) {
    // Blank lines and lines with only a comment arrive here without words.
    if (words.empty()) return true;
    const std::string_view head = words[0];
    if (head == "record-length") {
      return HeaderFact(words, recordLength_, recordLengthLine_, kMinRecordLength,
                        kMaxRecordLength);
    }
    if (head == "page-size") {
      if (!HeaderFact(words, pageSize_, pageSizeLine_, kPageUnit, kMaxPageSize)) return false;
      // The range check alone would let 1000 through.
      if (*pageSize_ % kPageUnit != 0) return Fail("page-size must be a multiple of 512");
      return true;
    }
    if (head == "file-flags") return HeaderFact(words, fileFlags_, fileFlagsLine_, 0, 0xFFFF);
    if (head == "preallocation") {
      return HeaderFact(words, prealloc_, preallocLine_, 0, 0xFFFF);
    }
    if (head == "key") return Key(words);
    if (head == "segment") return Segment(words);
    if (head == "collating-sequence") return Collating(words);
    return Fail("unknown line '" + Shown(head) +
                "' (a line is record-length, page-size, file-flags, preallocation, key, segment "
                "or collating-sequence)");
  }

  bool Key(const std::vector<std::string_view>& words) {
    long number = 0;
    std::size_t i = 0;
    if (!Value(words, i, 0, kMaxKeys, number)) return false;
    // The number adds no information; it guards against a key lost or moved in editing, since a
    // key's place decides its number.
    if (static_cast<std::size_t>(number) != keys_.size()) {
      return Fail("key " + std::to_string(number) + " where key " + std::to_string(keys_.size()) +
                  " comes next (keys are numbered from 0, in order)");
    }
    if (keys_.size() == kMaxKeys) return Fail("more than 119 keys");
    KeyLine key;
    key.line = line_;
    // Sets no flag: a key is unique when duplicates is absent, so a key line with neither word
    // means the same. The word only serves the check after the loop.
    bool unique = false;
    // i stands on the key number here, so the first step reaches the word after it.
    while (++i < words.size()) {
      const std::string_view word = words[i];
      if (word == "unique") {
        unique = true;
      } else if (word == "supplemental") {
        key.supplemental = true;
      } else if (word == "flags") {
        long flags = 0;
        if (!Value(words, i, 0, 0xFFFF, flags)) return false;
        // Bits outside the key's own three are refused rather than dropped, so a segment flag put
        // on the wrong line does not vanish unnoticed.
        if ((flags & ~kKeyLineFlags) != 0) {
          return Fail("flags " + Shown(words[i]) + " on a key line: a key line takes " +
                      Hex16(kKeyLineFlags) + " (duplicates, modifiable, null-key) at most; " +
                      "segment flags go on segment lines");
        }
        key.flags |= static_cast<uint16_t>(flags);
      } else {
        const auto named = std::find_if(std::begin(kKeyFlagNames), std::end(kKeyFlagNames),
                                        [&](const FlagName& f) { return word == f.name; });
        if (named == std::end(kKeyFlagNames)) {
          return Fail("unknown word '" + Shown(word) +
                      "' on a key line (it takes unique, duplicates, modifiable, null-key, "
                      "supplemental, flags N)");
        }
        key.flags |= named->flag;
      }
    }
    // Tested after the loop, so the order of the words does not matter and duplicates set through
    // `flags` counts too.
    if (unique && (key.flags & kKeyDuplicates) != 0) {
      return Fail("a key cannot be both unique and duplicates");
    }
    keys_.push_back(std::move(key));
    return true;
  }

  bool Segment(const std::vector<std::string_view>& words) {
    if (keys_.empty()) return Fail("a segment line before any key line");
    SegmentLine s;
    s.line = line_;
    // Both are required, and being optional they also show a repeated word.
    std::optional<long> position, length;
    bool nullGiven = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::string_view word = words[i];
      long value = 0;
      if (word == "position" || word == "length") {
        std::optional<long>& fact = word == "position" ? position : length;
        if (fact) return Fail("a second " + Shown(word) + " on the segment line");
        // Only the general limits apply yet. Whether the segment fits the record waits for Finish,
        // as the record-length line may come later in the text.
        if (!Value(words, i, 1, kMaxRecordLength, value)) return false;
        fact = value;
      } else if (word == "type") {
        if (s.typed) return Fail("a second type on the segment line");
        if (i + 1 == words.size()) return Fail("type wants a type after it");
        const std::string_view name = words[++i];
        // A type goes by name or number, so `unsigned-binary`, `14` and `0x0E` all match the same
        // entry. A word that is no number gives an empty optional, which equals none of them.
        const auto named = std::find_if(
            std::begin(kTypes), std::end(kTypes),
            [&](const TypeName& t) { return name == t.name || NumberOf(name) == long{t.type}; });
        if (named == std::end(kTypes)) {
          return Fail("unknown type '" + Shown(name) +
                      "' (the types are string 0, integer 1, unsigned-binary 14)");
        }
        s.typed = true;
        s.segment.type = named->type;
        // Set even for string, type 0: a segment with an extended type of 0 and one without the
        // flag have different bytes and must stay apart.
        s.segment.flags |= kKeyExtendedType;
      } else if (word == "type-byte") {
        // Keeps a type byte that stands in the entry without the extended flag, so that the same
        // bytes can be made again.
        if (!Value(words, i, 0, 255, value)) return false;
        s.typeByte = true;
        s.segment.type = static_cast<uint8_t>(value);
      } else if (word == "null-value") {
        if (nullGiven) return Fail("a second null-value on the segment line");
        if (!Value(words, i, 0, 255, value)) return false;
        nullGiven = true;
        s.segment.nullValue = static_cast<uint8_t>(value);
      } else if (word == "flags") {
        if (!Value(words, i, 0, 0xFFFF, value)) return false;
        if ((value & ~kSegmentLineFlags) != 0) {
          return Fail("flags " + Shown(words[i]) + " on a segment line: a segment line takes " +
                      Hex16(kSegmentLineFlags) +
                      " (alternate-collating, descending, extended type, case-insensitive) at "
                      "most; key flags go on the key line, and segments chain by themselves");
        }
        // This can bring in the extended type flag without a `type` word, which is why the
        // type-byte check below looks at the flag as well as at typed.
        s.segment.flags |= static_cast<uint16_t>(value);
      } else {
        const auto named = std::find_if(std::begin(kSegmentFlagNames), std::end(kSegmentFlagNames),
                                        [&](const FlagName& f) { return word == f.name; });
        if (named == std::end(kSegmentFlagNames)) {
          return Fail("unknown word '" + Shown(word) +
                      "' on a segment line (it takes position N, length N, type T, null-value "
                      "N, descending, case-insensitive, alternate-collating, type-byte N, "
                      "flags N)");
        }
        s.segment.flags |= named->flag;
      }
    }
    if (!position) return Fail("the segment has no position");
    if (!length) return Fail("the segment has no length");
    if (s.typed && s.typeByte) return Fail("a segment takes type or type-byte, not both");
    if (s.typeByte && (s.segment.flags & kKeyExtendedType) != 0) {
      return Fail("type-byte is for a segment without an extended type; use type");
    }
    // Value held both to 32767 at most, so they fit in 16 bits.
    s.segment.position = static_cast<uint16_t>(*position);
    s.segment.length = static_cast<uint16_t>(*length);
    keys_.back().segments.push_back(s);
    return true;
  }

  bool Collating(const std::vector<std::string_view>& words) {
    // The third word is the file name or the first hex digits, so anything shorter cannot be
    // complete.
    if (words.size() < 3 || (words[1] != "file" && words[1] != "hex")) {
      return Fail("collating-sequence wants 'file NAME' or 'hex' and its " +
                  std::to_string(kAltSeqSize) + " bytes in hex");
    }
    CollatingSequence sequence{};
    if (words[1] == "file") {
      if (words.size() > 3) return Fail("collating-sequence file takes one name (without blanks)");
      std::vector<uint8_t> bytes;
      std::string why;
      const std::string name(words[2]);
      // An empty reader is allowed and simply makes every `file` form fail; the hex form needs
      // none.
      if (!readFile_ || !readFile_(name, bytes, why)) {
        return Fail("cannot read the collating sequence " + Shown(name) + ": " + why);
      }
      // A longer file is accepted, and only its first kAltSeqSize bytes are used.
      if (bytes.size() < kAltSeqSize) {
        return Fail("the collating sequence " + Shown(name) + " holds " +
                    std::to_string(bytes.size()) + " bytes, fewer than the " +
                    std::to_string(kAltSeqSize) + " of a sequence (its name, then 256 weights)");
      }
      std::copy_n(bytes.begin(), kAltSeqSize, sequence.begin());
    } else {
      std::size_t got = 0;
      // The first digit of a pair, or -1 when none is waiting. It is kept from one word to the
      // next, so blanks may fall anywhere: `4 1` is the byte 0x41.
      int high = -1;
      for (std::size_t i = 2; i < words.size(); ++i) {
        for (const char c : words[i]) {
          const std::optional<int> digit = HexDigit(c);
          if (!digit) return Fail("'" + Shown(std::string_view(&c, 1)) + "' is not a hex digit");
          if (high < 0) {
            high = *digit;
            continue;
          }
          // Keeps surplus digits from being written past the end of the array; the count below
          // then refuses the line.
          if (got == kAltSeqSize) break;
          sequence[got++] = static_cast<uint8_t>(high * 16 + *digit);
          high = -1;
        }
      }
      // Counted apart from got, which stops at a full sequence and does not show a half pair. With
      // 9 + 256 = 265 bytes exactly 530 digits are wanted, so 529 and 532 both fail.
      std::size_t digits = 0;
      for (std::size_t i = 2; i < words.size(); ++i) digits += words[i].size();
      if (digits != 2 * kAltSeqSize) {
        return Fail("collating-sequence hex holds " + std::to_string(digits) +
                    " hex digits, not the " + std::to_string(2 * kAltSeqSize) + " of " +
                    std::to_string(kAltSeqSize) + " bytes (a 9-byte name, then 256 weights)");
      }
    }
    collating_.push_back(sequence);
    return true;
  }

  // The checks that need the whole text: every key against the record and the sequences.
  bool Finish(FileDescription& out) {
    if (!recordLength_) return Fail("no record-length line");
    if (!pageSize_) return Fail("no page-size line");
    if (keys_.empty()) return Fail("no key line");
    // Built on the side and moved to out only at the end, so a failed parse leaves the caller's
    // description as it was.
    FileDescription d;
    d.recordLength = *recordLength_;
    d.pageSize = *pageSize_;
    // File flags and preallocation may be left out and are then 0.
    d.fileFlags = fileFlags_.value_or(0);
    d.preallocPages = prealloc_.value_or(0);
    d.collatingSequences = collating_;
    // Line of the first supplemental key, both as the sign that one was seen and for the message.
    std::optional<int> firstSupplemental;
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      const KeyLine& key = keys_[k];
      const std::string name = "key " + std::to_string(k);
      if (key.segments.empty()) return FailAt(key.line, name + " has no segment line");
      if (key.supplemental) {
        if (k == 0) return FailAt(key.line, "key 0 is supplemental: a file needs a key of its own");
        if (!firstSupplemental) firstSupplemental = key.line;
      } else if (firstSupplemental) {
        // CreationDefinition writes the file's own keys alone, so with key 1 supplemental and key
        // 2 not, key 2 would go out as the second key and lose its number.
        return FailAt(key.line, name + " is one of the file's own keys but follows a " +
                                    "supplemental key (line " + std::to_string(*firstSupplemental) +
                                    "): supplemental keys come last");
      }
      long keyLength = 0;
      KeyDescription described;
      described.supplemental = key.supplemental;
      for (const SegmentLine& s : key.segments) {
        SegmentDescription segment = s.segment;
        // Each segment gets the key's flags, so every entry built from it carries them and
        // WriteDescription can read them from the first.
        segment.flags |= key.flags;
        // From here on Fail names this segment's line.
        line_ = s.line;
        // The type byte counts only with the extended flag. A segment with `type-byte 1` is thus
        // treated as a string and may be 3 bytes long.
        const uint8_t type = (segment.flags & kKeyExtendedType) != 0 ? segment.type : 0;
        // Positions count from 1: in a 10-byte record position 9 with length 2 gives 8 + 2 = 10
        // and fits, while position 10 gives 11 and is refused.
        if (s.segment.position - 1 + long{s.segment.length} > d.recordLength) {
          return Fail("the segment (position " + std::to_string(segment.position) + ", length " +
                      std::to_string(segment.length) + ") ends past the record's " +
                      std::to_string(d.recordLength) + " bytes");
        }
        if (type == 1 && segment.length != 1 && segment.length != 2 && segment.length != 4 &&
            segment.length != 8) {
          return Fail("an integer segment is 1, 2, 4 or 8 bytes long, not " +
                      std::to_string(segment.length));
        }
        const bool folds = (segment.flags & kKeyCaseInsensitive) != 0;
        const bool collates = (segment.flags & kKeyAltCollate) != 0;
        if ((folds || collates) && type != 0) {
          // A type other than 0 here came from the table by way of `type`, so it has a name.
          return Fail(std::string(folds ? "case-insensitive" : "alternate-collating") +
                      " is for a string segment, not for one of type " + NameOfType(type));
        }
        if (folds && collates) {
          return Fail("a segment cannot be both case-insensitive and alternate-collating");
        }
        // Has to wait until now because collating-sequence lines may come after the keys;
        // WriteDescription puts them last.
        if (collates && d.collatingSequences.empty()) {
          return Fail(
              "the segment is alternate-collating, but the description has no "
              "collating-sequence line");
        }
        // Compared with the first segment, so a null-value written there must be repeated on the
        // others.
        if ((key.flags & kKeyNull) != 0 && !described.segments.empty() &&
            segment.nullValue != described.segments.front().nullValue) {
          return Fail(
              "the segments of a null-key key share one null-value (the first segment "
              "has " +
              Hex8(described.segments.front().nullValue) + ")");
        }
        keyLength += segment.length;
        // Checked as the sum grows, so the error falls on the segment that passes the limit:
        // lengths 200 and 56 make 256 and fail at the second.
        if (keyLength > kMaxKeyLength) {
          return Fail(name + " is longer than " + std::to_string(kMaxKeyLength) + " bytes");
        }
        described.segments.push_back(segment);
      }
      d.keys.push_back(std::move(described));
    }
    out = std::move(d);
    return true;
  }

  // Both refer to the caller's objects.
  const ReadNamedFile& readFile_;
  DescriptionError& error_;
  // The line Fail reports: the one being read, and in Finish that of the key or segment being
  // checked.
  int line_ = 0;
  std::optional<uint16_t> recordLength_, pageSize_, fileFlags_, prealloc_;
  int recordLengthLine_ = 0, pageSizeLine_ = 0, fileFlagsLine_ = 0, preallocLine_ = 0;
  std::vector<KeyLine> keys_;
  std::vector<CollatingSequence> collating_;
};

void AppendEntry(std::vector<uint8_t>& out, const SegmentDescription& segment, bool chained) {
  const std::size_t base = out.size();
  // New bytes start at 0, so any part of the entry not written below is zero.
  out.resize(base + kKeySegmentSize, 0);
  rmcall::WriteLittle<uint16_t>(out, base + kSegmentPositionAt, segment.position);
  rmcall::WriteLittle<uint16_t>(out, base + kSegmentLengthAt, segment.length);
  rmcall::WriteLittle<uint16_t>(
      out, base + kSegmentFlagsAt,
      static_cast<uint16_t>(segment.flags | (chained ? kKeySegmented : 0)));
  out[base + kSegmentTypeAt] = segment.type;
  out[base + kSegmentNullAt] = segment.nullValue;
}

std::string SegmentLineOf(const SegmentDescription& segment) {
  std::string line = "  segment position " + std::to_string(segment.position) + " length " +
                     std::to_string(segment.length);
  // An extended type is written even when it is 0, as `type string`, because the word also brings
  // back the flag.
  const bool extended = (segment.flags & kKeyExtendedType) != 0;
  if (extended) {
    const char* name = NameOfType(segment.type);
    // The temporary string lives to the end of the statement, so its c_str is still valid when
    // appended.
    line += std::string(" type ") + (name ? name : std::to_string(segment.type).c_str());
  } else if (segment.type != 0) {
    line += " type-byte " + Hex8(segment.type);
  }
  // A null-key key shows its null value even when it is 0; elsewhere 0 is left out.
  if ((segment.flags & kKeyNull) != 0 || segment.nullValue != 0) {
    line += " null-value " + Hex8(segment.nullValue);
  }
  for (const FlagName& f : kSegmentFlagNames) {
    if ((segment.flags & f.flag) != 0) line += std::string(" ") + f.name;
  }
  // Key flags are on the key line, the extended flag shows as `type`, and chaining shows in the
  // order of lines. Whatever is left has no word and appears as a number instead of dropping out
  // silently.
  const uint16_t rest =
      segment.flags & static_cast<uint16_t>(~(kKeyLineFlags | kSegmentLineFlags | kKeySegmented));
  if (rest != 0) line += " flags " + Hex16(rest);
  return line + "\n";
}

std::string HexOf(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0xF]);
  }
  return text;
}

}  // namespace

// A new parser for every call. out changes only on success and error only on failure.
bool ParseDescription(std::string_view text, const ReadNamedFile& readFile, FileDescription& out,
                      DescriptionError& error) {
  return Parser(readFile, error).Parse(text, out);
}

std::string WriteDescription(const FileDescription& d, std::string_view heading) {
  std::string text;
  std::size_t at = 0;
  // Every heading line gets its own '#', so the parser passes over it; a newline at the end adds
  // no empty line.
  while (at < heading.size()) {
    const std::size_t end = std::min(heading.find('\n', at), heading.size());
    text += "# " + std::string(heading.substr(at, end - at)) + "\n";
    at = end + 1;
  }
  text += "record-length " + std::to_string(d.recordLength) + "\n";
  text += "page-size " + std::to_string(d.pageSize) + "\n";
  text += "file-flags " + Hex16(d.fileFlags) + "\n";
  text += "preallocation " + std::to_string(d.preallocPages) + "\n";
  for (std::size_t k = 0; k < d.keys.size(); ++k) {
    const KeyDescription& key = d.keys[k];
    // Relies on all segments of a key having the same key flags, since only the first one's are
    // written.
    const uint16_t flags = key.segments.empty() ? 0 : key.segments.front().flags;
    // The parser needs no `unique`; it is written so that a reader sees which keys are.
    text += "key " + std::to_string(k) + ((flags & kKeyDuplicates) != 0 ? "" : " unique");
    for (const FlagName& f : kKeyFlagNames) {
      if ((flags & f.flag) != 0) text += std::string(" ") + f.name;
    }
    if (key.supplemental) text += " supplemental";
    text += "\n";
    for (const SegmentDescription& segment : key.segments) text += SegmentLineOf(segment);
  }
  for (std::size_t s = 0; s < d.collatingSequences.size(); ++s) {
    const CollatingSequence& sequence = d.collatingSequences[s];
    const std::span<const uint8_t> bytes(sequence);
    text += "# collating sequence " + std::to_string(s) + ": its 9-byte name, then the weights " +
            "of bytes 0x00 to 0xFF, 32 to a group\n";
    text += "collating-sequence hex " + HexOf(bytes.first(kAltSeqNameSize));
    // Eight groups of 32 make the 256 weights. The parser joins digits across blanks, so the
    // grouping is only for the eye.
    for (std::size_t from = kAltSeqNameSize; from < kAltSeqSize; from += 32) {
      text += " " + HexOf(bytes.subspan(from, 32));
    }
    text += "\n";
  }
  return text;
}

// Reads the layout that CreationDefinition writes: header, key entries, then sequences. Nothing in
// the bytes marks a key as supplemental, so that field keeps its default. Only the sizes are
// checked, not the values.
std::optional<FileDescription> DescriptionOfDefinition(std::span<const uint8_t> bytes) {
  if (bytes.size() < kDefinitionHeaderSize) return std::nullopt;
  FileDescription d;
  d.recordLength = rmcall::ReadLittle<uint16_t>(bytes, kRecordLengthAt);
  d.pageSize = rmcall::ReadLittle<uint16_t>(bytes, kPageSizeAt);
  const auto keys = rmcall::ReadLittle<uint16_t>(bytes, kKeyCountAt);
  d.fileFlags = rmcall::ReadLittle<uint16_t>(bytes, kFileFlagsAt);
  d.preallocPages = rmcall::ReadLittle<uint16_t>(bytes, kPreallocPagesAt);
  std::size_t at = kDefinitionHeaderSize;
  for (uint16_t k = 0; k < keys; ++k) {
    KeyDescription key;
    // The header counts keys, not entries, so the end of a key is found by its first entry without
    // kKeySegmented. The step runs after that last entry too, leaving at on the next key.
    for (bool more = true; more; at += kKeySegmentSize) {
      // at never passes the end, because it moves by one entry only after this check, so the
      // subtraction cannot wrap.
      if (bytes.size() - at < kKeySegmentSize) return std::nullopt;
      SegmentDescription s;
      s.position = rmcall::ReadLittle<uint16_t>(bytes, at + kSegmentPositionAt);
      s.length = rmcall::ReadLittle<uint16_t>(bytes, at + kSegmentLengthAt);
      const auto flags = rmcall::ReadLittle<uint16_t>(bytes, at + kSegmentFlagsAt);
      more = (flags & kKeySegmented) != 0;
      // The chain is kept by the order of segments; KeyEntries puts the flag back.
      s.flags = flags & static_cast<uint16_t>(~kKeySegmented);
      s.type = bytes[at + kSegmentTypeAt];
      s.nullValue = bytes[at + kSegmentNullAt];
      key.segments.push_back(s);
    }
    d.keys.push_back(std::move(key));
  }
  // What follows the keys must be whole sequences: 530 bytes are two, while 300 bytes mean no
  // valid definition.
  if ((bytes.size() - at) % kAltSeqSize != 0) return std::nullopt;
  for (; at < bytes.size(); at += kAltSeqSize) {
    CollatingSequence sequence{};
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), kAltSeqSize, sequence.begin());
    d.collatingSequences.push_back(sequence);
  }
  return d;
}

std::vector<uint8_t> CreationDefinition(const FileDescription& d) {
  std::vector<uint8_t> out(kDefinitionHeaderSize, 0);
  // The count in the header has to match the entries written below, so both leave out supplemental
  // keys.
  const auto own = static_cast<uint16_t>(std::count_if(
      d.keys.begin(), d.keys.end(), [](const KeyDescription& k) { return !k.supplemental; }));
  rmcall::WriteLittle<uint16_t>(out, kRecordLengthAt, d.recordLength);
  rmcall::WriteLittle<uint16_t>(out, kPageSizeAt, d.pageSize);
  rmcall::WriteLittle<uint16_t>(out, kKeyCountAt, own);
  rmcall::WriteLittle<uint16_t>(out, kFileFlagsAt, d.fileFlags);
  rmcall::WriteLittle<uint16_t>(out, kPreallocPagesAt, d.preallocPages);
  for (const KeyDescription& key : d.keys) {
    // These are added to the file once it exists, each from its own KeyEntries.
    if (key.supplemental) continue;
    const std::vector<uint8_t> entries = KeyEntries(key);
    out.insert(out.end(), entries.begin(), entries.end());
  }
  // Sequences follow the last key entry directly, where DescriptionOfDefinition looks for them.
  for (const CollatingSequence& sequence : d.collatingSequences) {
    out.insert(out.end(), sequence.begin(), sequence.end());
  }
  return out;
}

std::vector<uint8_t> KeyEntries(const KeyDescription& key) {
  std::vector<uint8_t> out;
  for (std::size_t s = 0; s < key.segments.size(); ++s) {
    // Every segment but the last is chained to the next: of three, the first two get
    // kKeySegmented. A key without segments gives no bytes.
    AppendEntry(out, key.segments[s], s + 1 < key.segments.size());
  }
  return out;
}

}  // namespace tools
