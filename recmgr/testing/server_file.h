// What a benchmark or test needs to know of a server file beyond the record manager's calls:
// how much room its tables take on the server, and dropping them when a scratch run is over
// (a link file removed with its directory leaves its tables behind).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace recmgr::testing {

// True when the file at `path` is a server file's link.
bool IsServerLink(const std::string& path);

// The bytes the server file whose link is at `path` takes on its server: its tables, their
// indexes and their out-of-line values. Nothing (with `why`) when it is no link or the server
// cannot tell.
std::optional<uint64_t> ServerFileBytes(const std::string& path, std::string& why);

// Drops the tables of the server file whose link is at `path`; the link stays. True when they
// went (or were already gone).
bool DropServerTables(const std::string& path);

}  // namespace recmgr::testing
