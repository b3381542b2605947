// The record manager's status for what a PostgreSQL server answered: the one place where an
// SQLSTATE becomes a status.
//
//   SQLSTATE                                  status
//   23505 unique_violation                     5  duplicate key value
//   55P03 lock_not_available                  84  record locked by another user
//   40P01 deadlock_detected                   78  deadlock
//   40001 serialization_failure               78  deadlock (the transaction lost a conflict)
//   53100 disk_full                           18  disk full
//   42501 insufficient_privilege              46  access denied
//   25006 read_only_sql_transaction           46  access denied (a read-only server)
//   42P01 undefined_table,                    12  file not found (a link whose tables are gone)
//   3F000 invalid_schema_name
//   anything else, a lost connection, none     2  I/O error
//
// A connection that cannot be made answers 46 when it was refused for want of a right: the
// server asked for a password and libpq found none (PGPASSFILE, ~/.pgpass), the login or the
// database refused the role, or the connection's own security (sslmode, channel_binding)
// refused the server; and 2 otherwise (no server, no such database, a network failure). libpq
// gives no SQLSTATE for a failed connection, so this reads its message.
#pragma once

#include <string_view>

#include "recmgr/format/status.h"

namespace recmgr {

// The status for a failed statement whose SQLSTATE is `sqlstate` (empty when there is none).
Status StatusOfSqlstate(std::string_view sqlstate);

// The status of a connection that could not be made: libpq's `message`, and whether the server
// asked for a password that libpq did not have.
Status StatusOfConnectFailure(std::string_view message, bool wantedPassword);

}  // namespace recmgr
