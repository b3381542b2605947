// Who may use a database's server files. The model (docs/server-files.md): one database per
// trust domain, owned by a group role that cannot log in; every file made there belongs to that
// role, whoever makes it, and its members, who alone may connect, share them. A role that is no
// member has no right to read, change, lock or remove a file.
#pragma once

#include <string>

#include "recmgr/format/status.h"
#include "recmgr/server/server_address.h"

namespace recmgr {

class PgConnection;

// Inside `db`'s open transaction, makes what it creates belong to the role that owns the
// database: 0, or 46 with `why` when this connection's role is not a member of it.
Status BecomeFilesOwner(PgConnection& db, std::string& why);

// Whether this connection's role may use the file `tableSet` (`removing`: remove it): 0, 12
// when there is no such file, 46 with `why` naming the role it belongs to.
Status CheckFileAccess(PgConnection& db, const std::string& tableSet, bool removing,
                       std::string& why);

}  // namespace recmgr
