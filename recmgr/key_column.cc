/*
 * Builds the bytes a key column stores for one record, the sortable key plus an id suffix where
 * duplicates are allowed, or reports that the record has none.
 */
#include "recmgr/key_column.h"

#include "recmgr/key_codec.h"

namespace recmgr {

std::string KeyColumnValue(const FileDef& def, const KeyDef& key, std::span<const uint8_t> record,
                           int64_t id) {
  const std::string value = KeyValue(key, record);
  std::string column =
      SortableKey(def, key, {reinterpret_cast<const uint8_t*>(value.data()), value.size()});
  if (key.duplicates) {
    const auto bits = static_cast<uint64_t>(id);
    // Most significant byte first, so equal keys order by their non-negative ids: 258 ends in 01
    // 02.
    for (int shift = 56; shift >= 0; shift -= 8) column.push_back(static_cast<char>(bits >> shift));
  }
  return column;
}

bool StoredKeyColumn(const FileDef& def, const KeyDef& key, std::span<const uint8_t> record,
                     int64_t id, std::string& out) {
  if (IsNullKey(key, record)) return false;
  out = KeyColumnValue(def, key, record, id);
  return true;
}

}  // namespace recmgr
