#include "reform/status_text.h"

#include <string_view>

namespace reform {
namespace {

// Every status our record manager and the library answer (docs/statuses.md).
std::string_view Reading(int16_t status) {
  switch (status) {
    case 0:
      return "success";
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
    case 7:
      return "different key number";
    case 8:
      return "invalid positioning";
    case 9:
      return "end of file";
    case 10:
      return "non-modifiable key changed";
    case 11:
      return "invalid file name";
    case 12:
      return "file not found";
    case 18:
      return "disk full";
    case 20:
      return "record manager not resident";
    case 21:
      return "key buffer too short";
    case 22:
      return "data length wrong: records of another length";
    case 24:
      return "page size invalid";
    case 25:
      return "cannot create the file";
    case 26:
      return "number of keys invalid";
    case 27:
      return "key position invalid";
    case 28:
      return "record length invalid";
    case 29:
      return "key length invalid";
    case 30:
      return "not a record-manager file";
    case 31:
      return "already extended";
    case 35:
      return "directory error: no such directory";
    case 37:
      return "transaction already active";
    case 39:
      return "no transaction active";
    case 41:
      return "not allowed now";
    case 43:
      return "invalid record position";
    case 45:
      return "inconsistent key flags";
    case 46:
      return "access denied";
    case 48:
      return "invalid alternate collating sequence";
    case 49:
      return "key type invalid";
    case 50:
      return "owner already set";
    case 51:
      return "owner name wrong";
    case 59:
      return "file already exists";
    case 60:
      return "examine limit reached";
    case 62:
      return "descriptor invalid";
    case 78:
      return "deadlock";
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
