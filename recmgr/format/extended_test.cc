/*
 * Checks the extended formats from both sides: descriptors made by DescriptorBuilder are parsed,
 * matched against 12-byte sample records and run through whole scans, and output buffers are
 * compared byte by byte. Most tests go through Parse, which expects success, while malformed
 * buffers call ParseDescriptor directly. Scans read from a Source, whose counter also shows how
 * many records were consumed. The last test feeds mutated and random bytes to both parsers.
 */
#include "recmgr/format/extended.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "recmgr/testing/descriptor_builder.h"

namespace recmgr::extended {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::DescriptorBuilder;

// Gives the low `length` bytes of the value, lowest first; negative numbers keep their two's
// complement form, so -3 in two bytes is FD FF. The length must not exceed 8, or the shift would
// pass the width of the value.
Bytes Le(int64_t value, std::size_t length) {
  Bytes out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  return out;
}

// A 12-byte record: 4-byte name, signed 16-bit at 4, unsigned 32-bit at 6, 2 spare bytes.
Bytes Record(const std::string& name, int16_t number, uint32_t amount) {
  Bytes out(name.begin(), name.end());
  // Pads a short name with blanks and cuts a long one, so the numbers after it stay at offsets 4
  // and 6.
  out.resize(4, ' ');
  const Bytes n = Le(number, 2);
  const Bytes a = Le(amount, 4);
  out.insert(out.end(), n.begin(), n.end());
  out.insert(out.end(), a.begin(), a.end());
  out.push_back(0xEE);
  out.push_back(0xFF);
  return out;
}
constexpr uint16_t kRecordLength = 12;

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns one. After a failure the caller goes on with a default descriptor.
Descriptor Parse(const Bytes& bytes) {
  Descriptor d;
  EXPECT_EQ(ParseDescriptor(bytes, kRecordLength, d), kStatusOk);
  return d;
}

TEST(ExtendedDescriptor, ParsesTermsAndFields) {
  const Bytes bytes = DescriptorBuilder(3, 10)
                          .Term(kTermString, 0, 1, {'A', 'B'})
                          .Term(kTermInteger, 4, 5, Le(-3, 2))
                          .Field(0, 4)
                          .Field(6, 4)
                          .Build();
  const Descriptor d = Parse(bytes);
  EXPECT_EQ(d.recordsWanted, 3);
  EXPECT_EQ(d.maxExamine, 10);
  ASSERT_EQ(d.terms.size(), 2u);
  EXPECT_EQ(d.terms[1].type, kTermInteger);
  EXPECT_EQ(d.terms[1].offset, 4);
  EXPECT_EQ(d.terms[1].comparison, Comparison::kGreaterOrEqual);
  EXPECT_EQ(d.terms[1].value, Le(-3, 2));
  ASSERT_EQ(d.fields.size(), 2u);
  EXPECT_EQ(d.fields[1].offset, 6);
  EXPECT_EQ(d.fields[1].length, 4);
}

TEST(ExtendedDescriptor, MalformedOnesAnswer62) {
  // By the layout this takes 21 bytes: 8 of header, 7 for the term, 2 for the field count and 4
  // for the field. The cases below each break one thing in it.
  const Bytes good = DescriptorBuilder(1, 0).Term(kTermString, 0, 1, {'A'}).Field(0, 4).Build();
  struct Case {
    const char* what;
    Bytes bytes;
  };
  Bytes longerThanBuffer = good;
  // Patching the low byte of the length is enough while the descriptor stays under 256 bytes.
  longerThanBuffer[0] = static_cast<uint8_t>(good.size() + 1);
  Bytes shorterThanContent = good;
  // The reader is now bounded one byte short, so the last field's length word cannot be read.
  shorterThanContent[0] = static_cast<uint8_t>(good.size() - 1);
  Bytes trailing = good;
  trailing.push_back(0);
  trailing[0] = static_cast<uint8_t>(trailing.size());  // counts say less than the length
  Bytes termCountTooHigh = good;
  // Byte 6 is the low byte of the term count. The six bytes of the field section, 01 00 00 00 04
  // 00, are then read as a second term's header with length 0x0400, and no bytes are left for its
  // value.
  termCountTooHigh[6] = 2;
  // The header-only case lacks the field count, so even a descriptor without terms and fields
  // needs 10 bytes. The range cases overshoot the 12-byte record: the term at 10 with 4 bytes ends
  // at 14, the field at 8 with 5 bytes ends at 13.
  const Case cases[] = {
      {"empty", {}},
      {"one byte", {0x01}},
      {"header only", {8, 0, 1, 0, 0, 0, 0, 0}},
      {"length past buffer", longerThanBuffer},
      {"length cuts the fields", shorterThanContent},
      {"bytes beyond the counts", trailing},
      {"term count past the buffer", termCountTooHigh},
      {"no record wanted", DescriptorBuilder(0, 0).Build()},
      {"unknown type", DescriptorBuilder(1, 0).Term(2, 0, 1, {'A'}).Build()},
      {"integer of 3 bytes", DescriptorBuilder(1, 0).Term(kTermInteger, 4, 1, Le(0, 3)).Build()},
      {"comparison 0", DescriptorBuilder(1, 0).Term(kTermString, 0, 0, {'A'}).Build()},
      {"comparison 7", DescriptorBuilder(1, 0).Term(kTermString, 0, 7, {'A'}).Build()},
      {"empty term", DescriptorBuilder(1, 0).Term(kTermString, 0, 1, {}).Build()},
      {"term past record", DescriptorBuilder(1, 0).Term(kTermUnsigned, 10, 1, Le(0, 4)).Build()},
      {"field past record", DescriptorBuilder(1, 0).Field(8, 5).Build()},
      {"empty field", DescriptorBuilder(1, 0).Field(0, 0).Build()},
      {"field offset past record", DescriptorBuilder(1, 0).Field(12, 1).Build()},
  };
  for (const Case& c : cases) {
    Descriptor d;
    EXPECT_EQ(ParseDescriptor(c.bytes, kRecordLength, d), kStatusDescriptorInvalid) << c.what;
  }
}

TEST(ExtendedDescriptor, EveryTypeAndComparisonFilters) {
  const Bytes rec = Record("MIKE", -5, 70000);
  struct Case {
    uint8_t type;
    uint16_t offset;
    Bytes value;
    // Expected outcome for comparisons 1 to 6 (=, >, <, !=, >=, <=).
    bool expect[6];
  };
  // The unsigned rows need the byte order to be right: 70000 is 70 11 01 00 and 69999 is 6F 11 01
  // 00, so the comparison has to go down to the lowest byte to tell them apart.
  const Case cases[] = {
      {kTermString, 0, {'M', 'I', 'K', 'E'}, {true, false, false, false, true, true}},
      {kTermString, 0, {'M', 'I', 'K', 'A'}, {false, true, false, true, true, false}},
      {kTermString, 0, {'N', 'A', 'A', 'A'}, {false, false, true, true, false, true}},
      // Signed: -5 against -5, -6, 3 (the sign decides before the bytes do).
      {kTermInteger, 4, Le(-5, 2), {true, false, false, false, true, true}},
      {kTermInteger, 4, Le(-6, 2), {false, true, false, true, true, false}},
      {kTermInteger, 4, Le(3, 2), {false, false, true, true, false, true}},
      // Unsigned, little-endian: 70000 against 70000, 69999, 65536 + 256 * 20.
      {kTermUnsigned, 6, Le(70000, 4), {true, false, false, false, true, true}},
      {kTermUnsigned, 6, Le(69999, 4), {false, true, false, true, true, false}},
      {kTermUnsigned, 6, Le(0x00FFFFFF, 4), {false, false, true, true, false, true}},
  };
  for (const Case& c : cases) {
    // Runs over every comparison code, so each row is checked six times; code cmp has its expected
    // result at index cmp - 1.
    for (uint8_t cmp = 1; cmp <= 6; ++cmp) {
      const Descriptor d =
          Parse(DescriptorBuilder(1, 0).Term(c.type, c.offset, cmp, c.value).Build());
      EXPECT_EQ(Matches(d, rec), c.expect[cmp - 1])
          << "type " << int(c.type) << " comparison " << int(cmp) << " offset " << c.offset;
    }
  }
}

TEST(ExtendedDescriptor, AllTermsMustHold) {
  const Descriptor d = Parse(DescriptorBuilder(1, 0)
                                 .Term(kTermString, 0, 1, {'M', 'I', 'K', 'E'})
                                 .Term(kTermInteger, 4, 2, Le(0, 2))
                                 .Build());
  // The first record fails only the number term (-5 is not above 0) and the last only the name
  // term, so neither term can be ignored unnoticed.
  EXPECT_FALSE(Matches(d, Record("MIKE", -5, 0)));
  EXPECT_TRUE(Matches(d, Record("MIKE", 5, 0)));
  EXPECT_FALSE(Matches(d, Record("ANNA", 5, 0)));
}

TEST(ExtendedDescriptor, ExtractsFieldsOrWholeRecord) {
  const Bytes rec = Record("MIKE", 1, 2);
  EXPECT_EQ(Extract(Parse(DescriptorBuilder(1, 0).Build()), rec), rec);
  // The fields are named against record order, the spare bytes first, so the result shows that the
  // descriptor's order counts.
  const Descriptor d = Parse(DescriptorBuilder(1, 0).Field(10, 2).Field(0, 2).Build());
  EXPECT_EQ(Extract(d, rec), (Bytes{0xEE, 0xFF, 'M', 'I'}));
}

// A source of records for RunScan: offers `records` in order, positions from 1.
struct Source {
  std::vector<Bytes> records;
  std::size_t next = 0;
  Status Fetch(ScanRecord& out) {
    // The counter stays at the end, so further calls keep answering end of file.
    if (next == records.size()) return kStatusEndOfFile;
    // A view into `records`, which must therefore stay unchanged while the scan uses it.
    out.bytes = records[next];
    // Incremented before use, so the first position is 1 and `next` equals the number of records
    // handed out.
    out.position = static_cast<uint32_t>(++next);
    return kStatusOk;
  }
};

// Walks the entries by their own lengths, 6 header bytes and then the data, and relies on the
// count in the buffer being right. The top byte is widened to unsigned before its shift, since 24
// places would move its high bit into the sign of an int.
std::vector<uint32_t> Positions(std::span<const uint8_t> out) {
  std::vector<uint32_t> positions;
  const std::size_t count = out[0] | (out[1] << 8);
  std::size_t at = 2;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t len = out[at] | (out[at + 1] << 8);
    positions.push_back(out[at + 2] | (out[at + 3] << 8) | (out[at + 4] << 16) |
                        (static_cast<uint32_t>(out[at + 5]) << 24));
    at += 6 + len;
  }
  return positions;
}

