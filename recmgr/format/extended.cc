/*
 * Turns the buffers of the extended reads and inserts into checked structures and writes their
 * answers back. ParseDescriptor tests offsets and lengths against the record length, so that
 * Matches and Extract can simply slice a record; RunScan drives those two over a fetch callback
 * and puts what matches into an OutputWriter. Term values and inserted records are copied out of
 * the input, so they do not depend on it after parsing. Both parsers build a local result and move
 * it to the caller's argument on success only, so a refused buffer leaves that argument as it was.
 */
#include "recmgr/format/extended.h"

#include <algorithm>
#include <cstring>

#include "rmcall/little_endian.h"

namespace recmgr::extended {
namespace {

// Reads little-endian values from a view, never past its end; once a read fails every later
// read fails too, so a parser can check once at the end of a group of reads.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool U8(uint8_t& value) {
    if (!Has(1)) return false;
    value = bytes_[at_++];
    return true;
  }
  bool U16(uint16_t& value) {
    if (!Has(2)) return false;
    value = rmcall::ReadLittle<uint16_t>(bytes_, at_);
    at_ += 2;
    return true;
  }
  // Hands out a view into the buffer, not a copy: a caller that keeps the bytes must copy them
  // while the buffer lives.
  bool Bytes(std::size_t count, std::span<const uint8_t>& out) {
    if (!Has(count)) return false;
    out = bytes_.subspan(at_, count);
    at_ += count;
    return true;
  }
  std::size_t remaining() const { return bytes_.size() - at_; }

 private:
  // at_ never passes the size, so this subtraction cannot wrap, whereas at_ + count could for a
  // huge count.
  bool Has(std::size_t count) const { return count <= bytes_.size() - at_; }

  std::span<const uint8_t> bytes_;
  std::size_t at_ = 0;
};

// The sum is taken in 32 bits because two u16 values can exceed 65535: offset 65535 with length 2
// would wrap to 1 and pass. Ending exactly at the record's end is allowed. Length 0 is refused,
// which Compare needs when it reads the last byte.
bool InsideRecord(uint16_t offset, uint16_t length, uint16_t recordLength) {
  return length > 0 && static_cast<uint32_t>(offset) + length <= recordLength;
}

// Guards the cast to Comparison in ParseDescriptor; the bounds are the enum's first and last
// values and must change with them.
bool KnownComparison(uint8_t code) {
  return code >= 1 && code <= 6;
}

bool KnownTermShape(uint8_t type, uint16_t length) {
  switch (type) {
    case kTermString:
    case kTermUnsigned:
      return true;
    case kTermInteger:
      return length == 1 || length == 2 || length == 4 || length == 8;
    default:
      return false;
  }
}

// Three-way comparison of a field with a term's value, by the term's type.
int Compare(uint8_t type, std::span<const uint8_t> field, std::span<const uint8_t> value) {
  // Both spans must hold n bytes, n at least 1. ParseDescriptor ensures it by storing exactly
  // term.length value bytes.
  const std::size_t n = field.size();
  if (type == kTermString) {
    const int c = std::memcmp(field.data(), value.data(), n);
    // memcmp promises only a sign, so its result is reduced to -1, 0 or 1.
    return (c > 0) - (c < 0);
  }
  // Little-endian numbers: the most significant byte is the last; a signed one's top bit decides
  // first.
  if (type == kTermInteger) {
    const bool fieldNegative = (field[n - 1] & 0x80) != 0;
    const bool valueNegative = (value[n - 1] & 0x80) != 0;
    if (fieldNegative != valueNegative) return fieldNegative ? -1 : 1;
  }
  // Numbers of equal sign can share this unsigned walk, as two's complement keeps their order: -6
  // is FA FF and -5 is FB FF, equal in the last byte, then FA is below FB.
  for (std::size_t i = n; i-- > 0;) {
    if (field[i] != value[i]) return field[i] < value[i] ? -1 : 1;
  }
  return 0;
}

// The order is that of the record's field against the term's value, so kGreater asks for the field
// to be the greater.
bool Holds(Comparison comparison, int order) {
  switch (comparison) {
    case Comparison::kEqual:
      return order == 0;
    case Comparison::kGreater:
      return order > 0;
    case Comparison::kLess:
      return order < 0;
    case Comparison::kNotEqual:
      return order != 0;
    case Comparison::kGreaterOrEqual:
      return order >= 0;
    case Comparison::kLessOrEqual:
      return order <= 0;
  }
  return false;
}

}  // namespace

