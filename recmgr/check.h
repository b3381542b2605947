// Offline check of one record-manager file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace recmgr {

struct CheckReport {
  bool ok = false;
  uint64_t records = 0;  // records read
  std::string detail;    // what failed, or a one-line summary when ok
};

// Opens `path` read-only and checks that it is one of our files, that SQLite's integrity check
// passes, and that every key index agrees with the records: as many entries per key as records
// with a non-null key, each entry equal to the key recomputed from its record.
// `onRecord`, when given, is called with the number of records checked so far, after each one.
CheckReport CheckFile(const std::string& path,
                      const std::function<void(uint64_t)>& onRecord = nullptr);

}  // namespace recmgr
