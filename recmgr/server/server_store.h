// The server store: a server file's rows in a table set of a PostgreSQL database
// (server_catalog.h), reached through this process's session with that server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "recmgr/format/definition.h"
#include "recmgr/server/link_file.h"
#include "recmgr/server/server_new_file.h"
#include "recmgr/server/server_session.h"
#include "recmgr/store/store.h"

namespace recmgr {

// Opens the server file a link names: 0 with `out` set; 12 when the server holds no such table
// set; 30 when it holds one that is not ours; the connection's status when the server cannot be
// reached (`why` then says why).
Status OpenServerStore(const LinkFile& link, std::unique_ptr<Store>& out, std::string& why);

// Drops a server file's tables (a file replaced by create). Answers whether they went; `why`,
// when given, says why not.
bool DropServerFile(const LinkFile& link, std::string* why = nullptr);

// Records on the server that `link`'s tables are named by the link file of `identity` (the one
// about to be put in place). 0, or the server's status (`why` says why).
Status RecordServerFileLink(const LinkFile& link, const LinkIdentity& identity, std::string& why);

// Whether the link file at `path`, which reads as `link`, is the one its tables were made
// through: 0 when it is (and when the server holds no such tables, or tables made before links
// were told apart: they record none); 105 for a copy of it, with `why` saying so; or the
// status of a server that cannot answer (`why`).
Status CheckOriginalLink(const std::string& path, const LinkFile& link, std::string& why);

// Drops `link`'s tables through the link file at `path`: 46 (nothing dropped, `why` naming the
// role they belong to) for a role that may not remove them; 105 (nothing dropped) when that is
// a copy of the link they were made through, else as CheckOriginalLink, else 0 once they are
// gone.
Status DropServerFileThrough(const std::string& path, const LinkFile& link, std::string& why);

// The table sets on `server`, in name order. 0, or the connection's status (`why` says why).
Status ListTableSets(const ServerAddress& server, std::vector<std::string>& out, std::string& why);

// Drops the table set `tableSet` on `server` while no program has it open: the open marker is
// held exclusively for the drop, so no open can begin meanwhile. 12 when there is no such
// table set, 30 when it is not a file of ours, 85 while a program has it open (nothing is
// dropped then), else the server's status (`why` says why).
Status DropTableSetNotOpen(const ServerAddress& server, const std::string& tableSet,
                           std::string& why);

// The lock space of the table set `tableSet`, whose schema has `oid`, over `session`. A record
// lock it grants comes with the record read right after it, in the same round trip
// (ServerSession::TakeReadUnderLock).
std::shared_ptr<const LockSpace> ServerLockSpace(std::shared_ptr<ServerSession> session,
                                                 uint32_t oid, const std::string& tableSet);

// The one-key advisory lock of a file's marker or write lock (server_catalog.h).
inline constexpr int64_t kOpenMarkerKind = 0;
inline constexpr int64_t kProcessMarkerKind = 1;
inline constexpr int64_t kWriteLockKind = 2;
inline int64_t OneKeyLock(uint32_t oid, int64_t kind) {
  return static_cast<int64_t>(oid) * 4 + kind;
}

}  // namespace recmgr
