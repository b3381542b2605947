// The history file definition: five single-segment keys over HistId, Text1, Text2, Long1 and
// Long2, page size 1024. Layouts differ only in the record length.
#pragma once

#include <cstdint>

namespace reform {

// The history file, and the name under which an upgrade run keeps the old one, as the run names
// them (found regardless of case).
inline constexpr const char* kHistoryFileName = "UpsHist.dat";
inline constexpr const char* kKeptFileName = "oUpsHist.dat";

// Leaves the history file definition for records of `recLen` bytes in the library's SpecBuffer,
// ready for BtrCreate.
void BuildHistoryFileSpec(int16_t recLen);

}  // namespace reform
