/*
 * Reads and writes length-prefixed records. CountedReader takes its bytes through BufferedInput,
 * which refills its buffer on demand and keeps the offset that error messages quote. Next checks
 * one record from left to right and throws at the first fault it meets; taking a byte moves the
 * offset on, so positions needed for a message are noted beforehand. Writing needs no state: a
 * record is appended to a string.
 */
#include "tools/counted_records.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tools {
namespace {

// More digits than any record length needs; a longer run of digits is a damaged length.
constexpr std::size_t kMaxLengthDigits = 5;

std::string ByteText(int byte) {
  if (byte < 0) return "the end of the input";
  char text[24];
  if (byte >= 0x21 && byte < 0x7F) {
    std::snprintf(text, sizeof text, "0x%02X '%c'", byte, byte);
  } else {
    std::snprintf(text, sizeof text, "0x%02X", byte);
  }
  return text;
}

bool IsDigit(int byte) {
  return byte >= '0' && byte <= '9';
}

}  // namespace

// At least one byte of room: a read into an empty buffer would return 0, which means the end of
// the input.
BufferedInput::BufferedInput(ReadSome read, std::size_t bufferSize)
    : read_(std::move(read)), buffer_(std::max<std::size_t>(bufferSize, 1)) {}

bool BufferedInput::Fill() {
  if (at_ < end_) return true;
  if (ended_) return false;
  // The bytes just used up move into consumed_ as at_ returns to 0, so offset() does not jump:
  // after a first piece of 3 bytes, 3 + 0 follows 0 + 3.
  consumed_ += end_;
  at_ = 0;
  end_ = read_(buffer_.data(), buffer_.size());
  if (end_ == 0) ended_ = true;
  return end_ != 0;
}

int BufferedInput::Peek() {
  return Fill() ? buffer_[at_] : -1;
}

int BufferedInput::Get() {
  return Fill() ? buffer_[at_++] : -1;
}

std::size_t BufferedInput::Read(std::span<uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size() && Fill()) {
    const std::size_t n = std::min(out.size() - got, end_ - at_);
    std::memcpy(out.data() + got, buffer_.data() + at_, n);
    at_ += n;
    got += n;
  }
  return got;
}

std::string CountedFormatError::Message() const {
  return "the export is damaged at record " + std::to_string(record) + ", byte offset " +
         std::to_string(offset) + ": " + what;
}

void CountedReader::Fail(uint64_t offset, std::string what) const {
  throw CountedFormatError{record_, offset, std::move(what)};
}

bool CountedReader::Next(std::span<uint8_t> record) {
  const int first = input_.Peek();
  if (first < 0) return false;
  // Counted before the end mark is looked at, so a byte after the mark in a one-record export is
  // reported at record 2.
  ++record_;
  // 0x1A ends the export only where a length could begin; inside a record it is data, since the
  // bytes there are taken by count.
  if (first == kCountedEndMark) {
    input_.Get();
    sawEndMark_ = true;
    if (input_.Peek() >= 0) {
      Fail(input_.offset(),
           "a byte after the end-of-file mark 0x1A (" + ByteText(input_.Peek()) + ")");
    }
    return false;
  }
  if (!IsDigit(first)) {
    Fail(input_.offset(),
         "a record begins with its length in decimal digits, not " + ByteText(first) +
             (record_ > 1 ? " (a stray byte after the CR LF of the record before?)" : ""));
  }
  std::size_t length = 0;
  std::string digits;
  while (IsDigit(input_.Peek())) {
    // Tested before the digit is taken, so the offset is that of the sixth digit: 5 for 123456 at
    // the start of the input.
    if (digits.size() == kMaxLengthDigits) {
      Fail(input_.offset(),
           "the length has more than " + std::to_string(kMaxLengthDigits) + " digits");
    }
    const int digit = input_.Get();
    digits.push_back(static_cast<char>(digit));
    length = length * 10 + static_cast<std::size_t>(digit - '0');
  }
  const uint64_t commaAt = input_.offset();
  if (const int comma = input_.Get(); comma != ',') {
    Fail(commaAt, "no comma after the length " + digits + " (found " + ByteText(comma) + ")");
  }
  if (length != recordLength_) {
    // Points back at the first digit: with the comma at 19 after one digit, the offset is 18.
    Fail(commaAt - digits.size(), "a length of " + digits + " where the file's records are " +
                                      std::to_string(recordLength_) + " bytes");
  }
  const uint64_t bytesAt = input_.offset();
  if (const std::size_t got = input_.Read(record.first(recordLength_)); got != recordLength_) {
    Fail(bytesAt + got, "the input ends inside the record: " + std::to_string(got) + " of its " +
                            std::to_string(recordLength_) + " bytes are there");
  }
  const uint64_t endAt = input_.offset();
  if (const int cr = input_.Get(); cr != '\r') {
    Fail(endAt, "the record's " + std::to_string(recordLength_) +
                    " bytes are not followed by CR LF (found " + ByteText(cr) + ")");
  }
  if (const int lf = input_.Get(); lf != '\n') {
    Fail(endAt + 1,
         "the CR after the record's bytes is not followed by LF (found " + ByteText(lf) + ")");
  }
  return true;
}

void AppendCountedRecord(std::string& out, std::span<const uint8_t> record) {
  out += std::to_string(record.size());
  out.push_back(',');
  out.append(reinterpret_cast<const char*>(record.data()), record.size());
  out += "\r\n";
}

std::size_t CountedRecordSize(std::size_t recordLength) {
  // Digits, comma, bytes, CR LF: for a length of 10 that is 2 + 1 + 10 + 2 = 15.
  return std::to_string(recordLength).size() + 1 + recordLength + 2;
}

}  // namespace tools
