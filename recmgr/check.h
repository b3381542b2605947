// Offline check of one record-manager file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace recmgr {

struct CheckReport {
  bool ok = false;
  uint64_t records = 0;  // records read
  std::string detail;    // what failed, or a one-line summary when ok
  // One line per bad record ("record 17: checksum does not match its bytes"), in position
  // order; at most kMaxNamedRecords are named, `badRecords` counts them all.
  std::vector<std::string> problems;
  uint64_t badRecords = 0;
  bool checksums = false;  // the file's records carry checksums (format 2)
};

inline constexpr std::size_t kMaxNamedRecords = 100;

// Opens `path` read-only and checks that it is one of our files, that SQLite's integrity check
// passes, that every record has the definition's length and matches its checksum, and that
// every key index agrees with the records: each record's key column equal to the key recomputed
// from its bytes, and as many entries per key as records with a non-null key. A server file (a
// link) is checked on its server, on one snapshot, the same wherever it applies: its mark and
// meta rows in place of SQLite's header and integrity check, each index's presence in place of
// the local index's entries. A link that does not parse, names tables that are not there, or
// whose server cannot be reached fails with one line saying so.
// `onRecord`, when given, is called with the number of records checked so far, after each one.
CheckReport CheckFile(const std::string& path,
                      const std::function<void(uint64_t)>& onRecord = nullptr);

// The format version in the file's header (1: records without checksums, 2: with them), or 0
// when the header cannot be read or is not one of ours. A server file's tables are always of
// format 2.
int FileFormatVersion(const std::string& path);

// Where the file at `path` lives: "local", or for a server file (a link) "server host=...
// port=... dbname=... user=..., tables rm_..." (a link never holds a password).
std::string FileStoreText(const std::string& path);
// True when the file at `path` is a server file's link (whatever its server holds).
bool IsServerFile(const std::string& path);

// For each key of the file at `path`, in key order, whether it was added as a supplemental key
// (stat does not say); false with `why` when the file's keys cannot be read.
bool SupplementalKeys(const std::string& path, std::vector<bool>& supplemental, std::string& why);

}  // namespace recmgr
