#include "recmgr/server/pg_status.h"

#include <array>
#include <utility>

namespace recmgr {

Status StatusOfSqlstate(std::string_view sqlstate) {
  static constexpr std::array<std::pair<std::string_view, Status>, 9> kTable{{
      {"23505", kStatusDuplicateKey},
      {"55P03", kStatusRecordLocked},
      {"40P01", kStatusDeadlock},
      {"40001", kStatusDeadlock},
      {"53100", kStatusDiskFull},
      {"42501", kStatusAccessDenied},
      {"25006", kStatusAccessDenied},
      {"42P01", kStatusFileNotFound},
      {"3F000", kStatusFileNotFound},
  }};
  for (const auto& [state, status] : kTable) {
    if (state == sqlstate) return status;
  }
  return kStatusIoError;
}

}  // namespace recmgr
