/*
 * Counts distinct key values, either for one key on a statement the caller prepared or for many
 * keys at once. The parallel form opens and prepares everything first, then runs CountDistinctWith
 * in one thread per key and gathers results after joining them.
 */
#include "recmgr/local/distinct_counts.h"

#include <sqlite3.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <thread>

#include "recmgr/format/key_column.h"
#include "recmgr/local/catalog.h"

namespace recmgr {

Status CountDistinctWith(Statement& stmt, bool duplicates, uint64_t& count) {
  count = 0;
  if (!duplicates) {
    const int rc = stmt.Step();
    count = rc == SQLITE_ROW ? static_cast<uint64_t>(stmt.ColumnInt(0)) : 0;
    stmt.Reset();
    return rc == SQLITE_ROW ? kStatusOk : StatusOfSqlite(rc);
  }
  // A key with duplicates is read along its index, in order, and a value counted where it
  // differs from the one before it once the id suffix is cut off: one pass, no sorting.
  std::string previous;
  int rc = SQLITE_OK;
  while ((rc = stmt.Step()) == SQLITE_ROW) {
    const std::span<const uint8_t> column = stmt.ColumnBlob(0);
    // The min keeps the size from wrapping below zero when a column is shorter than the suffix;
    // the value is then empty.
    const std::size_t valueSize = column.size() - std::min(column.size(), kIdSuffixSize);
    const std::string_view value(reinterpret_cast<const char*>(column.data()), valueSize);
    // The test for zero counts a first value that is empty, which would otherwise equal the
    // initial previous.
    if (count == 0 || value != previous) {
      ++count;
      // Copied, since the column's bytes last only until the next step.
      previous.assign(value);
    }
  }
  stmt.Reset();
  return rc == SQLITE_DONE ? kStatusOk : StatusOfSqlite(rc);
}

bool CountDistinctSideBySide(const std::string& path, const std::vector<int64_t>& serials,
                             const std::vector<bool>& duplicates, std::vector<uint64_t>& counts,
                             Status& status) {
  struct Count {
    Connection db;
    Statement stmt;
    Status status = kStatusOk;
    uint64_t count = 0;
  };
  // Sized once before the threads start, so their references stay valid; each thread writes only
  // its own element.
  std::vector<Count> each(serials.size());
  for (std::size_t k = 0; k < serials.size(); ++k) {
    // Only the file's own connection ever folds its journal in.
    if (OpenConnection(path, SQLITE_OPEN_READONLY, 0, each[k].db) != SQLITE_OK) return false;
    if (each[k].stmt.Prepare(each[k].db.get(),
                             catalog::DistinctValues(serials[k], duplicates[k])) != SQLITE_OK) {
      return false;
    }
  }
  std::vector<std::thread> threads;
  try {
    for (std::size_t k = 0; k < serials.size(); ++k) {
      threads.emplace_back([&each, &duplicates, k] {
        each[k].status = CountDistinctWith(each[k].stmt, duplicates[k], each[k].count);
      });
    }
  } catch (const std::system_error&) {
    // Threads already started must be joined: they still use each, and destroying a joinable
    // thread ends the program.
    for (std::thread& thread : threads) thread.join();
    return false;
  }
  for (std::thread& thread : threads) thread.join();
  status = kStatusOk;
  counts.assign(serials.size(), 0);
  for (std::size_t k = 0; k < serials.size(); ++k) {
    counts[k] = each[k].count;
    // Keeps the first failure in the order of serials; the true returned below says only that the
    // counts ran.
    if (status == kStatusOk) status = each[k].status;
  }
  return true;
}

}  // namespace recmgr
