// A copy's verification: the new file read back once, and that one reading both compared with
// the source, record by record, and checked as the offline check checks a file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "recmgr/store/file_rows.h"

namespace recmgr {

// Whether the meta row `name` travels with a copy: all but the indexes a load put off (the copy
// builds them). A store's own marks are no part of a layout: the new file's store writes its
// own.
bool TravelsWithACopy(std::string_view name);

// Compares the layouts of `source` and `copy` (keys and serials, every meta row that travels),
// then reads both side by side: each record of the copy must be the source's next record at
// the same position with the same bytes, and is checked as CheckRows checks one (length,
// checksum, each key column), and at the end each key's index. "" when the copy is the
// source's and checks; else what differs or fails, on one line. `onRecord` is called after each
// record with the number read.
std::string CompareAndCheckRows(FileRows& source, FileRows& copy,
                                const std::function<void(uint64_t)>& onRecord);

}  // namespace recmgr
