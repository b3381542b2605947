/*
 * Feeds byte buffers to ParseFileDefinition, ParseSupplementalKey and SerialiseDefinition and
 * checks the parsed fields, the bytes written back or the status returned. Buffers come from one
 * fixed five-key definition or from DefinitionBuilder; many faulty ones differ from a sound one in
 * a single respect. The supplemental-key tests parse the fixed definition first, since that call
 * measures positions, key count and collating sequences against an existing FileDef. The parser
 * answers with the first fault it meets, so the expected statuses also pin the order of its
 * checks.
 */
#include "recmgr/format/definition.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "recmgr/testing/definition_builder.h"

namespace recmgr {
namespace {

using testing::DefinitionBuilder;

// The history file definition, byte for byte as the access library builds it for a
// 241-byte record.
const std::vector<uint8_t> kHistoryDefinition = {
    0xF1, 0x00, 0x00, 0x04, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x06, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x07, 0x00, 0x1E, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x25, 0x00, 0x1E, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0xDE, 0x00, 0x04, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00,
    0xE2, 0x00, 0x04, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// Reads the fixed bytes field by field: 0xF1 0x00 is 241 little-endian, 0x00 0x04 is 1024, and the
// key count 5 must match the five 16-byte entries after the header.
TEST(ParseFileDefinition, HistoryFileGivesFiveKeys) {
  FileDef def;
  ASSERT_EQ(ParseFileDefinition(kHistoryDefinition, def), kStatusOk);
  EXPECT_EQ(def.recordLength, 241);
  EXPECT_EQ(def.pageSize, 1024);
  EXPECT_EQ(def.fileFlags, 0);
  EXPECT_TRUE(def.altSeqs.empty());
  ASSERT_EQ(def.keys.size(), 5u);

  // The offset here counts from 0, while the entry's position counts from 1.
  struct Expected {
    uint16_t offset, length;
    bool duplicates;
    KeyType type;
  };
  // Each row follows from one entry. The third has position 0x25 = 37, so offset 36; the fourth
  // has 0xDE = 222, so offset 221, and its flags 0x0103 include the extended-type bit, which lets
  // type byte 0x0E = 14 select kUnsigned. Only the first key has flags 0x0002 without the
  // duplicates bit.
  const Expected expected[] = {{0, 6, false, KeyType::kString},
                               {6, 30, true, KeyType::kString},
                               {36, 30, true, KeyType::kString},
                               {221, 4, true, KeyType::kUnsigned},
                               {225, 4, true, KeyType::kUnsigned}};
  for (std::size_t k = 0; k < 5; ++k) {
    // Adds the key index to failure messages from this pass, since the expectations below are the
    // same for the five keys.
    SCOPED_TRACE(k);
    const KeyDef& key = def.keys[k];
    // Must stop the test on failure: segments[0] is read below.
    ASSERT_EQ(key.segments.size(), 1u);
    EXPECT_EQ(key.segments[0].offset, expected[k].offset);
    EXPECT_EQ(key.length, expected[k].length);
    EXPECT_EQ(key.duplicates, expected[k].duplicates);
    EXPECT_TRUE(key.modifiable);
    EXPECT_FALSE(key.nullKey);
    EXPECT_FALSE(key.supplemental);
    EXPECT_EQ(key.segments[0].type, expected[k].type);
    // Because each key here is a single entry, key k occupies the 16 bytes from 16 + 16k, after
    // the 16-byte header. Key 3, for example, is bytes 64 to 79.
    EXPECT_EQ(key.rawEntries,
              std::vector<uint8_t>(kHistoryDefinition.begin() + 16 + 16 * static_cast<long>(k),
                                   kHistoryDefinition.begin() + 32 + 16 * static_cast<long>(k)));
  }
}

// The same five keys must also fit a shorter record. The last one starts at offset 225 and is 4
// bytes long, so it ends at 229, within 231.
TEST(ParseFileDefinition, HistoryFileOfLayoutTwo) {
  std::vector<uint8_t> bytes = kHistoryDefinition;
  // Changing the low byte is enough: the high byte of the length is already 0, so 241 becomes 231.
  bytes[0] = 231;
  FileDef def;
  ASSERT_EQ(ParseFileDefinition(bytes, def), kStatusOk);
  EXPECT_EQ(def.recordLength, 231);
  EXPECT_EQ(def.keys.size(), 5u);
}

// Round trip. Parsed keys keep their entries in rawEntries, and SerialiseDefinition copies those,
// so this covers the copying branch and not the one that rebuilds entries from segments.
TEST(ParseFileDefinition, SerialiseGivesBackWhatWasParsed) {
  FileDef def;
  ASSERT_EQ(ParseFileDefinition(kHistoryDefinition, def), kStatusOk);
  EXPECT_EQ(SerialiseDefinition(def), kHistoryDefinition);

  // With segments, per-segment flags and a collating sequence.
  const std::vector<uint8_t> bytes =
      DefinitionBuilder(100, 512)
          .Segment(1, 4, kKeySegmented | kKeyDuplicates)
          .Segment(5, 2, kKeyDuplicates | kKeyExtendedType | kKeyDescending, KeyType::kInteger)
          .Segment(10, 8, kKeyAltCollate)
          .AltSeq('Q')
          .Bytes();
  // Reuses def on purpose without harm: a successful parse replaces the whole FileDef, so no key
  // of the first definition is left. The three entries make two keys, the first chained from 4 + 2
  // bytes.
  ASSERT_EQ(ParseFileDefinition(bytes, def), kStatusOk);
  EXPECT_EQ(SerialiseDefinition(def), bytes);
}

// A chain runs until an entry lacks kKeySegmented, so the first three entries make one key and the
// fourth starts another. Duplicates, modifiable and null must agree along a chain, while folding,
// descending order and type may differ from segment to segment, as they do here.
TEST(ParseFileDefinition, ChainsSegmentsAndTakesKeyFlagsFromTheFirst) {
  const std::vector<uint8_t> bytes =
      DefinitionBuilder(50, 4096)
          .Segment(1, 4, kKeySegmented | kKeyDuplicates | kKeyModifiable | kKeyCaseInsensitive)
          .Segment(
              11, 2,
              kKeySegmented | kKeyDuplicates | kKeyModifiable | kKeyExtendedType | kKeyDescending,
              KeyType::kInteger)
          .Segment(20, 3, kKeyDuplicates | kKeyModifiable)
          .Segment(30, 5, kKeyNull | kKeyExtendedType, KeyType::kUnsigned, 0x20)
          .Bytes(2);
  // The argument 2 above is the key count in the header. It counts chains, not the four entries.
  FileDef def;
  ASSERT_EQ(ParseFileDefinition(bytes, def), kStatusOk);
  ASSERT_EQ(def.keys.size(), 2u);
  const KeyDef& first = def.keys[0];
  ASSERT_EQ(first.segments.size(), 3u);
  // 4 + 2 + 3 bytes, the sum over the chain.
  EXPECT_EQ(first.length, 9);
  EXPECT_TRUE(first.duplicates);
  EXPECT_TRUE(first.modifiable);
  EXPECT_EQ(first.segments[1].offset, 10);
  EXPECT_EQ(first.segments[1].type, KeyType::kInteger);
  // The type is not inherited from the segment before: without kKeyExtendedType this one falls
  // back to a string.
  EXPECT_EQ(first.segments[2].type, KeyType::kString);
  const KeyDef& second = def.keys[1];
  // The second key takes its own flags; nothing carries over from the first, because ParseKey
  // starts from an empty KeyDef.
  EXPECT_FALSE(second.duplicates);
  EXPECT_TRUE(second.nullKey);
  EXPECT_EQ(second.nullValue, 0x20);
  EXPECT_EQ(second.segments[0].type, KeyType::kUnsigned);
}

// Guards the order in ParseSegment: the type byte and the integer length rule are looked at only
// after the extended flag is found set.
TEST(ParseFileDefinition, TypeByteAppliesOnlyWithExtendedFlag) {
  // Type 1 with an odd length and type 99 are ignored while 0x0100 is clear.
  FileDef def;
  ASSERT_EQ(
      ParseFileDefinition(DefinitionBuilder(20).Segment(1, 3, 0, KeyType::kInteger).Bytes(), def),
      kStatusOk);
  // KeySegment::type holds the effective type, so the ignored byte survives only in rawEntries.
  EXPECT_EQ(def.keys[0].segments[0].type, KeyType::kString);
  ASSERT_EQ(ParseFileDefinition(DefinitionBuilder(20).Segment(1, 3, 0, 99).Bytes(), def),
            kStatusOk);
  EXPECT_EQ(def.keys[0].segments[0].type, KeyType::kString);
}

// Values at the edge of each range, to catch a comparison that is off by one. The end of a segment
// is position - 1 + length: 46 - 1 + 255 = 300 and 7 - 1 + 4 = 10 both land exactly on the record
// end, which is allowed.
TEST(ParseFileDefinition, BoundsThatAreAccepted) {
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"record length 4", DefinitionBuilder(4).Segment(1, 4, 0).Bytes()},
      {"record length 32767", DefinitionBuilder(32767).Segment(32767, 1, 0).Bytes()},
      {"page size 512", DefinitionBuilder(10, 512).Segment(1, 1, 0).Bytes()},
      {"page size 4096", DefinitionBuilder(10, 4096).Segment(1, 1, 0).Bytes()},
      {"key of 255 bytes", DefinitionBuilder(300).Segment(46, 255, 0).Bytes()},
      {"segments summing to 255",
       DefinitionBuilder(300).Segment(1, 200, kKeySegmented).Segment(201, 55, 0).Bytes()},
      {"segment ending at the record end", DefinitionBuilder(10).Segment(7, 4, 0).Bytes()},
      {"integers of 1, 2, 4, 8 bytes", DefinitionBuilder(30)
                                           .Segment(1, 1, kKeyExtendedType, KeyType::kInteger)
                                           .Segment(2, 2, kKeyExtendedType, KeyType::kInteger)
                                           .Segment(4, 4, kKeyExtendedType, KeyType::kInteger)
                                           .Segment(8, 8, kKeyExtendedType, KeyType::kInteger)
                                           .Bytes()},
      {"unsigned of 3 bytes", DefinitionBuilder(30).Segment(1, 3, kKeyExtendedType, 14).Bytes()},
      {"two collating sequences",
       DefinitionBuilder(30).Segment(1, 3, kKeyAltCollate).AltSeq('A').AltSeq('B').Bytes()},
  };
  for (const auto& c : cases) {
    FileDef def;
    EXPECT_EQ(ParseFileDefinition(c.bytes, def), kStatusOk) << c.what;
  }
  // With no segments added, this yields just a header that counts 119 keys; the loop then appends
  // the entries. They are identical, which the parser accepts, as it does not compare keys with
  // one another.
  std::vector<uint8_t> many = DefinitionBuilder(200).Bytes(119);
  for (int k = 0; k < 119; ++k) DefinitionBuilder::AppendEntry(many, 1, 1, 0, 0, 0);
  FileDef def;
  EXPECT_EQ(ParseFileDefinition(many, def), kStatusOk);
  EXPECT_EQ(def.keys.size(), 119u);
}

// The header is checked before the entries, and the entries before whatever follows them. A case
// therefore needs sound values in front of the fault it is after, or an earlier status would
// answer instead.
TEST(ParseFileDefinition, FaultsAnswerTheirStatus) {
  // Builds a definition with a single one-segment key, so that a case can spell out just the
  // numbers that matter to it.
  const auto one = [](uint16_t recordLength, uint16_t pageSize, uint16_t position, uint16_t length,
                      uint16_t flags, uint8_t type = 0) {
    return DefinitionBuilder(recordLength, pageSize).Segment(position, length, flags, type).Bytes();
  };
  std::vector<uint8_t> history = kHistoryDefinition;
  // Some near neighbours differ in status. A buffer ending between keys is a wrong key count, but
  // one ending inside a chain is a wrong data length. One surplus entry leaves 16 bytes, a whole
  // entry and not a whole sequence, so it too is a wrong key count. Page size 4608 is 9 * 512 and
  // fails on the upper limit alone; the 256-byte key lies inside its 300-byte record, so only the
  // 255-byte limit stops it.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    Status status;
  } cases[] = {
      {"record length 3", one(3, 1024, 1, 1, 0), kStatusBadRecordLength},
      {"record length 32768", one(32768, 1024, 1, 1, 0), kStatusBadRecordLength},
      {"record length 0", one(0, 1024, 1, 1, 0), kStatusBadRecordLength},
      {"page size 0", one(10, 0, 1, 1, 0), kStatusBadPageSize},
      {"page size 1000", one(10, 1000, 1, 1, 0), kStatusBadPageSize},
      {"page size 4608", one(10, 4608, 1, 1, 0), kStatusBadPageSize},
      {"page size 256", one(10, 256, 1, 1, 0), kStatusBadPageSize},
      {"no keys", DefinitionBuilder(10).Segment(1, 1, 0).Bytes(0), kStatusBadKeyCount},
      {"120 keys", DefinitionBuilder(10).Segment(1, 1, 0).Bytes(120), kStatusBadKeyCount},
      {"header counts more keys than given", DefinitionBuilder(10).Segment(1, 1, 0).Bytes(2),
       kStatusBadKeyCount},
      {"header counts fewer keys than given",
       DefinitionBuilder(10).Segment(1, 1, 0).Segment(2, 1, 0).Bytes(1), kStatusBadKeyCount},
      {"position 0", one(10, 1024, 0, 1, 0), kStatusBadKeyPosition},
      {"segment past the record end", one(10, 1024, 8, 4, 0), kStatusBadKeyPosition},
      {"position past the record", one(10, 1024, 11, 1, 0), kStatusBadKeyPosition},
      {"later segment past the end",
       DefinitionBuilder(10).Segment(1, 2, kKeySegmented).Segment(10, 2, 0).Bytes(),
       kStatusBadKeyPosition},
      {"segment of 0 bytes", one(10, 1024, 1, 0, 0), kStatusBadKeyLength},
      {"key of 256 bytes", one(300, 1024, 1, 256, 0), kStatusBadKeyLength},
      {"segments summing to 256",
       DefinitionBuilder(300).Segment(1, 200, kKeySegmented).Segment(201, 56, 0).Bytes(),
       kStatusBadKeyLength},
      {"unknown flag 0x0004", one(10, 1024, 1, 1, 0x0004), kStatusBadKeyFlags},
      {"unknown flag 0x0080", one(10, 1024, 1, 1, 0x0080), kStatusBadKeyFlags},
      {"unknown flag 0x8000", one(10, 1024, 1, 1, 0x8000), kStatusBadKeyFlags},
      {"duplicates differ across segments",
       DefinitionBuilder(10).Segment(1, 2, kKeySegmented | kKeyDuplicates).Segment(3, 2, 0).Bytes(),
       kStatusBadKeyFlags},
      {"modifiable differs across segments",
       DefinitionBuilder(10).Segment(1, 2, kKeySegmented).Segment(3, 2, kKeyModifiable).Bytes(),
       kStatusBadKeyFlags},
      {"null differs across segments",
       DefinitionBuilder(10).Segment(1, 2, kKeySegmented | kKeyNull).Segment(3, 2, 0).Bytes(),
       kStatusBadKeyFlags},
      {"null values differ across segments",
       DefinitionBuilder(10)
           .Segment(1, 2, kKeySegmented | kKeyNull, 0, 0x20)
           .Segment(3, 2, kKeyNull, 0, 0)
           .Bytes(),
       kStatusBadKeyFlags},
      {"folded and collated", one(10, 1024, 1, 2, kKeyCaseInsensitive | kKeyAltCollate),
       kStatusBadKeyFlags},
      {"folded integer",
       one(10, 1024, 1, 2, kKeyCaseInsensitive | kKeyExtendedType,
           static_cast<uint8_t>(KeyType::kInteger)),
       kStatusBadKeyFlags},
      {"unknown type 2", one(10, 1024, 1, 2, kKeyExtendedType, 2), kStatusBadKeyType},
      {"unknown type 255", one(10, 1024, 1, 2, kKeyExtendedType, 255), kStatusBadKeyType},
      {"integer of 3 bytes",
       one(10, 1024, 1, 3, kKeyExtendedType, static_cast<uint8_t>(KeyType::kInteger)),
       kStatusBadKeyType},
      {"integer of 16 bytes",
       one(20, 1024, 1, 16, kKeyExtendedType, static_cast<uint8_t>(KeyType::kInteger)),
       kStatusBadKeyType},
      {"collation without a sequence", one(10, 1024, 1, 2, kKeyAltCollate), kStatusBadAltSeq},
      {"empty buffer", {}, kStatusDataLengthWrong},
      {"header cut short", std::vector<uint8_t>(history.begin(), history.begin() + 15),
       kStatusDataLengthWrong},
      {"entry cut short", std::vector<uint8_t>(history.begin(), history.end() - 1),
       kStatusDataLengthWrong},
      {"chain running off the end", DefinitionBuilder(10).Segment(1, 2, kKeySegmented).Bytes(1),
       kStatusDataLengthWrong},
      {"collating sequence cut short",
       [] {
         auto b = DefinitionBuilder(10).Segment(1, 2, kKeyAltCollate).AltSeq('A').Bytes();
         // Leaves 264 of the sequence's 9 + 256 bytes. That is not a multiple of 16 either, so the
         // remainder is not mistaken for surplus key entries.
         b.pop_back();
         return b;
       }(),
       kStatusDataLengthWrong},
  };
  for (const auto& c : cases) {
    FileDef def;
    // A marker that none of the cases has as its record length. ParseFileDefinition fills a local
    // FileDef and moves it out only on success, so the marker must still be there after a fault.
    def.recordLength = 77;
    EXPECT_EQ(ParseFileDefinition(c.bytes, def), c.status) << c.what;
    EXPECT_EQ(def.recordLength, 77) << c.what << ": output touched on failure";
  }
}