Status ParseDescriptor(std::span<const uint8_t> buffer, uint16_t recordLength, Descriptor& out) {
  Descriptor parsed;
  uint16_t descriptorLength = 0;
  // A throwaway reader fetches the length first, because it sets the bound of the reader that does
  // the rest.
  if (!Reader(buffer).U16(descriptorLength) || descriptorLength > buffer.size()) {
    return kStatusDescriptorInvalid;
  }
  // Everything after this reads only inside the descriptor's own length.
  Reader reader(buffer.first(descriptorLength));
  // The second reader starts at byte 0 again, so the length word has to be stepped over.
  uint16_t ignored = 0;
  uint16_t termCount = 0;
  if (!reader.U16(ignored) || !reader.U16(parsed.recordsWanted) || !reader.U16(parsed.maxExamine) ||
      !reader.U16(termCount)) {
    return kStatusDescriptorInvalid;
  }
  if (parsed.recordsWanted == 0) return kStatusDescriptorInvalid;
  for (uint16_t i = 0; i < termCount; ++i) {
    FilterTerm term;
    uint8_t comparison = 0;
    std::span<const uint8_t> value;
    // The || chain runs left to right, so the order of these reads is the layout itself, and
    // term.length is filled before Bytes uses it.
    if (!reader.U8(term.type) || !reader.U16(term.offset) || !reader.U16(term.length) ||
        !reader.U8(comparison) || !reader.Bytes(term.length, value)) {
      return kStatusDescriptorInvalid;
    }
    if (!KnownTermShape(term.type, term.length) || !KnownComparison(comparison) ||
        !InsideRecord(term.offset, term.length, recordLength)) {
      return kStatusDescriptorInvalid;
    }
    term.comparison = static_cast<Comparison>(comparison);
    term.value.assign(value.begin(), value.end());
    parsed.terms.push_back(std::move(term));
  }
  uint16_t fieldCount = 0;
  if (!reader.U16(fieldCount)) return kStatusDescriptorInvalid;
  // Wider than the u16 lengths it adds, so a total above 65535 is seen and refused instead of
  // wrapping. Overlapping fields count in full each time.
  std::size_t extracted = 0;
  for (uint16_t i = 0; i < fieldCount; ++i) {
    FieldRange field;
    if (!reader.U16(field.offset) || !reader.U16(field.length)) return kStatusDescriptorInvalid;
    if (!InsideRecord(field.offset, field.length, recordLength)) return kStatusDescriptorInvalid;
    extracted += field.length;
    parsed.fields.push_back(field);
  }
  // An entry's length is a u16; so is the descriptor's, which must be exactly what it holds.
  if (extracted > UINT16_MAX || reader.remaining() != 0) return kStatusDescriptorInvalid;
  out = std::move(parsed);
  return kStatusOk;
}

bool Matches(const Descriptor& descriptor, std::span<const uint8_t> record) {
  for (const FilterTerm& term : descriptor.terms) {
    // A term reaching past a shorter record counts as not met, whatever its comparison, kNotEqual
    // included.
    if (static_cast<std::size_t>(term.offset) + term.length > record.size()) return false;
    const int order = Compare(term.type, record.subspan(term.offset, term.length), term.value);
    if (!Holds(term.comparison, order)) return false;
  }
  return true;
}

