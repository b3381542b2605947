// The history file for tests, tools and benchmarks: its definition as the record manager
// receives it, and records laid out in its fields (HistId, Text1, Text2, Long1, Long2).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "recmgr/testing/definition_builder.h"
#include "rmcall/btrv.h"

namespace recmgr::testing {

inline constexpr uint16_t kHistLength = 241;

// HistId unique, Text1, Text2 with duplicates, Long1, Long2 unsigned.
inline std::vector<uint8_t> HistoryDefinition(uint16_t recordLength = kHistLength) {
  constexpr uint8_t kUnsigned = 14;
  return DefinitionBuilder(recordLength)
      .Segment(1, 6, kKeyModifiable)
      .Segment(7, 30, kKeyModifiable | kKeyDuplicates)
      .Segment(37, 30, kKeyModifiable | kKeyDuplicates)
      .Segment(222, 4, kKeyExtendedType | kKeyModifiable | kKeyDuplicates, kUnsigned)
      .Segment(226, 4, kKeyExtendedType | kKeyModifiable | kKeyDuplicates, kUnsigned)
      .Bytes();
}

// `text` at `at`, padded with spaces to `width`.
inline void PutText(std::vector<uint8_t>& record, std::size_t at, std::size_t width,
                    const std::string& text) {
  for (std::size_t i = 0; i < width; ++i) {
    record[at + i] = static_cast<uint8_t>(i < text.size() ? text[i] : ' ');
  }
}

// `value` at `at`, four bytes little-endian.
inline void PutLong(std::vector<uint8_t>& record, std::size_t at, int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  for (std::size_t i = 0; i < 4; ++i) record[at + i] = static_cast<uint8_t>(bits >> (8 * i));
}

// A history record; the bytes outside the fields are zero.
inline std::vector<uint8_t> HistRecord(const std::string& id, const std::string& text1 = "T1",
                                       const std::string& text2 = "T2", int32_t long1 = 0,
                                       int32_t long2 = 0) {
  std::vector<uint8_t> record(kHistLength, 0);
  PutText(record, 0, 6, id);
  PutText(record, 6, 30, text1);
  PutText(record, 36, 30, text2);
  PutLong(record, 221, long1);
  PutLong(record, 225, long2);
  return record;
}

inline std::string IdOf(const std::vector<uint8_t>& record) {
  return std::string(record.begin(), record.begin() + 6);
}

// Creates the history file `path` through BTRV (replacing any file of that name) and opens it
// into `pos`; answers the first status that is not 0, or 0.
inline int16_t CreateAndOpenHistoryFile(const std::string& path,
                                        std::array<uint8_t, rmcall::kPosBlockSize>& pos) {
  std::string name = path + " ";
  std::vector<uint8_t> definition = HistoryDefinition();
  int16_t status = 0;
  auto length = static_cast<int16_t>(definition.size());
  BTRV(rmcall::kOpCreate, status, pos, definition, length, rmcall::KeyOf(name), 0);
  if (status != 0) return status;
  std::vector<uint8_t> owner(8, ' ');
  length = 0;
  BTRV(rmcall::kOpOpen, status, pos, owner, length, rmcall::KeyOf(name), 0);
  return status;
}

}  // namespace recmgr::testing
