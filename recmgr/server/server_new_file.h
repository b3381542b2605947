// The server store's new-file writer (store/new_file.h): the tables of a fresh table set on a
// server, its records sent by binary COPY, put in place by writing its link.
#pragma once

#include <memory>
#include <string>

#include "recmgr/format/definition.h"
#include "recmgr/server/link_file.h"
#include "recmgr/server/server_address.h"
#include "recmgr/store/new_file.h"

namespace recmgr {

// A writer of a new file on `server`: 0 with `out`, or the connection's status with `why` when
// the server cannot be reached.
Status NewServerFile(const ServerAddress& server, std::unique_ptr<NewFileWriter>& out,
                     std::string& why);

// Makes the tables of a new, empty file for `def` under a fresh table set on `server`, and
// hands back its link (no link file is written); the file belongs to the role that owns the
// database (BecomeFilesOwner). 0, or 25 (18 for a full disk on the server, 46 for a role
// without the right to create there; the connection's status when it cannot be reached), with
// `why`.
Status CreateServerFile(const ServerAddress& server, const FileDef& def, LinkFile& out,
                        std::string& why);

}  // namespace recmgr
