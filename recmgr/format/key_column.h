// What a record stores in a key's column: its key in sortable form, and for a key with
// duplicates the record id after it (8 bytes, most significant first), so that duplicates
// sort in insertion order and every column value is unique.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "recmgr/format/definition.h"

namespace recmgr {

inline constexpr std::size_t kIdSuffixSize = 8;

// The column value of `record` on `key`, also when a null key leaves the record out.
std::string KeyColumnValue(const FileDef& def, const KeyDef& key, std::span<const uint8_t> record,
                           int64_t id);

// The column value of `record` on `key` appended to `out`.
void AppendKeyColumn(const FileDef& def, const KeyDef& key, std::span<const uint8_t> record,
                     int64_t id, std::string& out);

// False when a null key leaves the record out (the column is NULL); otherwise `out` is set
// (its storage is reused).
bool StoredKeyColumn(const FileDef& def, const KeyDef& key, std::span<const uint8_t> record,
                     int64_t id, std::string& out);

// Whether `stored` (none: the column is NULL) is what StoredKeyColumn gives for `record` at
// `id`, compared in place: nothing is built or allocated.
bool StoredKeyColumnIs(const FileDef& def, const KeyDef& key, std::span<const uint8_t> record,
                       int64_t id, std::optional<std::span<const uint8_t>> stored);

}  // namespace recmgr
