/*
 * Builds the COPY data by appending to one byte string. BeginRow sets how many fields are owed,
 * each field method takes one off through TakeField before it writes with Put, and BeginRow, Sent
 * and Finish expect none to be owed.
 */
#include "recmgr/server/pg_copy_binary.h"

#include <cassert>
#include <limits>

namespace recmgr {
namespace {

// "PGCOPY\n\377\r\n\0", then the flags (none) and the length of the header extension (none).
constexpr std::string_view kHeader{"PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19};

}  // namespace

void PgCopyBinary::Clear() {
  data_.assign(kHeader);
  rows_ = 0;
  fieldsLeft_ = 0;
  finished_ = false;
}

void PgCopyBinary::Sent() {
  assert(!finished_ && fieldsLeft_ == 0);
  // With no field owed, a piece ends on a row boundary.
  data_.clear();
}

void PgCopyBinary::TakeField() {
  assert(!finished_ && fieldsLeft_ > 0);
  --fieldsLeft_;
}

void PgCopyBinary::Put(uint64_t value, int bytes) {
  // Most significant byte first: value 3 in 2 bytes gives 00 03.
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    data_ += static_cast<char>((value >> shift) & 0xff);
  }
}

void PgCopyBinary::BeginRow(int16_t fields) {
  assert(!finished_ && fieldsLeft_ == 0 && fields > 0);
  Put(static_cast<uint16_t>(fields), 2);
  fieldsLeft_ = fields;
  ++rows_;
}

void PgCopyBinary::Int8(int64_t value) {
  TakeField();
  Put(8, 4);
  Put(static_cast<uint64_t>(value), 8);
}

void PgCopyBinary::Int4(int32_t value) {
  TakeField();
  Put(4, 4);
  Put(static_cast<uint32_t>(value), 4);
}

void PgCopyBinary::Bytes(std::span<const uint8_t> bytes) {
  Bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void PgCopyBinary::Bytes(std::string_view bytes) {
  TakeField();
  assert(bytes.size() <= static_cast<size_t>(std::numeric_limits<int32_t>::max()));
  Put(bytes.size(), 4);
  data_ += bytes;
}

void PgCopyBinary::Null() {
  TakeField();
  // A null has no data bytes; an empty Bytes value writes length 0 instead.
  Put(0xffffffffu, 4);
}

std::string_view PgCopyBinary::Finish() {
  assert(fieldsLeft_ == 0);
  // A second call adds no second trailer.
  if (!finished_) {
    Put(0xffff, 2);
    finished_ = true;
  }
  return data_;
}

}  // namespace recmgr
