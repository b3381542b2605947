#include "recmgr/format/key_column.h"

#include "recmgr/format/key_codec.h"

namespace recmgr {

void AppendKeyColumn(const FileDef& def, const KeyDef& key, std::span<const uint8_t> record,
                     int64_t id, std::string& out) {
  AppendSortableKeyOf(def, key, record, out);
  if (key.duplicates) {
    const auto bits = static_cast<uint64_t>(id);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(bits >> shift));
  }
}

std::string KeyColumnValue(const FileDef& def, const KeyDef& key, std::span<const uint8_t> record,
                           int64_t id) {
  std::string column;
  column.reserve(key.length + kIdSuffixSize);
  AppendKeyColumn(def, key, record, id, column);
  return column;
}

bool StoredKeyColumn(const FileDef& def, const KeyDef& key, std::span<const uint8_t> record,
                     int64_t id, std::string& out) {
  if (IsNullKey(key, record)) return false;
  out.clear();
  AppendKeyColumn(def, key, record, id, out);
  return true;
}

}  // namespace recmgr