// Checks that the name and the weight table are split at the right byte: a shift would show in the
// first name byte or in the weights at 0x41 and at 0xFF, the last index.
TEST(ParseFileDefinition, KeepsCollatingSequenceBytes) {
  const auto bytes = DefinitionBuilder(10).Segment(1, 2, kKeyAltCollate).AltSeq('Z').Bytes();
  FileDef def;
  ASSERT_EQ(ParseFileDefinition(bytes, def), kStatusOk);
  ASSERT_EQ(def.altSeqs.size(), 1u);
  EXPECT_EQ(def.altSeqs[0].name[0], 'Z');
  EXPECT_EQ(def.altSeqs[0].weight[0x41], DefinitionBuilder::Weight('Z', 0x41));
  EXPECT_EQ(def.altSeqs[0].weight[0xFF], DefinitionBuilder::Weight('Z', 0xFF));
}

// Gives each test a freshly parsed file with 241-byte records, five keys and no collating
// sequence. If the parse in SetUp fails, its ASSERT keeps the test body from running on an empty
// FileDef.
class SupplementalKey : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ParseFileDefinition(kHistoryDefinition, file_), kStatusOk); }
  FileDef file_;
};

// A supplemental definition has no header: the buffer starts directly with the key's entries, and
// the record length for the position check comes from file_.
TEST_F(SupplementalKey, ParsesOneSegmentedKey) {
  std::vector<uint8_t> bytes;
  DefinitionBuilder::AppendEntry(bytes, 67, 10, kKeySegmented | kKeyDuplicates, 0, 0);
  DefinitionBuilder::AppendEntry(bytes, 153, 2, kKeyDuplicates | kKeyExtendedType,
                                 static_cast<uint8_t>(KeyType::kInteger), 0);
  KeyDef key;
  std::vector<AltSeq> seqs;
  ASSERT_EQ(ParseSupplementalKey(bytes, file_, key, seqs), kStatusOk);
  EXPECT_TRUE(key.supplemental);
  EXPECT_TRUE(key.duplicates);
  // 10 + 2 bytes from the two chained segments.
  EXPECT_EQ(key.length, 12);
  ASSERT_EQ(key.segments.size(), 2u);
  EXPECT_EQ(key.segments[1].offset, 152);
  // Nothing follows the entries, so the raw copy equals the whole buffer.
  EXPECT_EQ(key.rawEntries, bytes);
  EXPECT_TRUE(seqs.empty());
}

