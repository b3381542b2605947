// The local store: one SQLite database per record-manager file, in the file's own place.
#pragma once

#include <memory>
#include <string>

#include "recmgr/format/definition.h"
#include "recmgr/local/sqlite.h"
#include "recmgr/store/store.h"

namespace recmgr {

// Opens the database at `path` (already resolved): 0 with `out` set, 12 when it is gone, 30
// for a file that is not ours, 2 for a damaged one.
Status OpenSqliteStore(const std::string& path, std::unique_ptr<Store>& out);

// Writes a new, empty file for `def` at `path`: built beside it under a name of its own and
// renamed into place, so that a create that fails leaves whatever was there. 0, 18 for a full
// disk, or 25.
Status CreateSqliteFile(const std::string& path, const FileDef& def);

// Unlinks the local file at `path` with its companions and creation journal; a file that is
// not there is fine.
void RemoveWithCompanions(const std::string& path);

// Unlinks the journals beside `path`: those of a file being replaced belong to the old one and
// must not meet the new.
void RemoveJournals(const std::string& path);

}  // namespace recmgr
