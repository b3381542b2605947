// The local store: one SQLite database per record-manager file, in the file's own place.
#pragma once

#include <memory>
#include <string>

#include "recmgr/local/sqlite.h"
#include "recmgr/store/store.h"

namespace recmgr {

// Opens the database at `path` (already resolved): 0 with `out` set, 12 when it is gone, 30
// for a file that is not ours, 2 for a damaged one.
Status OpenSqliteStore(const std::string& path, std::unique_ptr<Store>& out);

}  // namespace recmgr
