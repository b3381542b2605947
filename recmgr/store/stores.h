// Which store holds a file: a link file (link_file.h) names a server file, anything else is a
// local SQLite file. The one place that tells them apart.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "recmgr/server/link_file.h"
#include "recmgr/store/lock_space.h"
#include "recmgr/store/store.h"

namespace recmgr {

// The link at `path`, when the file there is one: 0 with `out` set, 0 with `out` empty for a
// file that is not a link, or 30 for one that looks like a link but does not read as one.
Status LinkAt(const std::string& path, std::optional<LinkFile>& out);

// The link at `path`, or nothing for any other file and for one that does not read as a link.
std::optional<LinkFile> LinkOf(const std::string& path);

// Opens the store of the file at `path`: a server file's, or a local one's.
Status OpenStore(const std::string& path, std::unique_ptr<Store>& out);

// The lock space of the file at `path` (a file about to be replaced); nullptr when the server
// that holds it cannot be reached.
std::shared_ptr<const LockSpace> LockSpaceOf(const std::string& path);

}  // namespace recmgr
