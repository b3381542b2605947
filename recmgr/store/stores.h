// Which store holds a file: a link file (server/link_file.h) names a server file, anything else
// is a local SQLite file. The one place that tells them apart, and so the one place that opens,
// creates and removes a file by its path (the layer rule's one crossing, HACKING.md).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "recmgr/format/definition.h"
#include "recmgr/store/lock_space.h"
#include "recmgr/store/store.h"

namespace recmgr {

// Opens the store of the file at `path`: a server file's, or a local one's.
Status OpenStore(const std::string& path, std::unique_ptr<Store>& out);

// The lock space of the file at `path` (a file about to be replaced); nullptr when the server
// that holds it cannot be reached.
std::shared_ptr<const LockSpace> LockSpaceOf(const std::string& path);

// Where the files this process creates go: 0 with `onServer` set when the setting
// (RECMGR_SERVER) names a database server, or the status of a setting no link could be opened
// by.
Status NewFilePlace(bool& onServer);

// Writes a new, empty file for `def` at `path` (resolved) where NewFilePlace says: a local file,
// or a server file's tables and their link. It is built aside and put in place whole, so a
// create that fails leaves whatever was there; a server file it replaces goes with its tables.
Status CreateFileAt(const std::string& path, const FileDef& def);

}  // namespace recmgr
