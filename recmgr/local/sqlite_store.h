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

// Unlinks the local file at `path` with its companions and creation journal. Without `why`
// whatever is not there, or cannot go, is left; with it, a companion that cannot go, or a file
// that is not there or cannot go, answers 2 with `why` saying which.
Status RemoveWithCompanions(const std::string& path, std::string* why = nullptr);

// Unlinks the journals beside `path`: those of a file being replaced belong to the old one and
// must not meet the new.
void RemoveJournals(const std::string& path);

}  // namespace recmgr
