/*
 * Asks the database, through catalog queries, which role owns the files and whether the
 * connection's role is a member, then turns the answer into a status. BecomeFilesOwner goes on to
 * run kBecomeRole with the owner's name.
 */
#include "recmgr/server/server_access.h"

#include "recmgr/server/pg_connection.h"
#include "recmgr/server/server_catalog.h"

namespace recmgr {

Status BecomeFilesOwner(PgConnection& db, std::string& why) {
  const PgResult who = db.Exec(server_catalog::kFilesOwner);
  // A query that succeeds without giving exactly one row is reported as an I/O error, as there is
  // no owner to read.
  if (const Status status = StatusOfPg(who); status != kStatusOk || who.rows() != 1) {
    why = db.lastError();
    return status != kStatusOk ? status : kStatusIoError;
  }
  const std::string user(who.text(0, 0));
  const std::string owner(who.text(0, 1));
  // A null here counts as not a member.
  if (who.int64(0, 3).value_or(0) != 1) {
    why = "role " + user + " may not create files in database " + std::string(who.text(0, 2)) +
          ": its files belong to role " + owner + ", and " + user + " is not a member of it";
    return kStatusAccessDenied;
  }
  const PgParam role[] = {PgParam::Text(owner)};
  if (const Status status = db.Run(server_catalog::kBecomeRole, role); status != kStatusOk) {
    why = db.lastError();
    return status;
  }
  return kStatusOk;
}

Status CheckFileAccess(PgConnection& db, const std::string& tableSet, bool removing,
                       std::string& why) {
  const PgParam params[] = {PgParam::Text(tableSet)};
  const PgResult access = db.Exec(server_catalog::kFileAccess, params);
  if (const Status status = StatusOfPg(access); status != kStatusOk) {
    why = db.lastError();
    return status;
  }
  // No row means no such file; `why` stays as the caller left it.
  if (access.rows() != 1) return kStatusFileNotFound;
  // Column 1 answers for use and column 2 for removal; a null in either counts as a refusal.
  const bool allowed = access.int64(0, removing ? 2 : 1).value_or(0) == 1;
  if (allowed) return kStatusOk;
  const std::string owner(access.text(0, 0));
  const std::string user(access.text(0, 3));
  why = "role " + user + (removing ? " may not remove " : " has no right to ") + "the file " +
        tableSet + ": it belongs to role " + owner + ", and " + user + " is not a member of it";
  return kStatusAccessDenied;
}

}  // namespace recmgr
