// What a read checks of a stored row before it hands its record out. A record the definition
// cannot hold, one that fails its checksum, or on a key's read a key column that is not the key
// of the record's bytes (or is not NULL exactly where a null key leaves the record out) is a
// damaged file: never handed out nor carried on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "recmgr/format/definition.h"
#include "recmgr/format/key_column.h"
#include "recmgr/format/record_checksum.h"

namespace recmgr {

// The record's own checks: its length, and on a file with `checksums` its checksum. Inline:
// every read makes them.
inline bool RecordIsSound(std::size_t recordLength, bool checksums, int64_t id,
                          std::span<const uint8_t> record, bool hasChecksum, int64_t checksum) {
  if (record.size() != recordLength) return false;
  return !checksums || (hasChecksum && checksum == RecordChecksum(id, record));
}

// Whether the path's own key column `pathColumn` and each other of the row's `columns` key
// columns (`columnOf(k)`: key k's stored column, none where it is NULL) is the key of `record`
// at `id`. The path's own is compared first (it is at hand for positioning), each in place.
template <typename ColumnOf>
bool KeyColumnsMatch(const FileDef& def, std::size_t path, int64_t id,
                     std::span<const uint8_t> record, std::span<const uint8_t> pathColumn,
                     std::size_t columns, ColumnOf&& columnOf) {
  if (!StoredKeyColumnIs(def, def.keys[path], record, id, pathColumn)) return false;
  const std::size_t keys = std::min(columns, def.keys.size());
  for (std::size_t k = 0; k < keys; ++k) {
    if (k != path && !StoredKeyColumnIs(def, def.keys[k], record, id, columnOf(k))) return false;
  }
  return true;
}

// Every check a read through `path` (none: in position order) makes of a row, for one who
// checks rows before the read wants them (a helper reading ahead).
struct RowCheck {
  FileDef def;
  bool checksums = false;
  std::optional<std::size_t> path;

  template <typename ColumnOf>
  bool Sound(int64_t id, std::span<const uint8_t> record, bool hasChecksum, int64_t checksum,
             std::span<const uint8_t> pathColumn, std::size_t columns, ColumnOf&& columnOf) const {
    if (!RecordIsSound(def.recordLength, checksums, id, record, hasChecksum, checksum)) {
      return false;
    }
    return !path || KeyColumnsMatch(def, *path, id, record, pathColumn, columns, columnOf);
  }
};

}  // namespace recmgr
