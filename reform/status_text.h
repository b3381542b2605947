// Short readings of the record manager's statuses, for messages to operators.
#pragma once

#include <cstdint>
#include <string>

namespace reform {

inline constexpr int16_t kStatusIoError = 2;
inline constexpr int16_t kStatusEndOfFile = 9;
inline constexpr int16_t kStatusDiskFull = 18;
inline constexpr int16_t kStatusDataLengthWrong = 22;

// "status 5 (duplicate key value)", or "status N" for a status without a reading here.
std::string DescribeStatus(int16_t status);

}  // namespace reform
