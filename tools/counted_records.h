// The counted sequential format, in which other systems export and import records: each record
// as its length in decimal ASCII, a comma, the record's bytes, then CR LF; an end-of-file byte
// 0x1A may follow the last record. And the buffered input both load formats read through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace tools {

inline constexpr uint8_t kCountedEndMark = 0x1A;

// Fills `data` with up to `size` bytes; 0 at the end of the input. Throws on a read error.
using ReadSome = std::function<std::size_t(uint8_t* data, std::size_t size)>;

// Input read in large pieces, with the offset of the next byte.
class BufferedInput {
 public:
  explicit BufferedInput(ReadSome read, std::size_t bufferSize = std::size_t{1} << 20);

  // The next byte without taking it, or -1 at the end of the input.
  int Peek();
  // Takes the next byte; -1 at the end of the input.
  int Get();
  // Takes up to out.size() bytes; how many there were before the input ended.
  std::size_t Read(std::span<uint8_t> out);
  // Offset of the next byte from the start of the input.
  uint64_t offset() const { return consumed_ + at_; }

 private:
  bool Fill();

  ReadSome read_;
  std::vector<uint8_t> buffer_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  uint64_t consumed_ = 0;  // bytes before buffer_[0]
  bool ended_ = false;
};

// A fault in an export: the record it is in (from 1), the offset of the offending byte (or of
// the end of the input) from the start, and what is wrong.
struct CountedFormatError {
  uint64_t record = 0;
  uint64_t offset = 0;
  std::string what;
  std::string Message() const;
};

// Reads the records of an export whose records must all be `recordLength` bytes long.
class CountedReader {
 public:
  CountedReader(BufferedInput& input, std::size_t recordLength)
      : input_(input), recordLength_(recordLength) {}

  // The next record's bytes into `record` (recordLength bytes); false at the end of the export
  // (the end of the input, or the end mark with nothing after it). Throws CountedFormatError.
  bool Next(std::span<uint8_t> record);
  bool sawEndMark() const { return sawEndMark_; }

 private:
  [[noreturn]] void Fail(uint64_t offset, std::string what) const;

  BufferedInput& input_;
  std::size_t recordLength_;
  uint64_t record_ = 0;  // the record being read
  bool sawEndMark_ = false;
};

// Appends one record in the counted format.
void AppendCountedRecord(std::string& out, std::span<const uint8_t> record);

// The size of one record of `recordLength` bytes in the counted format.
std::size_t CountedRecordSize(std::size_t recordLength);

}  // namespace tools