TEST(ExtendedScan, StopsAtCountEndAndExamineLimit) {
  // Records 1..6; names alternate MIKE / ANNA, so MIKE sits at positions 1, 3, 5.
  auto source = [] {
    Source s;
    for (int i = 0; i < 6; ++i) s.records.push_back(Record(i % 2 ? "ANNA" : "MIKE", 0, 0));
    return s;
  };
  // Extracting a single byte makes each entry 6 + 1 = 7 bytes, the figure the length check below
  // is built on.
  const auto mike = [](uint16_t wanted, uint16_t max) {
    return DescriptorBuilder(wanted, max)
        .Term(kTermString, 0, 1, {'M', 'I', 'K', 'E'})
        .Field(0, 1)
        .Build();
  };
  struct Case {
    const char* what;
    uint16_t wanted, max;
    Status status;
    std::vector<uint32_t> positions;
    std::size_t examined;
  };
  // Records that do not match count as examined too: with a limit of 4 the scan stops on the ANNA
  // at position 4, having taken 1 and 3.
  const Case cases[] = {
      {"count reached", 2, 0, kStatusOk, {1, 3}, 3},
      {"end of file with what was found", 5, 0, kStatusEndOfFile, {1, 3, 5}, 6},
      {"examine limit", 5, 4, kStatusExamineLimit, {1, 3}, 4},
      {"count wins over a limit reached on the same record", 2, 3, kStatusOk, {1, 3}, 3},
  };
  for (const Case& c : cases) {
    // Each case needs a new source, because fetching moves its counter.
    Source s = source();
    const Descriptor d = Parse(mike(c.wanted, c.max));
    // No case can end for lack of room: three entries take 2 + 3 * 7 = 23 bytes.
    Bytes out(200, 0xAA);
    const ScanOutcome o = RunScan(
        d, [&](ScanRecord& r) { return s.Fetch(r); }, out);
    EXPECT_EQ(o.status, c.status) << c.what;
    EXPECT_EQ(Positions(out), c.positions) << c.what;
    EXPECT_EQ(o.count, c.positions.size()) << c.what;
    EXPECT_EQ(o.length, 2 + 7 * c.positions.size()) << c.what;
    // Shows that nothing was read ahead. In the end-of-file case the fetch that finds no record
    // does not add to the six.
    EXPECT_EQ(s.next, c.examined) << c.what;
    EXPECT_FALSE(o.lastNotTaken) << c.what;
  }
}

