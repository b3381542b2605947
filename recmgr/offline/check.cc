/*
 * Checks a record file against its own definition and answers a few smaller questions about a file
 * by its path. A check opens the file's rows, tests the meta rows, reads the records once in a
 * single pass, and then probes the index of each key. The pass counts the key columns it meets,
 * and those counts are what the indexes are measured against, so the probes must come after it.
 * Damaged meta rows or a failed read end the check at once, while bad records and index faults are
 * gathered into one report.
 */
#include "recmgr/check.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include "recmgr/format/definition.h"
#include "recmgr/format/file_format.h"
#include "recmgr/format/key_column.h"
#include "recmgr/format/record_checksum.h"
#include "recmgr/format/status.h"
#include "recmgr/offline/check_rows.h"
#include "recmgr/store/stores.h"

namespace recmgr {
namespace {

// Leaves `ok` and the bad-record fields at their defaults; `records` tells how far the reading got
// before it stopped.
CheckReport FailedCheck(std::string detail, uint64_t records = 0) {
  CheckReport report;
  report.records = records;
  report.detail = std::move(detail);
  return report;
}

// The whole text must be one number: "12x" stops before the end, "-5" parses but is negative, and
// a number too large for int64_t gives an error. `value` may have been overwritten even when the
// answer is false.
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
  // Must run before the high-water mark is parsed, which reuses `value`. With a next serial of 4,
  // serials 0 to 3 pass and 4 is refused.
  for (const int64_t serial : layout.serials) {
    if (serial >= value) return "a key's serial is not below the next key serial";
  }
  if (const std::string* high = layout.Meta(catalog::kMetaHighWater);
      high != nullptr && !IsDecimal(*high, value)) {
    return "the high-water mark is damaged";
  }
  const std::string* owner = layout.Meta(catalog::kMetaOwner);
  const std::string* mode = layout.Meta(catalog::kMetaOwnerMode);
  // Both rows are there or neither is, and a mode that is there must be exactly "0" or "1".
  if ((owner == nullptr) != (mode == nullptr) ||
      (mode != nullptr && *mode != "0" && *mode != "1")) {
    return "the owner name's hash and mode do not go together";
  }
  if (const std::string* list = layout.Meta(catalog::kMetaDeferredIndexes);
      list != nullptr && ParseDeferredIndexes(*list, deferred) != kStatusOk) {
    return "the list of indexes still to build is damaged";
  }
  return {};
}

// What is wrong with the record `rows` stands on, or "" when nothing is.
std::string RecordProblem(const FileLayout& layout, const FileRows& rows) {
  const FileDef& def = layout.def;
  const int64_t id = rows.id();
  const std::span<const uint8_t> record = rows.data();
  // Tested first, so that the checksum and key comparisons below only see a record of the defined
  // length.
  if (record.size() != def.recordLength) {
    return "has " + std::to_string(record.size()) + " bytes, the definition says " +
           std::to_string(def.recordLength);
  }
  if (layout.checksums && rows.checksum() != RecordChecksum(id, record)) {
    return "checksum does not match its bytes (damaged record)";
  }
  // Gathers every key that disagrees instead of stopping at the first: keys 0 and 2 give "key 0, 2
  // disagrees with its bytes".
  std::string keys;
  for (std::size_t k = 0; k < def.keys.size(); ++k) {
    if (!StoredKeyColumnIs(def, def.keys[k], record, id, rows.keyColumn(k))) {
      keys += (keys.empty() ? "" : ", ") + std::to_string(k);
    }
  }
  if (!keys.empty()) return "key " + keys + " disagrees with its bytes";
  return {};
}

// How a report ends once every record was read: `indexProblems` each begin "; ", `unbuilt`
// lists the keys whose index a load put off ("" when none).
CheckReport ConcludeCheck(CheckReport report, std::size_t keys, const std::string& indexProblems,
                          const std::string& unbuilt) {
  // Ten records, two keys, one bad record and no index for key 1 read "10 records, 2 keys, 1 bad;
  // the index of key 1 is missing".
  const std::string counted =
      std::to_string(report.records) + " records, " + std::to_string(keys) + " keys";
  if (report.badRecords != 0 || !indexProblems.empty()) {
    report.detail = counted;
    if (report.badRecords != 0) report.detail += ", " + std::to_string(report.badRecords) + " bad";
    report.detail += indexProblems;
    return report;
  }
  report.ok = true;
  report.detail = counted + " agree" +
                  (report.checksums ? ", every record matches its checksum"
                                    : " (format 1: its records carry no checksums)");
  // An index still to build does not make the check fail; it is only mentioned.
  if (!unbuilt.empty())
    report.detail +=
        "; the index of key " + unbuilt + " is still to build (the next write builds it)";
  return report;
}

}  // namespace

