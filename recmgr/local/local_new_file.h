// The local store's new-file writer (store/new_file.h): a SQLite database built beside its
// place under a hidden name of this process's, renamed into place once whole.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

#include "recmgr/store/new_file.h"

namespace recmgr {

// A writer of a new local file that will go to `destination`, its connection's page cache
// `cacheKiB` (0: SQLite's own).
std::unique_ptr<NewFileWriter> NewLocalFile(const std::string& destination, int cacheKiB = 0);

// Writes a fresh, empty file for `def` into `db` (a new database) as the writer does. Returns a
// SQLite code.
int WriteNewFile(sqlite3* db, const FileDef& def);

}  // namespace recmgr
