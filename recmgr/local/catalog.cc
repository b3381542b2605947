/*
 * Builds the SQL text that varies with a key's serial, with whether the file has checksums, or
 * with a setting. The functions only return strings; the caller prepares, binds and runs them.
 * Column order and parameter numbers are therefore a contract: scans put key columns after the
 * checksum, and writes number them from ?3 in the order of the serials given.
 */
#include "recmgr/local/catalog.h"

namespace recmgr::catalog {
namespace {

// The checksum column as a select names it: NULL for a file of the first format.
std::string ChecksumColumn(bool checksums) {
  // A literal NULL holds the checksum's place, so the columns after it keep their numbers in both
  // formats.
  return checksums ? "crc" : "NULL";
}

}  // namespace

std::string NewFileIdentity(int32_t applicationId, int32_t formatVersion) {
  return "PRAGMA application_id = " + std::to_string(applicationId) +
         "; PRAGMA user_version = " + std::to_string(formatVersion);
}

// A checkpointPages of 0 turns SQLite's automatic checkpoints off for the connection.
std::string ConnectionSettings(int cacheKiB, int checkpointPages) {
  return "PRAGMA synchronous = NORMAL; " + CacheSize(cacheKiB) +
         "; PRAGMA wal_autocheckpoint = " + std::to_string(checkpointPages);
}

std::string SortThreads(int threads) {
  return "PRAGMA threads = " + std::to_string(threads);
}

// The minus sign makes SQLite read the number as KiB; without it the number would count pages.
std::string CacheSize(int cacheKiB) {
  return "PRAGMA cache_size = -" + std::to_string(cacheKiB);
}

std::string CreateRecordsTable(const std::vector<int64_t>& serials) {
  std::string sql =
      "CREATE TABLE records(id INTEGER PRIMARY KEY, data BLOB NOT NULL, crc INTEGER NOT NULL";
  for (const int64_t serial : serials) sql += ", " + KeyColumnName(serial) + " BLOB";
  return sql + ")";
}

// Even the unique index admits many records whose column is NULL, since SQLite treats NULLs as
// distinct there.
std::string CreateKeyIndex(int64_t serial, bool duplicates, bool ifMissing) {
  return std::string(duplicates ? "CREATE INDEX " : "CREATE UNIQUE INDEX ") +
         (ifMissing ? "IF NOT EXISTS " : "") + KeyIndexName(serial) + " ON records(" +
         KeyColumnName(serial) + ")";
}

std::string AddKeyColumn(int64_t serial) {
  return "ALTER TABLE records ADD COLUMN " + KeyColumnName(serial) + " BLOB";
}

std::string DropKeyColumn(int64_t serial) {
  return "ALTER TABLE records DROP COLUMN " + KeyColumnName(serial);
}

std::string DropKeyIndex(int64_t serial) {
  return "DROP INDEX " + KeyIndexName(serial);
}

// The last id of one chunk is ?1 for the next; the strict comparison keeps that record from coming
// twice.
std::string RecordsInChunks(bool checksums) {
  return "SELECT id, data, " + ChecksumColumn(checksums) +
         " FROM records WHERE id > ?1 ORDER BY id LIMIT ?2";
}

std::string SetKeyColumn(int64_t serial) {
  return "UPDATE records SET " + KeyColumnName(serial) + " = ?2 WHERE id = ?1";
}

std::string InsertRecord(const std::vector<int64_t>& serials, bool checksums) {
  std::string columns = "id, data";
  std::string values = "?1, ?2";
  // With two serials and checksums, the keys take ?3 and ?4 and the checksum ?5; without serials
  // the checksum takes ?3.
  int parameter = 3;
  for (const int64_t serial : serials) {
    columns += ", " + KeyColumnName(serial);
    values += ", ?" + std::to_string(parameter++);
  }
  if (checksums) {
    columns += ", crc";
    values += ", ?" + std::to_string(parameter);
  }
  return "INSERT INTO records(" + columns + ") VALUES (" + values + ")";
}

// Numbers its parameters as InsertRecord does, so one binding order serves both; here ?1 only
// selects the record.
std::string UpdateRecord(const std::vector<int64_t>& serials, bool checksums) {
  std::string assignments = "data = ?2";
  int parameter = 3;
  for (const int64_t serial : serials) {
    assignments += ", " + KeyColumnName(serial) + " = ?" + std::to_string(parameter++);
  }
  if (checksums) assignments += ", crc = ?" + std::to_string(parameter);
  return "UPDATE records SET " + assignments + " WHERE id = ?1";
}

std::string ScanKey(int64_t serial, KeyScan which, bool checksums,
                    const std::vector<int64_t>& serials) {
  const std::string column = KeyColumnName(serial);
  std::string select = "SELECT id, data, " + ChecksumColumn(checksums);
  for (const int64_t each : serials) select += ", " + KeyColumnName(each);
  select += " FROM records WHERE ";
  const std::string up = " ORDER BY " + column;
  const std::string down = " ORDER BY " + column + " DESC";
  // The scans from an end must rule out NULL themselves, as SQLite sorts it lowest; a comparison
  // with a bound is never true for NULL, so the others skip it already.
  switch (which) {
    case KeyScan::kFirst:
      return select + column + " IS NOT NULL" + up;
    case KeyScan::kLast:
      return select + column + " IS NOT NULL" + down;
    case KeyScan::kAtLeast:
      return select + column + " >= ?1" + up;
    case KeyScan::kAbove:
      return select + column + " > ?1" + up;
    case KeyScan::kAtMost:
      return select + column + " <= ?1" + down;
    case KeyScan::kBelow:
      return select + column + " < ?1" + down;
  }
  return {};
}

std::string ScanIds(bool ascending, bool checksums) {
  return "SELECT id, data, " + ChecksumColumn(checksums) + " FROM records " +
         (ascending ? "WHERE id >= ?1 ORDER BY id" : "WHERE id <= ?1 ORDER BY id DESC");
}

std::string RecordById(bool checksums) {
  return "SELECT data, " + ChecksumColumn(checksums) + " FROM records WHERE id = ?1";
}

std::string AllRecords(const std::vector<int64_t>& serials, bool checksums) {
  std::string sql = "SELECT id, data, " + ChecksumColumn(checksums);
  for (const int64_t serial : serials) sql += ", " + KeyColumnName(serial);
  return sql + " FROM records ORDER BY id";
}

std::string CountIndexEntries(int64_t serial) {
  const std::string column = KeyColumnName(serial);
  // INDEXED BY makes the statement fail to prepare when the index is missing, instead of counting
  // from the table.
  return "SELECT count(*) FROM records INDEXED BY " + KeyIndexName(serial) + " WHERE " + column +
         " IS NOT NULL";
}

std::string DistinctValues(int64_t serial, bool duplicates) {
  const std::string column = KeyColumnName(serial);
  // Without duplicates each stored value is distinct, so a count that skips NULL is enough.
  if (!duplicates) return "SELECT count(" + column + ") FROM records";
  return "SELECT " + column + " FROM records WHERE " + column + " IS NOT NULL ORDER BY " + column;
}

}  // namespace recmgr::catalog
