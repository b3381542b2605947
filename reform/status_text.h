// Statuses as operators read them in messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace reform {

// "status 5 (duplicate key value)", or "status N" for a status without a reading
// (rmcall/status.h holds every status with its reading).
std::string DescribeStatus(int16_t status);

// A call on the file `name` (as a program names it) that answered `status`, in words:
// DescribeStatus, then what a database server says is the cause, when one is: the server file's
// reason when `name` is a server file's link, else the server setting's when the file is not
// there (a create sends it to the server the setting names). "status 2 (I/O error ...): cannot
// reach the server host=... : connection refused ...".
std::string DescribeFileFailure(int16_t status, std::string_view name);

}  // namespace reform
