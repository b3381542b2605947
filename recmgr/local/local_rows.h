// A local file's rows (store/file_rows.h), over a connection of its own that only reads.
#pragma once

#include <memory>
#include <string>

#include "recmgr/store/file_rows.h"

namespace recmgr {

// Opens the local file at `path`: 0, or 30 (not ours) / 2 with `why`. With `checkStorage`
// SQLite's integrity check of the whole database must pass first.
Status OpenLocalRows(const std::string& path, std::unique_ptr<FileRows>& out, std::string& why,
                     bool checkStorage);

}  // namespace recmgr