// Fields come out in the descriptor's order, not the record's, and the same bytes may be named
// twice.
std::vector<uint8_t> Extract(const Descriptor& descriptor, std::span<const uint8_t> record) {
  if (descriptor.fields.empty()) return {record.begin(), record.end()};
  std::vector<uint8_t> bytes;
  for (const FieldRange& field : descriptor.fields) {
    if (static_cast<std::size_t>(field.offset) + field.length > record.size()) continue;
    const auto part = record.subspan(field.offset, field.length);
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  return bytes;
}

OutputWriter::OutputWriter(std::span<uint8_t> buffer) : buffer_(buffer) {
  // A buffer too small for the count leaves used_ at 0, which makes Fits refuse everything.
  // Otherwise a count of 0 is there from the start, so a scan that finds nothing still leaves a
  // valid answer.
  if (buffer_.size() >= kCountSize) {
    rmcall::WriteLittle<uint16_t>(buffer_, 0, 0);
    used_ = kCountSize;
  }
}

bool OutputWriter::Fits(std::size_t size) const {
  return used_ >= kCountSize && size <= UINT16_MAX && count_ < UINT16_MAX &&
         kEntryHeaderSize + size <= buffer_.size() - used_;
}

bool OutputWriter::Append(uint32_t position, std::span<const uint8_t> bytes) {
  if (!Fits(bytes.size())) return false;
  rmcall::WriteLittle<uint16_t>(buffer_, used_, static_cast<uint16_t>(bytes.size()));
  rmcall::WriteLittle<uint32_t>(buffer_, used_ + 2, position);
  std::copy(bytes.begin(), bytes.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(used_ + 6));
  used_ += kEntryHeaderSize + bytes.size();
  ++count_;
  // Updating the count with each entry keeps the buffer complete at every step, with no closing
  // call needed.
  rmcall::WriteLittle<uint16_t>(buffer_, 0, count_);
  return true;
}

ScanOutcome RunScan(const Descriptor& descriptor, const FetchNext& fetch, std::span<uint8_t> output,
                    const OnMatch& onMatch) {
  OutputWriter writer(output);
  ScanOutcome outcome;
  uint32_t examined = 0;
  for (;;) {
    ScanRecord record;
    const Status fetched = fetch(record);
    if (fetched != kStatusOk) {
      outcome.status = fetched;
      break;
    }
    ++examined;
    if (Matches(descriptor, record.bytes)) {
      const std::vector<uint8_t> bytes = Extract(descriptor, record.bytes);
      // Room is checked before onMatch is called, so the callback's effects, such as a lock, never
      // fall on a record that cannot be delivered.
      if (!writer.Fits(bytes.size())) {
        outcome.lastNotTaken = true;
        outcome.status = writer.count() == 0 ? kStatusDataLengthWrong : kStatusOk;
        break;
      }
      if (onMatch) {
        if (const Status refused = onMatch(record); refused != kStatusOk) {
          outcome.lastNotTaken = true;
          outcome.status = refused;
          break;
        }
      }
      writer.Append(record.position, bytes);
      // Tested before the examine limit, so a record that reaches both ends the scan with status
      // 0.
      if (writer.count() == descriptor.recordsWanted) break;
    }
    if (descriptor.maxExamine != 0 && examined >= descriptor.maxExamine) {
      outcome.status = kStatusExamineLimit;
      break;
    }
  }
  outcome.count = writer.count();
  outcome.length = writer.length();
  return outcome;
}

Status ParseInsertBatch(std::span<const uint8_t> buffer, uint16_t recordLength,
                        std::vector<std::vector<uint8_t>>& records) {
  Reader reader(buffer);
  uint16_t count = 0;
  if (!reader.U16(count)) return kStatusDescriptorInvalid;
  std::vector<std::vector<uint8_t>> parsed;
  bool wrongLength = false;
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t length = 0;
    std::span<const uint8_t> bytes;
    if (!reader.U16(length) || !reader.Bytes(length, bytes)) return kStatusDescriptorInvalid;
    // Only noted here, so that the whole buffer is still walked: a malformed one answers 62 even
    // if an earlier record had the wrong length.
    wrongLength = wrongLength || length != recordLength;
    parsed.emplace_back(bytes.begin(), bytes.end());
  }
  if (reader.remaining() != 0) return kStatusDescriptorInvalid;
  if (wrongLength) return kStatusDataLengthWrong;
  records = std::move(parsed);
  return kStatusOk;
}

// Returning 0 can only mean failure, since even an empty list writes the two count bytes.
std::size_t WriteInsertResult(std::span<uint8_t> buffer, std::span<const uint32_t> positions) {
  if (positions.size() > UINT16_MAX) return 0;
  const std::size_t length = kCountSize + 4 * positions.size();
  if (length > buffer.size()) return 0;
  rmcall::WriteLittle<uint16_t>(buffer, 0, static_cast<uint16_t>(positions.size()));
  for (std::size_t i = 0; i < positions.size(); ++i)
    rmcall::WriteLittle<uint32_t>(buffer, kCountSize + 4 * i, positions[i]);
  return length;
}

}  // namespace recmgr::extended