TEST(ExtendedScan, OutputEntryLayout) {
  Source s{{Record("MIKE", 1, 2)}};
  const Descriptor d = Parse(DescriptorBuilder(1, 0).Field(0, 4).Build());
  Bytes out(16, 0xAA);
  const ScanOutcome o = RunScan(
      d, [&](ScanRecord& r) { return s.Fetch(r); }, out);
  EXPECT_EQ(o.status, kStatusOk);
  // Count 1, length 4, position 1 in four bytes, then the field: 2 + 6 + 4 = 12 bytes.
  const Bytes expected{1, 0, 4, 0, 1, 0, 0, 0, 'M', 'I', 'K', 'E'};
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), expected);
  EXPECT_EQ(out[12], 0xAA);  // nothing past the output
}

TEST(ExtendedScan, BufferTooSmall) {
  const Descriptor d = Parse(DescriptorBuilder(3, 0).Build());  // whole 12-byte records
  {
    Source s{{Record("A", 0, 0), Record("B", 0, 0)}};
    // One entry needs 2 + 6 + 12 = 20 bytes, and this is one less.
    Bytes out(2 + 6 + 11);  // not even one record
    const ScanOutcome o = RunScan(
        d, [&](ScanRecord& r) { return s.Fetch(r); }, out);
    EXPECT_EQ(o.status, kStatusDataLengthWrong);
    EXPECT_EQ(o.count, 0);
    EXPECT_TRUE(o.lastNotTaken);
  }
  {
    Source s{{Record("A", 0, 0), Record("B", 0, 0), Record("C", 0, 0)}};
    // These 37 bytes hold the count and one 18-byte entry, which leaves 17 for a second that needs
    // 18.
    Bytes out(2 + 2 * 18 - 1);  // one fits, the second does not
    const ScanOutcome o = RunScan(
        d, [&](ScanRecord& r) { return s.Fetch(r); }, out);
    EXPECT_EQ(o.status, kStatusOk);
    EXPECT_EQ(o.count, 1);
    EXPECT_TRUE(o.lastNotTaken);
    // The second record was fetched and then not taken, and the third never asked for, so going
    // back one record is enough to resume.
    EXPECT_EQ(s.next, 2u);
  }
}

