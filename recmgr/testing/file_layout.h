// For tests: what a record-manager file holds as committed, read through a connection of its
// own: the key indexes there and the indexes a load has put off.
#pragma once

#include <sqlite3.h>

#include <set>
#include <string>

#include "recmgr/local/catalog.h"
#include "recmgr/local/schema.h"
#include "recmgr/local/sqlite.h"

namespace recmgr::testing {

struct CommittedLayout {
  std::set<std::string> indexes;  // "key0", "key1", ...
  std::string deferred;           // the "deferred_indexes" meta row, empty when absent
};

inline CommittedLayout ReadCommittedLayout(const std::string& path) {
  CommittedLayout layout;
  sqlite3* raw = nullptr;
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  const Connection db(raw);
  Statement indexes;
  if (indexes.Prepare(db.get(),
                      "SELECT name FROM sqlite_schema WHERE type = 'index' AND name "
                      "LIKE 'key%'") == SQLITE_OK) {
    while (indexes.Step() == SQLITE_ROW) {
      const std::span<const uint8_t> name = indexes.ColumnBlob(0);
      layout.indexes.emplace(name.begin(), name.end());
    }
  }
  Statement marker;
  if (marker.Prepare(db.get(), catalog::kGetMeta) == SQLITE_OK) {
    marker.BindText(1, catalog::kMetaDeferredIndexes);
    if (marker.Step() == SQLITE_ROW) {
      const std::span<const uint8_t> value = marker.ColumnBlob(0);
      layout.deferred.assign(value.begin(), value.end());
    }
  }
  return layout;
}

inline const std::set<std::string> kAllHistoryIndexes = {"key0", "key1", "key2", "key3", "key4"};

}  // namespace recmgr::testing
