// Short readings of the record manager's statuses, for messages to operators.
#pragma once

#include <cstdint>
#include <string>

namespace reform {

inline constexpr int16_t kStatusEndOfFile = 9;

// "status 5 (duplicate key value)", or "status N" for a status without a reading here.
std::string DescribeStatus(int16_t status);

}  // namespace reform
