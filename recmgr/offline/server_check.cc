/*
 * Checks a server file in one pass over its records, followed by a look at its indexes, all on the
 * connection and snapshot that ServerRows opened. The pass recomputes what each record should hold
 * and counts the entries each key's index ought to have; the second part compares those counts
 * with the indexes. Damaged records are counted and the pass goes on, but a read that fails, or a
 * damaged meta row, ends the check through FailedCheck. Index findings are gathered as text and
 * handed to ConcludeCheck with the report.
 */
#include "recmgr/offline/server_check.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "recmgr/local/catalog.h"
#include "recmgr/offline/file_rows.h"
#include "recmgr/format/key_column.h"
#include "recmgr/format/record_checksum.h"
#include "recmgr/local/schema.h"
#include "recmgr/server/server_catalog.h"
#include "recmgr/store/stores.h"

namespace recmgr {
namespace {

// The whole text must be the number: "12x" stops short of the end, "-1" is negative, and a number
// too large for 64 bits sets `error`. `value` may already be written when the result is false, so
// callers use it only after true.
bool IsDecimal(const std::string& text, int64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size() && value >= 0;
}

// What is wrong with the meta rows, or "" when nothing is.
std::string MetaProblem(const FileLayout& layout, std::vector<int64_t>& deferred) {
  int64_t value = 0;
  const std::string* next = layout.Meta(catalog::kMetaNextSerial);
  if (next == nullptr || !IsDecimal(*next, value))
    return "the next key serial is missing or damaged";
  // `value` still holds the next serial here, so this loop has to come before the high-water test
  // overwrites it. With a next serial of 5, keys may use 0 to 4; a key at 5 would clash with the
  // next one made, since column and index names come from the serial.
  for (const int64_t serial : layout.serials) {
    if (serial >= value) return "a key's serial is not below the next key serial";
  }
  // A file without this row passes; only a row that is there and no number is damage.
  if (const std::string* high = layout.Meta(catalog::kMetaHighWater);
      high != nullptr && !IsDecimal(*high, value)) {
    return "the high-water mark is damaged";
  }
  const std::string* owner = layout.Meta(catalog::kMetaOwner);
  const std::string* mode = layout.Meta(catalog::kMetaOwnerMode);
  // Both rows or neither, and the mode is exactly "0" or "1".
  if ((owner == nullptr) != (mode == nullptr) ||
      (mode != nullptr && *mode != "0" && *mode != "1")) {
    return "the owner name's hash and mode do not go together";
  }
  // Fills `deferred`, by which CheckServerFile tells an index put off from one that was lost.
  if (const std::string* list = layout.Meta(catalog::kMetaDeferredIndexes);
      list != nullptr && ParseDeferredIndexes(*list, deferred) != kStatusOk) {
    return "the list of indexes still to build is damaged";
  }
  return {};
}

// What is wrong with the record `rows` stands on, or "" when nothing is.
std::string RecordProblem(const FileLayout& layout, const FileRows& rows, std::string& want) {
  const FileDef& def = layout.def;
  const int64_t id = rows.id();
  const std::span<const uint8_t> record = rows.data();
  // The length comes first, because the keys are taken from the record by a definition that
  // describes this length only.
  if (record.size() != def.recordLength) {
    return "has " + std::to_string(record.size()) + " bytes, the definition says " +
           std::to_string(def.recordLength);
  }
  // A NULL checksum is an empty optional, equal to no number, so it counts as damage too. The id
  // goes into the sum, so good bytes under another record's id also fail. Returning here means the
  // keys of such a record are not compared.
  if (layout.checksums && rows.checksum() != RecordChecksum(id, record)) {
    return "checksum does not match its bytes (damaged record)";
  }
  std::string keys;
  for (std::size_t k = 0; k < def.keys.size(); ++k) {
    // `want` is the caller's buffer, used again for each key and record to save allocations. Its
    // content counts only when `present` is true.
    const bool present = StoredKeyColumn(def, def.keys[k], record, id, want);
    const std::optional<std::span<const uint8_t>> stored = rows.keyColumn(k);
    // Two absent columns agree, one absent disagrees, and two present are compared byte by byte.
    // The first test ensures `stored` has a value before it is read. If keys 1 and 3 differ,
    // `keys` becomes "1, 3".
    if (present != stored.has_value() ||
        (present &&
         std::string_view(reinterpret_cast<const char*>(stored->data()), stored->size()) != want)) {
      keys += (keys.empty() ? "" : ", ") + std::to_string(k);
    }
  }
  if (!keys.empty()) return "key " + keys + " disagrees with its bytes";
  return {};
}

struct IndexInfo {
  bool unique = false;
  bool valid = false;
  std::string column;
};

}  // namespace

std::optional<CheckReport> CheckIfServerFile(const std::string& path,
                                             const std::function<void(uint64_t)>& onRecord) {
  std::optional<LinkFile> link;
  if (LinkAt(path, link) != kStatusOk) {
    LinkFile ignored;
    std::string why;
    static_cast<void>(ReadLinkFile(path, ignored, &why));
    return FailedCheck("the link file does not read as one: " + why);
  }
  // No link and no error means an ordinary file; the empty result leaves it to the caller.
  if (!link) return std::nullopt;
  return CheckServerFile(*link, onRecord);
}

CheckReport CheckServerFile(const LinkFile& link, const std::function<void(uint64_t)>& onRecord) {
  std::unique_ptr<ServerRows> rows;
  std::string why;
  if (ServerRows::Open(link, rows, why) != kStatusOk) return FailedCheck(why);
  const FileLayout& layout = rows->layout();
  const FileDef& def = layout.def;
  std::vector<int64_t> deferred;
  if (const std::string problem = MetaProblem(layout, deferred); !problem.empty()) {
    return FailedCheck(problem);
  }

  CheckReport report;
  report.checksums = true;
  std::vector<uint64_t> expected(def.keys.size(), 0);
  std::string want;
  Status status = kStatusOk;
  while ((status = rows->Next()) == kStatusOk) {
    ++report.records;
    const std::string problem = RecordProblem(layout, *rows, want);
    if (!problem.empty()) {
      ++report.badRecords;
      // Each bad record is counted, but only the first kMaxNamedRecords are described, so a badly
      // damaged file does not swell the report.
      if (report.problems.size() < kMaxNamedRecords) {
        report.problems.push_back("record " + std::to_string(rows->id()) + ": " + problem);
      }
    }
    // Counts the columns as stored, bad records included, because the index is built over what the
    // table holds. A wrong key value is thus reported for its record and not a second time as a
    // wrong index count.
    for (std::size_t k = 0; k < def.keys.size(); ++k) {
      if (rows->keyColumn(k)) ++expected[k];
    }
    if (onRecord) onRecord(report.records);
  }
  // The loop also ends on a failed read; only kStatusEndOfFile shows that all records were seen
  // and the counts are complete.
  if (status != kStatusEndOfFile) return FailedCheck(rows->why(), report.records);

  PgConnection& db = rows->db();
  const PgParam where[] = {PgParam::Text(link.tableSet), PgParam::Text(catalog::kRecordsTable)};
  const PgResult found = db.Exec(server_catalog::kIndexesOf, where);
  if (StatusOfPg(found) != kStatusOk) {
    return FailedCheck("the indexes cannot be listed: " + db.lastError(), report.records);
  }
  std::map<std::string, IndexInfo, std::less<>> indexes;
  for (int r = 0; r < found.rows(); ++r) {
    indexes[std::string(found.text(r, 0))] = {found.int64(r, 1).value_or(0) != 0,
                                              found.int64(r, 2).value_or(0) != 0,
                                              std::string(found.text(r, 3))};
  }
  // The counts below are read through the indexes themselves.
  if (db.RunScript(server_catalog::kReadThroughIndexes) != kStatusOk) {
    return FailedCheck("the server refuses to read through the indexes: " + db.lastError(),
                       report.records);
  }
  std::string problems;
  std::string unbuilt;
  for (std::size_t k = 0; k < def.keys.size(); ++k) {
    const int64_t serial = layout.serials[k];
    const std::string key = std::to_string(k);
    const auto index = indexes.find(catalog::KeyIndexName(serial));
    if (index == indexes.end()) {
      // `deferred` lists serials, not key numbers. An index named there is still to be built and
      // goes into `unbuilt`, apart from the problems.
      if (std::find(deferred.begin(), deferred.end(), serial) != deferred.end()) {
        unbuilt += (unbuilt.empty() ? "" : ", ") + key;
      } else {
        problems += "; the index of key " + key + " is missing";
      }
      continue;
    }
    const IndexInfo& info = index->second;
    // Equality is the wrong case for `unique`: a key that allows duplicates needs an index that is
    // not unique, and the other way round. Such an index is not counted, as its entries would say
    // nothing about this key.
    if (!info.valid || info.column != catalog::KeyColumnName(serial) ||
        info.unique == def.keys[k].duplicates) {
      problems += "; the index of key " + key + " is not the key's (" +
                  (info.valid ? "" : "invalid, ") + (info.unique ? "unique" : "duplicates") +
                  ", over " + (info.column.empty() ? "no single column" : info.column) + ")";
      continue;
    }
    const PgResult entries = db.Exec(server_catalog::CountKeyEntries(link.tableSet, serial));
    const std::optional<int64_t> count = entries.int64(0, 0);
    if (StatusOfPg(entries) != kStatusOk || !count) {
      return FailedCheck("index of key " + key + " unreadable: " + db.lastError(), report.records);
    }
    // If three records were read and one has a NULL in this key's column, `expected` is 2 and the
    // index must hold 2 entries.
    if (static_cast<uint64_t>(*count) != expected[k]) {
      problems += "; index of key " + key + " holds " + std::to_string(*count) +
                  " entries, the records give " + std::to_string(expected[k]);
    }
  }
  return ConcludeCheck(std::move(report), def.keys.size(), problems, unbuilt);
}

}  // namespace recmgr
