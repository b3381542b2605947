#include "reform/status_text.h"

#include <string_view>

namespace reform {
namespace {

std::string_view Reading(int16_t status) {
  switch (status) {
    case 1:
      return "invalid operation";
    case 2:
      return "I/O error: the disk may be full, or the file damaged";
    case 3:
      return "file not open";
    case 4:
      return "key value not found";
    case 5:
      return "duplicate key value";
    case 6:
      return "invalid key number";
    case 9:
      return "end of file";
    case 11:
      return "invalid file name";
    case 12:
      return "file not found";
    case 18:
      return "disk full";
    case 20:
      return "record manager not resident";
    case 22:
      return "data length wrong: records of another length";
    case 25:
      return "cannot create the file";
    case 30:
      return "not a record-manager file";
    case 46:
      return "access denied";
    case 84:
      return "record locked by another user";
    case 85:
      return "file in use by another user";
    case 86:
      return "file table full";
    default:
      return {};
  }
}

}  // namespace

std::string DescribeStatus(int16_t status) {
  std::string text = "status " + std::to_string(status);
  const std::string_view reading = Reading(status);
  if (!reading.empty()) text.append(" (").append(reading).append(")");
  return text;
}

}  // namespace reform