CheckReport CheckRows(FileRows& rows, const std::function<void(uint64_t)>& onRecord) {
  const FileLayout& layout = rows.layout();
  const FileDef& def = layout.def;
  // A load may have put off the indexes of some keys (and been cut short): their records and
  // key columns are checked all the same, and the next write builds the indexes.
  std::vector<int64_t> deferred;
  if (const std::string problem = MetaProblem(layout, deferred); !problem.empty()) {
    return FailedCheck(problem);
  }

  CheckReport report;
  report.checksums = layout.checksums;
  std::vector<uint64_t> expected(def.keys.size(), 0);
  Status status = kStatusOk;
  while ((status = rows.Next()) == kStatusOk) {
    ++report.records;
    const std::string problem = RecordProblem(layout, rows);
    if (!problem.empty()) {
      ++report.badRecords;
      // Every bad record is counted, but only the first kMaxNamedRecords are described, so a badly
      // damaged file does not swell the report.
      if (report.problems.size() < kMaxNamedRecords) {
        report.problems.push_back("record " + std::to_string(rows.id()) + ": " + problem);
      }
    }
    // Counted from the stored key column, for bad records too. A record without a column for a key
    // adds nothing to that key's count.
    for (std::size_t k = 0; k < def.keys.size(); ++k) {
      if (rows.keyColumn(k)) ++expected[k];
    }
    if (onRecord) onRecord(report.records);
  }
  // The loop ends on any status but 0, and only the end of the file means that every record was
  // read. Otherwise the problems found so far are dropped and the reason for the failed read is
  // reported.
  if (status != kStatusEndOfFile) return FailedCheck(rows.why(), report.records);

  std::string problems;
  std::string unbuilt;
  for (std::size_t k = 0; k < def.keys.size(); ++k) {
    const std::string key = std::to_string(k);
    IndexProbe index;
    if (rows.ProbeIndex(k, index) != kStatusOk) return FailedCheck(rows.why(), report.records);
    if (!index.present) {
      // The deferred list holds key serials, not key numbers, so the key's serial is looked up.
      if (std::find(deferred.begin(), deferred.end(), layout.serials[k]) != deferred.end()) {
        unbuilt += (unbuilt.empty() ? "" : ", ") + key;
      } else {
        problems += "; the index of key " + key + " is missing";
      }
      continue;
    }
    if (!index.mismatch.empty()) {
      problems += "; the index of key " + key + " is not the key's " + index.mismatch;
      continue;
    }
    // Of 1000 records, 40 without a column for this key give 960 expected entries; an index
    // holding 959 is reported.
    if (index.entries != expected[k]) {
      problems += "; index of key " + key + " holds " + std::to_string(index.entries) +
                  " entries, the records give " + std::to_string(expected[k]);
    }
  }
  return ConcludeCheck(std::move(report), def.keys.size(), problems, unbuilt);
}

CheckReport CheckFile(const std::string& path, const std::function<void(uint64_t)>& onRecord) {
  std::unique_ptr<FileRows> rows;
  std::string why;
  if (OpenFileRows(path, rows, why, true) != kStatusOk) return FailedCheck(why);
  return CheckRows(*rows, onRecord);
}

int FileFormatVersion(const std::string& path) {
  return FormatVersionOf(path);
}

std::string FileStoreText(const std::string& path) {
  return StoreTextOf(path);
}

bool IsServerFile(const std::string& path) {
  return IsLinkAt(path);
}

// `supplemental` is replaced, one flag per key in key order, only once the file has opened; on
// failure it keeps its contents and `why` is for the reason.
bool SupplementalKeys(const std::string& path, std::vector<bool>& supplemental, std::string& why) {
  std::unique_ptr<FileRows> rows;
  if (OpenFileRows(path, rows, why) != kStatusOk) return false;
  supplemental.clear();
  for (const KeyDef& key : rows->layout().def.keys) supplemental.push_back(key.supplemental);
  return true;
}

}  // namespace recmgr
