/*
 * Checks three trips of a file definition: facts to text and back, facts to definition bytes and
 * back, and hand-written text into facts, with refusals compared by line and wording. Everything()
 * supplies the description for the first two trips. Parse() gives the parser a map in memory in
 * place of the disk, so a test decides what a named collating file holds or that it cannot be
 * read. Facts are compared as whole structures, so one lost on the way breaks the equality.
 */
#include "tools/file_description.h"

#include <gtest/gtest.h>

#include <map>

namespace tools {
namespace {

using namespace rmcall::layout;

// Weights step by 7 and wrap at 256, so neighbouring bytes differ: seed 1 gives 1, 8, 15 and, at
// index 37, 260 - 256 = 4. Two seeds give two different sequences, which lets a comparison notice
// swapped or repeated ones.
CollatingSequence Sequence(uint8_t seed) {
  CollatingSequence s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 7 + seed);
  return s;
}

// A definition using every kind of fact a description holds.
FileDescription Everything() {
  FileDescription d;
  d.recordLength = 300;
  d.pageSize = 2048;
  // Has no names in the text form, so it must come out as the same hex number; the text test looks
  // for exactly this value.
  d.fileFlags = 0x8421;
  d.preallocPages = 17;
  // Segment fields stand in the order position, length, flags, type, nullValue; the last value of
  // the key is `supplemental`.
  d.keys.push_back({{{1, 6, kKeyModifiable, 0, 0}}, false});
  // The first segment has type 5 without kKeyExtendedType, so the text must say `type-byte 0x05`;
  // the second sets the flag and is written by type name. kKeyDuplicates is repeated in both
  // because key-wide flags stand in each segment of their key.
  d.keys.push_back({{{7, 30, kKeyDuplicates | kKeyCaseInsensitive | kKeyDescending, 5, 0},
                     {40, 8, kKeyDuplicates | kKeyExtendedType, 1, 0}},
                    false});
  // Both segments carry the same null value, 0x20, since the parser refuses a null key whose
  // segments differ in it.
  d.keys.push_back({{{50, 4, kKeyNull | kKeyExtendedType, 14, 0x20},
                     {60, 10, kKeyNull | kKeyAltCollate, 0, 0x20}},
                    false});
  // Stays last, because supplemental keys must follow the file's own and one test removes it with
  // pop_back(). Its null value is set without kKeyNull and must still survive the trip.
  d.keys.push_back({{{80, 3, kKeyExtendedType, 0, 0x7F}}, true});
  d.collatingSequences = {Sequence(1), Sequence(9)};
  return d;
}

// Without `files` the map is empty, so a `collating-sequence file` line fails; texts that give
// their sequences in hex need no map.
bool Parse(std::string_view text, FileDescription& out, DescriptionError& error,
           const std::map<std::string, std::vector<uint8_t>>& files = {}) {
  const ReadNamedFile read = [&files](const std::string& name, std::vector<uint8_t>& bytes,
                                      std::string& why) {
    const auto found = files.find(name);
    if (found == files.end()) {
      // The parser is expected to append this reason to its own message, as the missing.alt case
      // checks.
      why = "No such file or directory";
      return false;
    }
    bytes = found->second;
    return true;
  };
  return ParseDescription(text, read, out, error);
}

// Equality alone would also pass if writer and parser agreed on a poor spelling, so the text
// itself is searched as well for the names and layout a reader should see.
TEST(FileDescriptionTest, WrittenTextReadsBackToTheSameFacts) {
  const FileDescription d = Everything();
  const std::string text = WriteDescription(d, "first line\nsecond line");
  FileDescription back;
  DescriptionError error;
  ASSERT_TRUE(Parse(text, back, error)) << error.Message() << "\n" << text;
  EXPECT_EQ(back, d) << text;
  // Each heading line gets its own comment mark; one mark for the whole heading would leave
  // `second line` to be parsed as a fact.
  EXPECT_TRUE(text.starts_with("# first line\n# second line\nrecord-length 300\n")) << text;
  // Names, not numbers, wherever a name exists.
  EXPECT_NE(text.find("key 1 duplicates\n  segment position 7 length 30 type-byte 0x05 "
                      "descending case-insensitive\n  segment position 40 length 8 type integer\n"),
            std::string::npos)
      << text;
  // `unique` is written out when kKeyDuplicates is clear, and the null value appears on the
  // segment although `null-key` stands on the key line.
  EXPECT_NE(text.find("key 2 unique null-key\n  segment position 50 length 4 type "
                      "unsigned-binary null-value 0x20\n"),
            std::string::npos)
      << text;
  // A type of 0 with kKeyExtendedType set is written as `type string`, unlike key 1's first
  // segment, whose flag is clear.
  EXPECT_NE(text.find("key 3 unique supplemental\n  segment position 80 length 3 type string "
                      "null-value 0x7F\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("file-flags 0x8421\npreallocation 17\n"), std::string::npos) << text;
}

TEST(FileDescriptionTest, DefinitionBytesAndFactsAreTheSame) {
  FileDescription d = Everything();
  d.keys.pop_back();  // a supplemental key is not part of the definition a create takes
  const std::vector<uint8_t> bytes = CreationDefinition(d);
  // Five entries: one for key 0 and two each for keys 1 and 2, then both collating sequences
  // whole.
  EXPECT_EQ(bytes.size(), kDefinitionHeaderSize + 5 * kKeySegmentSize + 2 * kAltSeqSize);
  // Segments chain within a key only.
  EXPECT_EQ(bytes[kDefinitionHeaderSize + kKeySegmentSize + kSegmentFlagsAt] & kKeySegmented,
            kKeySegmented);
  // Entry 0 is key 0, entries 1 and 2 are key 1. Entry 1 is chained to its successor, while entry
  // 2 ends the key and must have the flag clear, or key 2 would be read as more segments of key 1.
  EXPECT_EQ(bytes[kDefinitionHeaderSize + 2 * kKeySegmentSize + kSegmentFlagsAt] & kKeySegmented,
            0);
  // An empty optional never equals a value, so refused bytes fail here too. Equality also needs
  // `supplemental` false throughout, which is why the last key was dropped above.
  EXPECT_EQ(DescriptionOfDefinition(bytes), d);
  // One byte short leaves the second collating sequence incomplete, and a partial definition must
  // give no facts at all.
  std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 1);
  EXPECT_FALSE(DescriptionOfDefinition(cut).has_value());
}

TEST(FileDescriptionTest, NumbersStandForNamesAndCollatingSequencesComeFromFiles) {
  const std::string named =
      "record-length 100\npage-size 512\n"
      "key 0 duplicates modifiable   # comment after a blank\n"
      "  segment position 1 length 4 type unsigned-binary descending alternate-collating\n"
      "collating-sequence file upper.alt\n";
  // Says the same as `named` with other spellings: 0x64 is 100, flags 3 are the two words of the
  // key line, 0x0060 the two of the segment line. The leading blank, the CR before the line end
  // and the zero values written out must make no difference.
  const std::string numbered =
      "# numbers, in decimal or hex\n"
      "record-length 0x64\n page-size 512\r\nfile-flags 0\npreallocation 0\n"
      "key 0 flags 3\n"
      "  segment position 1 length 4 type 14 flags 0x0060\n"
      "collating-sequence hex " +
      std::string(2 * kAltSeqSize, 'A') + "\n";
  std::vector<uint8_t> file(kAltSeqSize + 10, 0xAA);  // bytes past the sequence are not read
  FileDescription a, b;
  DescriptionError error;
  // A string-only flag on a number segment is refused; put the segment back to a string.
  ASSERT_FALSE(Parse(named, a, error, {{"upper.alt", file}}));
  EXPECT_EQ(error.line, 4);
  EXPECT_NE(error.what.find("alternate-collating is for a string segment"), std::string::npos);
  std::string fixedNamed = named, fixedNumbered = numbered;
  // 15 is the length of `unsigned-binary`, as 7 below is that of `type 14`; a changed spelling
  // above needs a changed count here.
  fixedNamed.replace(fixedNamed.find("unsigned-binary"), 15, "string");
  fixedNumbered.replace(fixedNumbered.find("type 14"), 7, "type 0");
  ASSERT_TRUE(Parse(fixedNamed, a, error, {{"upper.alt", file}})) << error.Message();
  ASSERT_TRUE(Parse(fixedNumbered, b, error)) << error.Message();
  EXPECT_EQ(a, b);
  // Checks one result against the constants, since two equal but wrong results would pass the line
  // above. kKeyExtendedType is there because the segment names its type, even though that type is
  // string.
  EXPECT_EQ(a.keys[0].segments[0].flags,
            kKeyDuplicates | kKeyModifiable | kKeyExtendedType | kKeyDescending | kKeyAltCollate);
}

TEST(FileDescriptionTest, EveryFaultIsRefusedWithItsLineAndWhatIsWrong) {
  // A case that starts with `head` has its own first line at 3. For something missing at the end
  // the expected line is one past the last, so `head` alone also gives 3.
  const std::string head = "record-length 50\npage-size 1024\n";  // lines 1 and 2
  const std::string seq = "collating-sequence hex " + std::string(2 * kAltSeqSize, '0') + "\n";
  // `says` is a fragment that must occur in the message, not all of it. The numbers sit just past
  // a limit where they can: position 45 with length 10 ends at byte 54 of a 50-byte record, and
  // segments of 200 and 100 bytes make a key of 300, over 255.
  const struct {
    std::string text;
    int line;
    const char* says;
  } cases[] = {
      {"", 1, "no record-length line"},
      {"record-length 50\nkey 0\n  segment position 1 length 2\n", 4, "no page-size line"},
      {head, 3, "no key line"},
      {head + "key 0\n", 3, "key 0 has no segment line"},
      {"record-length 3\n", 1, "record-length wants a number from 4 to 32767, not '3'"},
      {"record-length 40000\n", 1, "from 4 to 32767"},
      {"record-length fifty\n", 1, "not 'fifty'"},
      {"record-length\n", 1, "record-length wants a number after it"},
      {"record-length 50 60\n", 1, "takes one number"},
      {head + "record-length 60\n", 3, "a second record-length line (the first is line 1)"},
      {"record-length 50\npage-size 1000\n", 2, "a multiple of 512"},
      {"record-length 50\npage-size 8192\n", 2, "from 512 to 4096"},
      {head + "file-flags 0x10000\n", 3, "file-flags wants a number from 0 to 65535"},
      {head + "keys 1\n", 3, "unknown line 'keys'"},
      {head + "  segment position 1 length 2\n", 3, "a segment line before any key line"},
      {head + "key 1\n", 3, "key 1 where key 0 comes next"},
      {head + "key 0 dupes\n", 3, "unknown word 'dupes' on a key line"},
      {head + "key 0 du\x01\n", 3, "unknown word 'du\\x01' on a key line"},
      {head + "key 0 unique duplicates\n", 3, "both unique and duplicates"},
      {head + "key 0 flags 0x10\n", 3, "flags 0x10 on a key line"},
      {head + "key 0\n  segment length 2\n", 4, "the segment has no position"},
      {head + "key 0\n  segment position 1\n", 4, "the segment has no length"},
      {head + "key 0\n  segment position 0 length 2\n", 4, "position wants a number from 1"},
      {head + "key 0\n  segment position 1 length 2 position 3\n", 4, "a second position"},
      {head + "key 0\n  segment position 45 length 10\n", 4,
       "the segment (position 45, length 10) ends past the record's 50 bytes"},
      {head + "key 0\n  segment position 1 length 2 type float\n", 4, "unknown type 'float'"},
      {head + "key 0\n  segment position 1 length 2 type 7\n", 4, "unknown type '7'"},
      {head + "key 0\n  segment position 1 length 3 type integer\n", 4,
       "an integer segment is 1, 2, 4 or 8 bytes long, not 3"},
      {head + "key 0\n  segment position 1 length 2 type integer case-insensitive\n", 4,
       "case-insensitive is for a string segment, not for one of type integer"},
      {head + "key 0\n  segment position 1 length 2 case-insensitive alternate-collating\n" + seq,
       4, "both case-insensitive and alternate-collating"},
      {head + "key 0\n  segment position 1 length 2 alternate-collating\n", 4,
       "has no collating-sequence line"},
      {head + "key 0\n  segment position 1 length 2 null-value 300\n", 4,
       "null-value wants a number from 0 to 255"},
      {head + "key 0\n  segment position 1 length 2 flags 0x0001\n", 4,
       "key flags go on the key line"},
      {head + "key 0\n  segment position 1 length 2 type string type-byte 3\n", 4,
       "type or type-byte, not both"},
      {head + "key 0 null-key\n  segment position 1 length 2 null-value 0x20\n"
              "  segment position 3 length 2\n",
       5, "share one null-value"},
      {"record-length 600\npage-size 1024\nkey 0\n  segment position 1 length 200\n"
       "  segment position 201 length 100\n",
       5, "key 0 is longer than 255 bytes"},
      {head + "key 0 supplemental\n  segment position 1 length 2\n", 3, "key 0 is supplemental"},
      {head + "key 0\n  segment position 1 length 2\nkey 1 supplemental\n"
              "  segment position 3 length 2\nkey 2\n  segment position 5 length 2\n",
       7, "supplemental keys come last"},
      {head + "collating-sequence hex 00\n", 3, "holds 2 hex digits, not the 530"},
      {head + "collating-sequence hex " + std::string(2 * kAltSeqSize - 1, '0') + "G\n", 3,
       "'G' is not a hex digit"},
      {head + "collating-sequence file missing.alt\n", 3,
       "cannot read the collating sequence missing.alt: No such file or directory"},
      {head + "collating-sequence file short.alt\n", 3, "holds 264 bytes, fewer than the 265"},
      {head + "collating-sequence\n", 3, "wants 'file NAME' or 'hex'"},
  };
  // One byte too few for a sequence. missing.alt is left out of the map on purpose, so its case
  // takes the reader's failure path.
  const std::map<std::string, std::vector<uint8_t>> files = {
      {"short.alt", std::vector<uint8_t>(kAltSeqSize - 1, 1)}};
  // The checks do not stop the loop, so one run shows every failing case, each with its text.
  // Fresh `out` and `error` keep one case from leaking into the next.
  for (const auto& c : cases) {
    FileDescription out;
    DescriptionError error;
    EXPECT_FALSE(Parse(c.text, out, error, files)) << c.text;
    EXPECT_EQ(error.line, c.line) << c.text << error.Message();
    EXPECT_NE(error.what.find(c.says), std::string::npos) << c.text << error.Message();
  }
  // More keys than a file may have.
  std::string many = head;
  // Runs to 119 inclusive, which makes 120 keys, one more than allowed. The keys may share the
  // same byte, so the count is the one fault.
  for (int k = 0; k <= 119; ++k) {
    many += "key " + std::to_string(k) + "\n  segment position 1 length 1\n";
  }
  FileDescription out;
  DescriptionError error;
  EXPECT_FALSE(Parse(many, out, error));
  // Key k has its line at 3 + 2k, after two head lines and two lines per earlier key: key 119 is
  // at 241. The refusal comes at the key line, before its segment is read.
  EXPECT_EQ(error.line, 3 + 2 * 119);
  EXPECT_NE(error.what.find("more than 119 keys"), std::string::npos) << error.Message();
}

}  // namespace
}  // namespace tools
