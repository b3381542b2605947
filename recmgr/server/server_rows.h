// A server file's rows (store/file_rows.h), over a connection of its own, on one snapshot.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "recmgr/format/file_format.h"
#include "recmgr/server/link_file.h"
#include "recmgr/server/pg_connection.h"
#include "recmgr/store/file_rows.h"

namespace recmgr {

// Opens the tables `link` names: 0; 12 when the server holds no such table set; 30 for one that
// is not ours or lacks a table; the connection's status when the server cannot be reached; 2
// for tables that do not read as a file. `why` says which, on one line.
Status OpenServerRows(const LinkFile& link, std::unique_ptr<FileRows>& out, std::string& why);

// The rows of a keys table as read (keyno, serial, supplemental), for ReconcileKeys.
std::vector<KeyRow> KeyRowsOf(const PgResult& keys);

}  // namespace recmgr
