// The offline check of a server file: check.h's CheckFile, for a file whose link names tables on
// a database server.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "recmgr/check.h"
#include "recmgr/server/link_file.h"

namespace recmgr {

// The check of the file at `path` when it is a link (also one that does not parse: that is its
// report); nothing for any other file.
std::optional<CheckReport> CheckIfServerFile(const std::string& path,
                                             const std::function<void(uint64_t)>& onRecord);

// Checks the tables `link` names, on one snapshot: the mark, format and meta rows, the keys
// table against the definition, every record's length and checksum and each key column
// recomputed from its bytes, and each key's index: there, unique as the key says, over its
// column, and holding an entry for each record with a non-null key.
CheckReport CheckServerFile(const LinkFile& link, const std::function<void(uint64_t)>& onRecord);

// A report of a check that could not go on (check.cc, as ConcludeCheck).
CheckReport FailedCheck(std::string detail, uint64_t records = 0);

// How both checks end a report once every record was read (check.cc): `indexProblems` each
// begin "; ", `unbuilt` lists the keys whose index a load put off ("" when none).
CheckReport ConcludeCheck(CheckReport report, std::size_t keys, const std::string& indexProblems,
                          const std::string& unbuilt);

}  // namespace recmgr
