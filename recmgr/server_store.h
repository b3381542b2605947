// The server store: a server file's rows in a table set of a PostgreSQL database
// (server_catalog.h), reached through this process's session with that server.
#pragma once

#include <memory>
#include <string>

#include "recmgr/definition.h"
#include "recmgr/link_file.h"
#include "recmgr/server_session.h"
#include "recmgr/store.h"

namespace recmgr {

// Opens the server file a link names: 0 with `out` set; 12 when the server holds no such table
// set; 30 when it holds one that is not ours; the connection's status when the server cannot be
// reached (`why` then says why).
Status OpenServerStore(const LinkFile& link, std::unique_ptr<Store>& out, std::string& why);

// Makes the tables of a new, empty file for `def` under a fresh table set on `server`, and
// hands back its link; the file belongs to the role that owns the database (BecomeFilesOwner).
// 0, or 25 (18 for a full disk on the server, 46 for a role without the right to create there;
// the connection's status when it cannot be reached), with `why`.
Status CreateServerFile(const ServerAddress& server, const FileDef& def, LinkFile& out,
                        std::string& why);

// Drops a server file's tables: 0 (also when they were gone already), 46 for a role that has
// no right to remove them, or the connection's status, with `why`.
Status RemoveServerTables(const LinkFile& link, std::string& why);
// As RemoveServerTables, for a file replaced by create: answers whether they went.
bool DropServerFile(const LinkFile& link);

// The lock space of the table set whose schema has `oid`, over `session`.
std::shared_ptr<const LockSpace> ServerLockSpace(std::shared_ptr<ServerSession> session,
                                                 uint32_t oid);

// The one-key advisory lock of a file's marker or write lock (server_catalog.h).
inline constexpr int64_t kOpenMarkerKind = 0;
inline constexpr int64_t kProcessMarkerKind = 1;
inline constexpr int64_t kWriteLockKind = 2;
inline int64_t OneKeyLock(uint32_t oid, int64_t kind) {
  return static_cast<int64_t>(oid) * 4 + kind;
}

}  // namespace recmgr
