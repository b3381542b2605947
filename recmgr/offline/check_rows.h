// The offline check over a file's rows, whichever store holds it (check.h's CheckFile).
#pragma once

#include <cstdint>
#include <functional>

#include "recmgr/check.h"
#include "recmgr/store/file_rows.h"

namespace recmgr {

// Checks the file `rows` reads: its meta rows (the next key serial above every key's, the
// high-water mark, the owner name's hash and mode together, the list of indexes still to
// build), every record's length and checksum and each key column recomputed from its bytes,
// and each key's index: there (or put off by a load), the key's own, and holding an entry for
// each record with a non-null key.
CheckReport CheckRows(FileRows& rows, const std::function<void(uint64_t)>& onRecord);

}  // namespace recmgr