// The file has no sequence, so a collated key is accepted only because it brings one. The sequence
// is handed back through seqs; file_ is passed as const and stays as it was, which leaves adding
// it to the caller.
TEST_F(SupplementalKey, BringsTheFileItsCollatingSequence) {
  std::vector<uint8_t> bytes;
  DefinitionBuilder::AppendEntry(bytes, 7, 30, kKeyAltCollate | kKeyDuplicates, 0, 0);
  DefinitionBuilder::AppendAltSeq(bytes, 'S');
  KeyDef key;
  std::vector<AltSeq> seqs;
  ASSERT_EQ(ParseSupplementalKey(bytes, file_, key, seqs), kStatusOk);
  ASSERT_EQ(seqs.size(), 1u);
  EXPECT_EQ(seqs[0].name[0], 'S');
}

// Statuses here match those for a whole definition, except that the key limit is tested against
// the keys the file already has.
TEST_F(SupplementalKey, FaultsAnswerTheirStatus) {
  const auto entry = [](uint16_t position, uint16_t length, uint16_t flags, uint8_t type = 0) {
    std::vector<uint8_t> b;
    DefinitionBuilder::AppendEntry(b, position, length, flags, type, 0);
    return b;
  };
  // Neither entry has kKeySegmented, so the first is a complete key and the second is left over:
  // 16 bytes, answered as a wrong key count.
  auto twoKeys = entry(1, 2, 0);
  DefinitionBuilder::AppendEntry(twoKeys, 3, 2, 0, 0, 0);
  auto withSeq = entry(1, 2, kKeyAltCollate);
  DefinitionBuilder::AppendAltSeq(withSeq, 'X');
  // In the "past the record" case 240 - 1 + 4 = 243 exceeds the 241 bytes of file_.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    Status status;
  } cases[] = {
      {"empty", {}, kStatusDataLengthWrong},
      {"cut short", std::vector<uint8_t>(15, 0), kStatusDataLengthWrong},
      {"past the record", entry(240, 4, 0), kStatusBadKeyPosition},
      {"zero length", entry(1, 0, 0), kStatusBadKeyLength},
      {"unknown flag", entry(1, 2, 0x0200), kStatusBadKeyFlags},
      {"unknown type", entry(1, 2, kKeyExtendedType, 7), kStatusBadKeyType},
      {"collation without any sequence", entry(1, 2, kKeyAltCollate), kStatusBadAltSeq},
      {"entries for two keys", twoKeys, kStatusBadKeyCount},
  };
  for (const auto& c : cases) {
    KeyDef key;
    std::vector<AltSeq> seqs;
    EXPECT_EQ(ParseSupplementalKey(c.bytes, file_, key, seqs), c.status) << c.what;
  }

  // A file that has a sequence: the same one again is fine, a different one is refused.
  FileDef collated;
  ASSERT_EQ(ParseFileDefinition(
                DefinitionBuilder(10).Segment(1, 2, kKeyAltCollate).AltSeq('X').Bytes(), collated),
            kStatusOk);
  KeyDef key;
  std::vector<AltSeq> seqs;
  // The new key brings no sequence and relies on the one the file has, so seqs comes back empty.
  EXPECT_EQ(ParseSupplementalKey(entry(3, 2, kKeyAltCollate), collated, key, seqs), kStatusOk);
  // A repeated sequence passes only if both its name and its 256 weights equal those of the file's
  // first.
  EXPECT_EQ(ParseSupplementalKey(withSeq, collated, key, seqs), kStatusOk);
  auto otherSeq = entry(1, 2, kKeyAltCollate);
  DefinitionBuilder::AppendAltSeq(otherSeq, 'Y');
  EXPECT_EQ(ParseSupplementalKey(otherSeq, collated, key, seqs), kStatusBadAltSeq);

  // A file of 119 keys takes no more.
  FileDef full = file_;
  // Pads the five keys with 114 copies of the first. Only the number of keys matters to the check.
  full.keys.resize(119, file_.keys[0]);
  // The entry itself is sound, so the full file is the sole cause of the refusal, which comes
  // before the entry is parsed.
  EXPECT_EQ(ParseSupplementalKey(entry(1, 2, 0), full, key, seqs), kStatusBadKeyCount);
}

}  // namespace
}  // namespace recmgr