TEST(ExtendedScan, FetchErrorEndsTheScan) {
  const Descriptor d = Parse(DescriptorBuilder(3, 0).Build());
  Bytes out(100);
  // The first fetch already fails; its status has to come through unchanged, with no entry
  // written.
  const ScanOutcome o = RunScan(
      d, [](ScanRecord&) { return kStatusInvalidPositioning; }, out);
  EXPECT_EQ(o.status, kStatusInvalidPositioning);
  EXPECT_EQ(o.count, 0);
}

TEST(ExtendedInsert, ParsesBatchesAndWritesPositions) {
  Bytes buffer;
  DescriptorBuilder::U16(buffer, 2);
  for (const char* name : {"ANNA", "MIKE"}) {
    const Bytes rec = Record(name, 0, 0);
    DescriptorBuilder::U16(buffer, kRecordLength);
    buffer.insert(buffer.end(), rec.begin(), rec.end());
  }
  std::vector<Bytes> records;
  ASSERT_EQ(ParseInsertBatch(buffer, kRecordLength, records), kStatusOk);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1], Record("MIKE", 0, 0));

  // The buffer is well formed, but its 12-byte records are not the 13 asked for, so the answer is
  // the length status and not the descriptor one.
  EXPECT_EQ(ParseInsertBatch(buffer, kRecordLength + 1, records), kStatusDataLengthWrong);
  // One byte less cuts the last record, so reading its bytes fails.
  EXPECT_EQ(ParseInsertBatch(std::span(buffer).first(buffer.size() - 1), kRecordLength, records),
            kStatusDescriptorInvalid);
  Bytes trailing = buffer;
  trailing.push_back(0);
  EXPECT_EQ(ParseInsertBatch(trailing, kRecordLength, records), kStatusDescriptorInvalid);
  EXPECT_EQ(ParseInsertBatch({}, kRecordLength, records), kStatusDescriptorInvalid);

  // The second position has four different bytes, so a wrong byte order would show in the expected
  // output.
  const uint32_t positions[] = {7, 0x01020304};
  Bytes out(10, 0xAA);
  ASSERT_EQ(WriteInsertResult(out, positions), 10u);
  EXPECT_EQ(out, (Bytes{2, 0, 7, 0, 0, 0, 4, 3, 2, 1}));
  // Two positions need 2 + 4 * 2 = 10 bytes, one more than this.
  Bytes small(9);
  EXPECT_EQ(WriteInsertResult(small, positions), 0u);
}

