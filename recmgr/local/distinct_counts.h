// Counting the distinct values of keys: along each key's column in order, on the file's own
// connection or, for a large file, every key on a read-only connection of its own, side by side.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recmgr/format/status.h"
#include "recmgr/local/sqlite.h"

namespace recmgr {

// Runs `stmt` (catalog::DistinctValues of a key) to its end and resets it: the count it gives,
// or for a key with `duplicates` the values it walks that differ once the id suffix is cut off.
Status CountDistinctWith(Statement& stmt, bool duplicates, uint64_t& count);

// Counts each key of `serials` (with `duplicates` as given) in the committed file at `path`,
// each on a read-only connection and a thread of its own. False when a connection or a thread
// cannot be had: nothing is counted then, and the caller counts on its own connection.
bool CountDistinctSideBySide(const std::string& path, const std::vector<int64_t>& serials,
                             const std::vector<bool>& duplicates, std::vector<uint64_t>& counts,
                             Status& status);

}  // namespace recmgr
