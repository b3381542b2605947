// Statuses as operators read them in messages.
#pragma once

#include <cstdint>
#include <string>

namespace reform {

// "status 5 (duplicate key value)", or "status N" for a status without a reading
// (rmcall/status.h holds every status with its reading).
std::string DescribeStatus(int16_t status);

}  // namespace reform
