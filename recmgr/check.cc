/*
 * Checks a record file from the outside in: its header, SQLite's own integrity check, the stored
 * definition, every record, and finally every key index. The first failure ends the check with a
 * report. While the records are read, each key is recomputed from the record's bytes and compared
 * with its stored column, and the non-null keys are counted. Those counts are what the indexes
 * must then match.
 */
#include "recmgr/check.h"

#include "recmgr/definition.h"
#include "recmgr/key_column.h"
#include "recmgr/schema.h"
#include "recmgr/sqlite.h"
#include "recmgr/status.h"

namespace recmgr {
namespace {

CheckReport Failed(std::string detail, uint64_t records = 0) {
  return CheckReport{false, records, std::move(detail)};
}

}  // namespace

CheckReport CheckFile(const std::string& path, const std::function<void(uint64_t)>& onRecord) {
  const int16_t header = CheckFileHeader(path);
  if (header == kStatusNotOurFile) return Failed("not a record-manager file");
  if (header != kStatusOk) return Failed("file header damaged or file cut short");

  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // sqlite3_open_v2 usually hands back a handle even when it fails, so it is wrapped before the
  // result is tested. The statements below are declared later and so are destroyed before the
  // connection.
  const Connection db(raw);
  if (opened != SQLITE_OK) return Failed("cannot open: " + std::string(sqlite3_errstr(opened)));

  Statement integrity;
  if (integrity.Prepare(db.get(), "PRAGMA integrity_check") != SQLITE_OK) {
    return Failed("integrity check failed to run: " + std::string(sqlite3_errmsg(db.get())));
  }
  // A sound database gives the single row "ok"; otherwise each row names a problem, and the first
  // is reported.
  if (integrity.Step() != SQLITE_ROW) return Failed("integrity check returned nothing");
  const std::span<const uint8_t> verdict = integrity.ColumnBlob(0);
  const std::string verdictText(verdict.begin(), verdict.end());
  if (verdictText != "ok") return Failed("integrity check: " + verdictText);

  FileDef def;
  std::vector<int64_t> serials;
  std::string extension;
  if (LoadFileMeta(db.get(), def, serials, extension) != kStatusOk) {
    return Failed("definition or key table unreadable");
  }

  std::string sql = "SELECT id, data";
  // Key k is result column k + 2, after id and data. Its column is named by its serial, not by k,
  // so serials and def.keys must run in the same order.
  for (const int64_t serial : serials) sql += ", " + KeyColumnName(serial);
  sql += " FROM records ORDER BY id";
  Statement records;
  if (records.Prepare(db.get(), sql) != SQLITE_OK) return Failed("records table unreadable");
  std::vector<uint64_t> expected(def.keys.size(), 0);
  uint64_t count = 0;
  int rc = SQLITE_OK;
  while ((rc = records.Step()) == SQLITE_ROW) {
    ++count;
    const int64_t id = records.ColumnInt(0);
    const std::span<const uint8_t> record = records.ColumnBlob(1);
    // Tested before the keys are recomputed, because they are taken from the record's bytes. The
    // count reported on a failure includes the failing record.
    if (record.size() != def.recordLength) {
      return Failed("record " + std::to_string(id) + " has the wrong length", count);
    }
    for (std::size_t k = 0; k < def.keys.size(); ++k) {
      std::string want;
      const bool present = StoredKeyColumn(def, def.keys[k], record, id, want);
      const int column = static_cast<int>(k) + 2;
      const std::span<const uint8_t> stored = records.ColumnBlob(column);
      // Asked separately because an empty span alone does not tell a null key from one of zero
      // length.
      const bool storedPresent = !records.ColumnIsNull(column);
      if (present != storedPresent ||
          (present && std::string(stored.begin(), stored.end()) != want)) {
        return Failed("record " + std::to_string(id) + ": key " + std::to_string(k) +
                          " disagrees with the record",
                      count);
      }
      if (present) ++expected[k];
    }
    if (onRecord) onRecord(count);
  }
  // Any result other than a row ends the loop; only SQLITE_DONE means that all records were read.
  if (rc != SQLITE_DONE) return Failed("reading records: " + std::string(sqlite3_errstr(rc)));

  for (std::size_t k = 0; k < def.keys.size(); ++k) {
    const std::string column = KeyColumnName(serials[k]);
    Statement entries;
    // INDEXED BY makes SQLite use this index or fail to prepare, so a missing index is reported
    // instead of being bypassed by a table scan. With 5 records of which 2 have a null key, the
    // count must be 3.
    const std::string countSql = "SELECT count(*) FROM records INDEXED BY key" +
                                 std::to_string(serials[k]) + " WHERE " + column + " IS NOT NULL";
    if (entries.Prepare(db.get(), countSql) != SQLITE_OK || entries.Step() != SQLITE_ROW) {
      return Failed("index of key " + std::to_string(k) + " unreadable", count);
    }
    if (static_cast<uint64_t>(entries.ColumnInt(0)) != expected[k]) {
      return Failed("index of key " + std::to_string(k) + " holds " +
                        std::to_string(entries.ColumnInt(0)) + " entries, records give " +
                        std::to_string(expected[k]),
                    count);
    }
  }
  return CheckReport{
      true, count,
      std::to_string(count) + " records, " + std::to_string(def.keys.size()) + " keys agree"};
}

}  // namespace recmgr
