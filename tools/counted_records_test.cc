/*
 * Tests the counted format in both directions: records written by AppendCountedRecord must come
 * back unchanged through CountedReader, and damaged texts must be refused with the right record,
 * offset and words. Both go through ReadAll, which reads a string by way of a 7-byte buffer, so
 * that refills fall inside records.
 */
#include "tools/counted_records.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tools {
namespace {

// An input handing out `text` in pieces of `piece` bytes, to cross the buffer's edges.
BufferedInput InputOf(const std::string& text, std::size_t piece, std::size_t& at) {
  // The lambda holds text and at by reference, so both must outlive the input. Once at reaches the
  // end of text, n is 0, which tells BufferedInput that the input has ended.
  return BufferedInput(
      [&text, piece, &at](uint8_t* data, std::size_t size) {
        const std::size_t n = std::min({size, piece, text.size() - at});
        std::memcpy(data, text.data() + at, n);
        at += n;
        return n;
      },
      7);
}

// A fault leaves by exception, so the records read before it are not returned.
std::vector<std::vector<uint8_t>> ReadAll(const std::string& text, std::size_t length,
                                          std::size_t piece = 3) {
  std::size_t at = 0;
  BufferedInput input = InputOf(text, piece, at);
  CountedReader reader(input, length);
  std::vector<std::vector<uint8_t>> records;
  std::vector<uint8_t> record(length);
  while (reader.Next(record)) records.push_back(record);
  return records;
}

// Records holding every byte value, the format's own bytes among them.
std::vector<std::vector<uint8_t>> AwkwardRecords(std::size_t length) {
  std::vector<std::vector<uint8_t>> records;
  // Enough bytes to pass 256 at each length used: 303 records of 1 byte, 33 of 10, 4 of 241. The
  // cast wraps the running number, so 256 becomes 0 again.
  for (std::size_t r = 0; r < 300 / length + 3; ++r) {
    std::vector<uint8_t> record(length);
    for (std::size_t i = 0; i < length; ++i) record[i] = static_cast<uint8_t>(r * length + i);
    records.push_back(record);
  }
  records.push_back(std::vector<uint8_t>(length, '\r'));
  records.push_back(std::vector<uint8_t>(length, kCountedEndMark));
  std::vector<uint8_t> crlf(length, '\n');
  // At length 1 this overwrites the only byte, and the record is a lone CR.
  crlf[0] = '\r';
  records.push_back(crlf);
  return records;
}

TEST(CountedRecordsTest, EveryByteValueRoundTripsWithOrWithoutTheEndMark) {
  for (const std::size_t length : {std::size_t{1}, std::size_t{10}, std::size_t{241}}) {
    const auto records = AwkwardRecords(length);
    std::string text;
    for (const auto& record : records) AppendCountedRecord(text, record);
    EXPECT_EQ(text.size(), records.size() * CountedRecordSize(length));
    EXPECT_EQ(text.substr(0, std::to_string(length).size() + 1), std::to_string(length) + ",");
    // One byte per read, then five, then a piece larger than the text, where the 7-byte buffer
    // sets the limit.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, text.size() + 1}) {
      EXPECT_EQ(ReadAll(text, length, piece), records) << length << " " << piece;
      EXPECT_EQ(ReadAll(text + "\x1A", length, piece), records) << length << " " << piece;
    }
  }
  EXPECT_TRUE(ReadAll("", 5).empty());
  EXPECT_TRUE(ReadAll("\x1A", 5).empty());
  EXPECT_EQ(ReadAll("0005,abcde\r\n", 5).size(), 1u);  // leading zeros in a length
}

TEST(CountedRecordsTest, ADamagedExportIsRefusedWithTheRecordAndOffset) {
  const std::string good = "5,abcde\r\n";  // 9 bytes a record
  // Offsets count from the start of the text, and the second record begins at 9. For a bad LF in
  // that record, 9 + 2 + 5 puts the CR at 16 and the wrong byte at 17.
  const struct {
    std::string text;
    uint64_t record;
    uint64_t offset;
    const char* says;
  } cases[] = {
      {good + "5abcde\r\n", 2, 10, "no comma after the length 5 (found 0x61 'a')"},
      {good + "5", 2, 10, "no comma after the length 5 (found the end of the input)"},
      {good + good + "4,abcd\r\n", 3, 18, "a length of 4 where the file's records are 5 bytes"},
      {good + "6,abcdef\r\n", 2, 9, "a length of 6 where"},
      {good + "5,abc", 2, 14, "the input ends inside the record: 3 of its 5 bytes are there"},
      {good + "5,abcdeX\r\n", 2, 16, "not followed by CR LF (found 0x58 'X')"},
      {good + "5,abcde", 2, 16, "not followed by CR LF (found the end of the input)"},
      {good + "5,abcde\rX", 2, 17, "the CR after the record's bytes is not followed by LF"},
      {good + "\n" + good, 2, 9, "not 0x0A (a stray byte after the CR LF of the record before?)"},
      {good + " ", 2, 9, "a record begins with its length in decimal digits, not 0x20"},
      {",abcde\r\n", 1, 0, "not 0x2C ','"},
      {"123456,", 1, 5, "the length has more than 5 digits"},
      {good + "\x1A" + "5", 2, 10, "a byte after the end-of-file mark 0x1A (0x35 '5')"},
  };
  for (const auto& c : cases) {
    try {
      ReadAll(c.text, 5);
      ADD_FAILURE() << "not refused: " << c.text;
    } catch (const CountedFormatError& error) {
      EXPECT_EQ(error.record, c.record) << c.text << "\n" << error.Message();
      EXPECT_EQ(error.offset, c.offset) << c.text << "\n" << error.Message();
      // Only a part of the message is compared, so says may leave out its start or end.
      EXPECT_NE(error.what.find(c.says), std::string::npos) << c.text << "\n" << error.Message();
    }
  }
  const CountedFormatError error{7, 1234, "something"};
  EXPECT_EQ(error.Message(), "the export is damaged at record 7, byte offset 1234: something");
}

}  // namespace
}  // namespace tools
