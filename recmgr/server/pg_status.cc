/*
 * Reduces a server's or libpq's failure to one Status, by exact SQLSTATE for a statement and by
 * message text for a connection. Both functions fall back to the I/O error status when nothing
 * matches.
 */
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
  // Whole codes are compared, not their two-character classes: 40001 is a deadlock here, but
  // another code starting with 40 ends as an I/O error.
  for (const auto& [state, status] : kTable) {
    if (state == sqlstate) return status;
  }
  return kStatusIoError;
}

Status StatusOfConnectFailure(std::string_view message, bool wantedPassword) {
  // The flag decides alone, whatever the message says.
  if (wantedPassword) return kStatusAccessDenied;
  // The server's words for a refused role (28000, 28P01, 42501 at connection), and libpq's for a
  // server its security settings refused.
  static constexpr std::string_view kRefusals[] = {
      "permission denied",           "password authentication failed",
      "no pg_hba.conf entry",        "authentication failed for user",
      "is not permitted to log in",  "channel binding required",
      "channel binding is required", "but SSL was required",
      "certificate verify failed",   "server certificate for",
      "does not match host name",
  };
  for (const std::string_view refusal : kRefusals) {
    // A match anywhere counts, since the phrase can stand among host, role and database names.
    if (message.find(refusal) != std::string_view::npos) return kStatusAccessDenied;
  }
  return kStatusIoError;
}

}  // namespace recmgr
