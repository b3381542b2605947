// Copying a record-manager file to a new file, between the local store and a database server in
// any direction, and removing a file from either.
//
// A copy is made beneath the engine: the source's rows are read as they are stored and written
// into the new file's tables directly, so that everything the file holds travels: the definition
// with its supplemental keys (under their own serials, which name their key columns) and
// alternate collating sequences, the extension name, the owner name's hash and mode, the
// high-water mark of record positions, and every record at its own position. The new file has
// every index built (a load's indexes still to build are built in the copy) and a checksum on
// every record.
//
// The new file is built under a name of its own (a hidden file beside DST, or a fresh table set
// on the server), read back once, compared with the source record by record and checked in the
// same reading, and only then put in place; a copy that fails anywhere leaves nothing behind,
// and an existing DST as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "recmgr/format/status.h"

namespace recmgr {

enum class CopyStage {
  kCopying,    // rows written into the new file
  kVerifying,  // rows of both files read back, compared, and checked against their keys
};

struct CopyOptions {
  // Where the new file goes: `server`, a server address ("host=... port=... dbname=...
  // user=...", never a password); else a local file when `local`; else where a create would put
  // it, by the RECMGR_SERVER setting.
  std::optional<std::string> server;
  bool local = false;
  // An existing DST is replaced (refused while any program has it open); without it, refused.
  bool replace = false;
  // Called after each record of each stage, with the number done in that stage.
  std::function<void(CopyStage, uint64_t)> progress;
};

struct CopyReport {
  bool ok = false;
  uint64_t records = 0;
  std::string detail;  // what failed, on one line, or a summary
  std::string store;   // where DST now lives (as FileStoreText says it)
};

// Copies the file named `source` to a new file named `destination` (names as a program gives
// them, resolved case-insensitively). The caller keeps the source from being written meanwhile:
// it holds it open exclusively through the record manager (open mode -4) for the whole copy.
CopyReport CopyFile(const std::string& source, const std::string& destination,
                    const CopyOptions& options);

// Removes the file at `path` (a resolved path): a local file with its companion files, a
// server file's tables and then its link. 0, or the status of what could not go with `why`:
// 105 (nothing removed) when the link is a copy of the one the tables were made through.
Status RemoveFile(const std::string& path, std::string& why);

// Whether the file at `path` is a copy of a server file's link (a cp of it, a restore from a
// backup): its tables belong to the link they were made through, and RemoveFile keeps them.
bool IsCopyOfLink(const std::string& path);

}  // namespace recmgr