// Random and truncated buffers: parsing never reads past the view (ASan watches the exact-size
// heap copy), and what parses is consistent with the record length.
TEST(ExtendedFuzz, RandomAndTruncatedBuffersStayInside) {
  // A fixed seed gives the same buffers on every run, so a failing round can be repeated.
  std::mt19937 rng(12345);
  const Bytes seed = DescriptorBuilder(2, 5)
                         .Term(kTermString, 0, 1, {'M', 'I'})
                         .Term(kTermInteger, 4, 3, Le(9, 2))
                         .Term(kTermUnsigned, 6, 6, Le(1, 4))
                         .Field(0, 4)
                         .Field(10, 2)
                         .Build();
  for (int round = 0; round < 20000; ++round) {
    Bytes bytes = seed;
    const int mutations = static_cast<int>(rng() % 4);
    // Up to three bytes are overwritten. Rounds that change nothing and are not cut or replaced
    // parse the valid seed, so the success branch below is reached too.
    for (int m = 0; m < mutations; ++m) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
    // The + 1 lets the cut keep the full length as well as leave nothing.
    if (round % 3 == 0) bytes.resize(rng() % (bytes.size() + 1));
    // Replaces whatever the steps above made with 0 to 63 random bytes.
    if (round % 7 == 0) {
      bytes.resize(rng() % 64);
      for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    }
    // An exact-size heap copy so that any overread is caught.
    auto heap = std::make_unique<uint8_t[]>(bytes.size() + 0);
    std::copy(bytes.begin(), bytes.end(), heap.get());
    Descriptor d;
    const Status status = ParseDescriptor({heap.get(), bytes.size()}, kRecordLength, d);
    ASSERT_TRUE(status == kStatusOk || status == kStatusDescriptorInvalid);
    if (status == kStatusOk) {
      // The u16 values are added as int, so the sum cannot wrap and hide a range outside the
      // record.
      for (const FilterTerm& t : d.terms) ASSERT_LE(t.offset + t.length, kRecordLength);
      for (const FieldRange& f : d.fields) ASSERT_LE(f.offset + f.length, kRecordLength);
      // The results do not matter here: the calls are made so that a read outside the record would
      // be caught.
      Matches(d, Record("MIKE", 1, 1));
      Extract(d, Record("MIKE", 1, 1));
    }
    std::vector<Bytes> records;
    // The same bytes serve as an insert batch, where a wrong record length is a third permitted
    // answer.
    const Status batch = ParseInsertBatch({heap.get(), bytes.size()}, 4, records);
    ASSERT_TRUE(batch == kStatusOk || batch == kStatusDescriptorInvalid ||
                batch == kStatusDataLengthWrong);
  }
}

}  // namespace
}  // namespace recmgr::extended
