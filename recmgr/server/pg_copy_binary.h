// The data of a COPY ... FROM STDIN (FORMAT binary), built row by row: the signature and header,
// each row as its field count and then each field as a 4-byte big-endian length (-1 for null)
// and its bytes, and the trailer (a field count of -1). Integers are big-endian two's
// complement, bytea fields their bytes as they are. Giving more or fewer fields than a row
// announced is a programming error (checked in debug builds; the server refuses the data).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace recmgr {

class PgCopyBinary {
 public:
  PgCopyBinary() { Clear(); }

  // Starts a row of `fields` fields; each must then be given by one of the calls below.
  void BeginRow(int16_t fields);
  void Int8(int64_t value);
  void Int4(int32_t value);
  void Bytes(std::span<const uint8_t> bytes);
  void Bytes(std::string_view bytes);
  void Null();

  // The rows begun so far.
  int64_t rows() const { return rows_; }
  // The data so far, with the trailer: what CopyIn sends. Adding rows afterwards is an error
  // until Clear.
  std::string_view Finish();
  // Back to the header alone, for the next batch (the buffer's memory is kept).
  void Clear();

  // For a COPY sent in pieces: the bytes made since the last piece (the header first), and
  // Sent once they went, which empties the buffer but keeps the count of rows. Finish then
  // gives what is left and the trailer.
  std::string_view Piece() const { return data_; }
  void Sent();

 private:
  void TakeField();
  void Put(uint64_t value, int bytes);

  std::string data_;
  int64_t rows_ = 0;
  int fieldsLeft_ = 0;
  bool finished_ = false;
};

}  // namespace recmgr
