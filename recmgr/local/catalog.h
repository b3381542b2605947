// The catalog of a local file's schema: beside the names every file has (format/file_format.h),
// the text of every statement the local store prepares. Nothing else in recmgr/ spells one
// (docs/file-format.md describes them; catalog_test.cc checks it against this list).
//
// Table and column names are ours; key columns and indexes are named by our own serial
// numbers, never by anything a caller sends. Every value a statement needs is bound.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "recmgr/format/file_format.h"

namespace recmgr::catalog {

// Writing a new file: the tables (without key columns), then per key its column in the
// records table (part of CreateRecordsTable) and its index.
inline constexpr const char* kCreateMetaTable =
    "CREATE TABLE meta(name TEXT PRIMARY KEY, value BLOB NOT NULL)";
inline constexpr const char* kCreateKeysTable =
    "CREATE TABLE keys(keyno INTEGER PRIMARY KEY, serial INTEGER NOT NULL UNIQUE,"
    " supplemental INTEGER NOT NULL DEFAULT 0)";
std::string CreateRecordsTable(const std::vector<int64_t>& serials);
// With `ifMissing` it leaves an index that is there already (a build redone).
std::string CreateKeyIndex(int64_t serial, bool duplicates, bool ifMissing = false);

// Settings. A new file: its page size, identity (application id and format version) and, last,
// its journal mode, which the file keeps. A connection: its durability, page cache (KiB) and
// checkpoint threshold (pages), none of which writes into the file.
inline constexpr const char* kNewFilePageSize = "PRAGMA page_size = 4096";
std::string NewFileIdentity(int32_t applicationId, int32_t formatVersion);
inline constexpr const char* kNewFileJournalMode = "PRAGMA journal_mode = WAL";
std::string ConnectionSettings(int cacheKiB, int checkpointPages);
std::string CacheSize(int cacheKiB);
// How many helper threads SQLite may sort with (an index build).
std::string SortThreads(int threads);
inline constexpr const char* kFormatVersion = "PRAGMA user_version";
inline constexpr const char* kIntegrityCheck = "PRAGMA integrity_check";

// Transactions: every write transaction, group, batch and layout change, begins the same way.
inline constexpr const char* kBegin = "BEGIN IMMEDIATE";
inline constexpr const char* kCommit = "COMMIT";
inline constexpr const char* kRollback = "ROLLBACK";
inline constexpr const char* kSavepoint = "SAVEPOINT batch";
inline constexpr const char* kReleaseSavepoint = "RELEASE batch";
inline constexpr const char* kRollbackToSavepoint = "ROLLBACK TO batch";

// Meta rows: ?1 name, ?2 value.
inline constexpr const char* kInsertMeta = "INSERT INTO meta(name, value) VALUES (?1, ?2)";
inline constexpr const char* kPutMeta = "INSERT OR REPLACE INTO meta(name, value) VALUES (?1, ?2)";
inline constexpr const char* kGetMeta = "SELECT value FROM meta WHERE name = ?1";
inline constexpr const char* kDeleteMeta = "DELETE FROM meta WHERE name = ?1";
inline constexpr const char* kAllMeta = "SELECT name, value FROM meta";
// Whether the index named ?1 is there (a deferred one may not be yet).
inline constexpr const char* kIndexExists =
    "SELECT 1 FROM sqlite_schema WHERE type = 'index' AND name = ?1";

// The keys table: ?1 key number, ?2 serial, ?3 supplemental (0 or 1); renumbering sets ?1
// where it was ?2.
inline constexpr const char* kInsertKey =
    "INSERT INTO keys(keyno, serial, supplemental) VALUES (?1, ?2, ?3)";
inline constexpr const char* kDeleteKey = "DELETE FROM keys WHERE keyno = ?1";
inline constexpr const char* kRenumberKey = "UPDATE keys SET keyno = ?1 WHERE keyno = ?2";
inline constexpr const char* kAllKeys =
    "SELECT keyno, serial, supplemental FROM keys ORDER BY keyno";

// A supplemental key's column and index, added to and dropped from a file that has records.
std::string AddKeyColumn(int64_t serial);
std::string DropKeyColumn(int64_t serial);
std::string DropKeyIndex(int64_t serial);
// Filling the new column: the records after ?1 in id order, ?2 at a time; then ?2 into the
// column of the record with id ?1.
std::string RecordsInChunks(bool checksums);
std::string SetKeyColumn(int64_t serial);

// The records table.
// Insert: ?1 id, ?2 data, then ?3... one per key column, then the checksum (when the file has
// them). Update: the same parameters, by ?1 id.
std::string InsertRecord(const std::vector<int64_t>& serials, bool checksums);
std::string UpdateRecord(const std::vector<int64_t>& serials, bool checksums);
// A read along one key (KeyScan, the key of `serial`, which is among `serials`), from a bound
// (?1) or an end: id, data, the checksum, then every key's column in key order (`serials`, the
// key read along among them), so that a read can tell each one from its record's bytes.
std::string ScanKey(int64_t serial, KeyScan which, bool checksums,
                    const std::vector<int64_t>& serials);
// Where a scan's row has the checksum, and the column of the `key`th key (a key's read).
inline constexpr int kScanChecksumColumn = 2;
inline constexpr int ScanKeyColumnAt(std::size_t key) {
  return kScanChecksumColumn + 1 + static_cast<int>(key);
}
// A read in id order (a step): id, data, the checksum, from id ?1 on.
std::string ScanIds(bool ascending, bool checksums);
inline constexpr const char* kDeleteRecord = "DELETE FROM records WHERE id = ?1";
inline constexpr const char* kMaxRecordId = "SELECT max(id) FROM records";
inline constexpr const char* kCountRecords = "SELECT count(*) FROM records";
// ?1 id: data and checksum (NULL for the first format).
std::string RecordById(bool checksums);
// Every record with each key column, in id order (the offline check).
std::string AllRecords(const std::vector<int64_t>& serials, bool checksums);
// The entries of a key's index (the offline check).
std::string CountIndexEntries(int64_t serial);
// For counting a key's distinct values: a key without duplicates counts its column; one with
// duplicates reads its column in order, values compared once their id suffix is cut off.
std::string DistinctValues(int64_t serial, bool duplicates);

}  // namespace recmgr::catalog
