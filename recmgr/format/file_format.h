// What every record-manager file holds whichever store keeps it: its tables and columns, its
// meta rows, the names of its key columns and indexes, its format version and mark. The local
// store's statements (local/catalog.h) and the server store's (server/server_catalog.h) are
// written over these names; docs/file-format.md describes them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recmgr/format/definition.h"
#include "recmgr/format/status.h"

namespace recmgr::catalog {

// Meta rows: meta(name, value).
inline constexpr std::string_view kMetaDefinition = "definition";   // the definition as created
inline constexpr std::string_view kMetaNextSerial = "next_serial";  // decimal text
inline constexpr std::string_view kMetaExtension = "extension";     // the extension name
inline constexpr std::string_view kMetaHighWater = "high_water";    // decimal text
inline constexpr std::string_view kMetaOwner = "owner";             // the owner-name hash
inline constexpr std::string_view kMetaOwnerMode = "owner_mode";    // "0" or "1"
// While a first load has put them off: the serials of the keys whose index the file lacks.
inline constexpr std::string_view kMetaDeferredIndexes = "deferred_indexes";
inline constexpr std::array<std::string_view, 7> kMetaNames = {
    kMetaDefinition, kMetaNextSerial, kMetaExtension,      kMetaHighWater,
    kMetaOwner,      kMetaOwnerMode,  kMetaDeferredIndexes};

// Tables and their columns.
inline constexpr std::string_view kMetaTable = "meta";
inline constexpr std::string_view kKeysTable = "keys";
inline constexpr std::string_view kRecordsTable = "records";
inline constexpr std::array<std::string_view, 2> kMetaColumns = {"name", "value"};
inline constexpr std::array<std::string_view, 3> kKeysColumns = {"keyno", "serial", "supplemental"};
// Besides one key column per key; a file of the first format has no checksum column.
inline constexpr std::array<std::string_view, 3> kRecordsColumns = {"id", "data", "crc"};

// A key's column and index, by its serial: k<serial>, key<serial>.
std::string KeyColumnName(int64_t serial);
std::string KeyIndexName(int64_t serial);

// A read along one key: id, data, the key column and the checksum, from a bound or an end.
enum class KeyScan { kFirst, kLast, kAtLeast, kAbove, kAtMost, kBelow };
inline constexpr int kKeyScanCount = 6;

}  // namespace recmgr::catalog

namespace recmgr {

// The mark of our files: a local file's application id ("RMGD").
inline constexpr int32_t kApplicationId = 0x524D4744;
// Format 2 gives every record a checksum (format/record_checksum.h); files of format 1, made
// before, stay readable and writable as they are, without one.
inline constexpr int32_t kFormatVersion = 2;
inline constexpr int32_t kFirstFormatVersion = 1;

// The serials a "deferred_indexes" meta value names (catalog::kMetaDeferredIndexes): decimal
// numbers separated by one blank.
Status ParseDeferredIndexes(std::string_view text, std::vector<int64_t>& out);

// The text of the format version, as a server file's "format" meta row holds it.
std::string FormatVersionText();

// One row of the keys table: keys(keyno, serial, supplemental).
struct KeyRow {
  int64_t keyNumber = 0;
  std::optional<int64_t> serial;  // none where the row holds no number
  bool supplemental = false;
};

// Reconciles the keys table (its rows in key-number order) with the definition: one row per
// key, numbered from 0 in order, each with a serial of its own that is not negative (a serial
// names a key column, so two keys may not share one). Sets each key's supplemental flag and
// hands back the serials in key order. 0, or 2 with `why` saying what does not match.
Status ReconcileKeys(const std::vector<KeyRow>& rows, FileDef& def, std::vector<int64_t>& serials,
                     std::string* why = nullptr);

}  // namespace recmgr
