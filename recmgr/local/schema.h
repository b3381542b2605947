// A record-manager file inside its SQLite database: checking its header and loading its layout
// back (a new one is written by local_new_file.h). The names and statements are the catalog's
// (local/catalog.h), the format is docs/file-format.md.
//
// A key column holds the record's key in sortable form, NULL when a null key leaves the record
// out; for keys with duplicates the record id follows as 8 big-endian bytes, so that every
// column value is unique and duplicates sort in insertion order.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "recmgr/format/definition.h"
#include "recmgr/format/file_format.h"

namespace recmgr {

// What the raw file header says before SQLite reads anything: 0 for one of our files, 30 for a
// file that is not ours (no SQLite database, or one without our id and version), 106 for no
// regular file, 46 for one this user may not read, 2 for one that is cut short or unreadable.
Status CheckFileHeader(const std::string& path);

// The format version in the header of the local file at `path`, or 0 when the header cannot be
// read or is not one of ours.
int LocalFormatVersion(const std::string& path);

// The file's format version (1 or 2, as CheckFileHeader let through). Returns a status.
Status ReadFormatVersion(sqlite3* db, int32_t& version);

// Reads the definition and the key serials (one per key, in key order). Returns a status.
Status LoadFileMeta(sqlite3* db, FileDef& def, std::vector<int64_t>& serials,
                    std::string& extension);

}  // namespace recmgr
