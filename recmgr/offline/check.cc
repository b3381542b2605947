#include "recmgr/check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>

#include "recmgr/format/definition.h"
#include "recmgr/format/key_column.h"
#include "recmgr/format/record_checksum.h"
#include "recmgr/format/status.h"
#include "recmgr/local/catalog.h"
#include "recmgr/local/schema.h"
#include "recmgr/local/sqlite.h"
#include "recmgr/offline/file_rows.h"
#include "recmgr/offline/server_check.h"
#include "recmgr/store/stores.h"

namespace recmgr {
namespace {

// True when column `column` of `row` holds the checksum of `record` at `id`.
inline bool ChecksumMatches(const Statement& row, int column, int64_t id,
                            std::span<const uint8_t> record) {
  return !row.ColumnIsNull(column) && row.ColumnInt(column) == RecordChecksum(id, record);
}

// The connection of a check: it only reads, and leaves the journal as it found it. It is opened
// for writing where it may be, since only such a connection can remove an empty journal that
// its reads needed, when it closes.
struct CheckConnection {
  Connection db;
  std::string path;
  ~CheckConnection() { SettleJournalAtClose(db.get(), path, false); }
};

// What is wrong with one record, or "" when nothing is.
std::string RecordProblem(const FileDef& def, const Statement& row, bool checksums) {
  const int64_t id = row.ColumnInt(0);
  const std::span<const uint8_t> record = row.ColumnBlob(1);
  if (record.size() != def.recordLength) {
    return "has " + std::to_string(record.size()) + " bytes, the definition says " +
           std::to_string(def.recordLength);
  }
  if (checksums && !ChecksumMatches(row, 2, id, record)) {
    return "checksum does not match its bytes (damaged record)";
  }
  std::string keys;
  for (std::size_t k = 0; k < def.keys.size(); ++k) {
    std::string want;
    const bool present = StoredKeyColumn(def, def.keys[k], record, id, want);
    const int column = static_cast<int>(k) + 3;
    const std::span<const uint8_t> stored = row.ColumnBlob(column);
    const bool storedPresent = !row.ColumnIsNull(column);
    if (present != storedPresent ||
        (present && std::string(stored.begin(), stored.end()) != want)) {
      keys += (keys.empty() ? "" : ", ") + std::to_string(k);
    }
  }
  if (!keys.empty()) return "key " + keys + " disagrees with its bytes";
  return {};
}

}  // namespace

CheckReport FailedCheck(std::string detail, uint64_t records) {
  CheckReport report;
  report.records = records;
  report.detail = std::move(detail);
  return report;
}

CheckReport ConcludeCheck(CheckReport report, std::size_t keys, const std::string& indexProblems,
                          const std::string& unbuilt) {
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
  if (!unbuilt.empty())
    report.detail +=
        "; the index of key " + unbuilt + " is still to build (the next write builds it)";
  return report;
}

CheckReport CheckFile(const std::string& path, const std::function<void(uint64_t)>& onRecord) {
  if (std::string why; RefuseNoFile(path, why) != kStatusOk) return FailedCheck(why);
  if (std::optional<CheckReport> server = CheckIfServerFile(path, onRecord)) return *server;
  const Status header = CheckFileHeader(path);
  if (header == kStatusNotOurFile) return FailedCheck("not a record-manager file");
  if (header != kStatusOk) return FailedCheck("file header damaged or file cut short");

  CheckConnection connection{{}, path};
  bool readOnly = true;
  const int opened = OpenDatabase(path, true, 10000, connection.db, readOnly);
  sqlite3* db = connection.db.get();
  if (opened != SQLITE_OK)
    return FailedCheck("cannot open: " + std::string(sqlite3_errstr(opened)));

  Statement integrity;
  if (integrity.Prepare(db, catalog::kIntegrityCheck) != SQLITE_OK) {
    return FailedCheck("integrity check failed to run: " + std::string(sqlite3_errmsg(db)));
  }
  if (integrity.Step() != SQLITE_ROW) return FailedCheck("integrity check returned nothing");
  const std::span<const uint8_t> verdict = integrity.ColumnBlob(0);
  const std::string verdictText(verdict.begin(), verdict.end());
  if (verdictText != "ok") return FailedCheck("integrity check: " + verdictText);

  int32_t version = 0;
  FileDef def;
  std::vector<int64_t> serials;
  std::string extension;
  if (ReadFormatVersion(db, version) != kStatusOk ||
      LoadFileMeta(db, def, serials, extension) != kStatusOk) {
    return FailedCheck("definition or key table unreadable");
  }
  const bool checksums = version >= kFormatVersion;

  // A load may have put off the indexes of some keys (and been cut short): their records and
  // key columns are checked all the same, and the next write builds the indexes.
  std::vector<int64_t> deferred;
  Statement marker;
  Statement indexExists;
  if (marker.Prepare(db, catalog::kGetMeta) != SQLITE_OK ||
      indexExists.Prepare(db, catalog::kIndexExists) != SQLITE_OK) {
    return FailedCheck("meta table or schema unreadable");
  }
  marker.BindText(1, catalog::kMetaDeferredIndexes);
  if (marker.Step() == SQLITE_ROW) {
    const std::span<const uint8_t> value = marker.ColumnBlob(0);
    if (ParseDeferredIndexes({reinterpret_cast<const char*>(value.data()), value.size()},
                             deferred) != kStatusOk) {
      return FailedCheck("the list of indexes still to build is damaged");
    }
  }
  Statement records;
  if (records.Prepare(db, catalog::AllRecords(serials, checksums)) != SQLITE_OK)
    return FailedCheck("records table unreadable");
  CheckReport report;
  report.checksums = checksums;
  std::vector<uint64_t> expected(def.keys.size(), 0);
  int rc = SQLITE_OK;
  while ((rc = records.Step()) == SQLITE_ROW) {
    ++report.records;
    const std::string problem = RecordProblem(def, records, checksums);
    if (!problem.empty()) {
      ++report.badRecords;
      if (report.problems.size() < kMaxNamedRecords) {
        report.problems.push_back("record " + std::to_string(records.ColumnInt(0)) + ": " +
                                  problem);
      }
    }
    for (std::size_t k = 0; k < def.keys.size(); ++k) {
      if (!records.ColumnIsNull(static_cast<int>(k) + 3)) ++expected[k];
    }
    if (onRecord) onRecord(report.records);
  }
  if (rc != SQLITE_DONE) {
    return FailedCheck("reading records: " + std::string(sqlite3_errstr(rc)), report.records);
  }

  std::string indexes;
  std::string unbuilt;
  for (std::size_t k = 0; k < def.keys.size(); ++k) {
    if (std::find(deferred.begin(), deferred.end(), serials[k]) != deferred.end()) {
      const std::string index = catalog::KeyIndexName(serials[k]);  // bound without a copy
      indexExists.Reset();
      indexExists.BindText(1, index);
      const bool exists = indexExists.Step() == SQLITE_ROW;
      indexExists.Reset();
      if (!exists) {
        unbuilt += (unbuilt.empty() ? "" : ", ") + std::to_string(k);
        continue;
      }
    }
    Statement entries;
    if (entries.Prepare(db, catalog::CountIndexEntries(serials[k])) != SQLITE_OK ||
        entries.Step() != SQLITE_ROW) {
      return FailedCheck("index of key " + std::to_string(k) + " unreadable", report.records);
    }
    if (static_cast<uint64_t>(entries.ColumnInt(0)) != expected[k]) {
      indexes += "; index of key " + std::to_string(k) + " holds " +
                 std::to_string(entries.ColumnInt(0)) + " entries, the records give " +
                 std::to_string(expected[k]);
    }
  }
  return ConcludeCheck(std::move(report), def.keys.size(), indexes, unbuilt);
}

int FileFormatVersion(const std::string& path) {
  std::optional<LinkFile> link;
  if (LinkAt(path, link) != kStatusOk) return 0;
  if (link) return kFormatVersion;  // a server file's tables have no other
  if (CheckFileHeader(path) != kStatusOk) return 0;
  std::array<uint8_t, 4> version{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t got = ::pread(fd, version.data(), version.size(), 60);  // SQLite's user version
  ::close(fd);
  if (got != static_cast<ssize_t>(version.size())) return 0;
  const uint32_t value = (uint32_t{version[0]} << 24) | (uint32_t{version[1]} << 16) |
                         (uint32_t{version[2]} << 8) | uint32_t{version[3]};
  return static_cast<int>(value);
}

std::string FileStoreText(const std::string& path) {
  std::optional<LinkFile> link;
  if (LinkAt(path, link) != kStatusOk) return "a link file that does not read as one";
  return link ? ServerFileText(*link) : "local";
}

bool IsServerFile(const std::string& path) {
  return LinkOf(path).has_value();
}

bool SupplementalKeys(const std::string& path, std::vector<bool>& supplemental, std::string& why) {
  std::unique_ptr<FileRows> rows;
  if (OpenFileRows(path, rows, why) != kStatusOk) return false;
  supplemental.clear();
  for (const KeyDef& key : rows->layout().def.keys) supplemental.push_back(key.supplemental);
  return true;
}

}  // namespace recmgr
