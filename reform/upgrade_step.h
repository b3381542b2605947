// The constants of one upgrade step. The run is one source built twice: with
// REFORM_TARGET_LAYOUT 2 as reform2 (layout 1 to 2) and with 3 as reform3 (layout 2 to 3).
#pragma once

#include <cstdint>

#include "reform/hist_layouts.h"

namespace reform {

#if REFORM_TARGET_LAYOUT == 2
inline constexpr const char* kProgramName = "reform2";
using OldRecord = HistRecV1;
using NewRecord = HistRecV2;
inline void CarryRecord(const OldRecord& old, NewRecord& next) {
  CarryToV2(old, next);
}
#elif REFORM_TARGET_LAYOUT == 3
inline constexpr const char* kProgramName = "reform3";
using OldRecord = HistRecV2;
using NewRecord = HistRecV3;
inline void CarryRecord(const OldRecord& old, NewRecord& next) {
  CarryToV3(old, next);
}
#else
#error "REFORM_TARGET_LAYOUT must be 2 or 3"
#endif

inline constexpr int16_t kOldRecLen = sizeof(OldRecord);
inline constexpr int16_t kNewRecLen = sizeof(NewRecord);

}  // namespace reform
