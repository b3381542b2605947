/*
 * Loads a record file through plain SQLite calls and reads it back in the order of its first key.
 * The writer's constructor lays down the schema, prepares one insert and begins a transaction;
 * each Insert reuses that statement, and Commit stores the highest position and ends the
 * transaction, so a writer destroyed without Commit loses its records. The scan keeps one prepared
 * query and steps it a row at a time.
 */
#include "recmgr/testing/direct_file.h"

#include <stdexcept>

#include "recmgr/format/key_column.h"
#include "recmgr/format/record_checksum.h"
#include "recmgr/local/catalog.h"
#include "recmgr/local/local_new_file.h"
#include "recmgr/local/schema.h"
#include "recmgr/local/sqlite_tuning.h"
#include "recmgr/resident.h"

namespace recmgr::testing {
namespace {

// A row or the end of a statement counts as success because results of sqlite3_step come through
// here too. A null `db` means the open could not allocate a connection.
void Check(int rc, sqlite3* db, const std::string& what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "no memory"));
  }
}

void Exec(sqlite3* db, const std::string& sql) {
  Check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, sql);
}

}  // namespace

DirectFileWriter::DirectFileWriter(const std::string& path, std::span<const uint8_t> definition,
                                   bool indexesAfterLoad)
    : indexesAfterLoad_(indexesAfterLoad) {
  if (!ParseFileDefinition(definition, def_).ok()) {
    throw std::runtime_error("the definition does not parse");
  }
  Check(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        db_, "create " + path);
  Check(WriteNewFile(db_, def_), db_, "schema");
  // The settings the record manager gives a connection that writes.
  Exec(db_, catalog::ConnectionSettings(kWriterCacheKiB, kCheckpointPages));
  // A new file's key serials are its key numbers.
  std::vector<int64_t> serials(def_.keys.size());
  for (std::size_t k = 0; k < serials.size(); ++k) serials[k] = static_cast<int64_t>(k);
  Check(
      sqlite3_prepare_v2(db_, catalog::InsertRecord(serials, true).c_str(), -1, &insert_, nullptr),
      db_, "prepare the insert");
  // One buffer for each key, kept for the writer's life: Insert binds them without a copy, so they
  // must hold still until the step.
  columns_.resize(def_.keys.size());
  Exec(db_, catalog::kBegin);
  if (indexesAfterLoad_) {
    for (const int64_t serial : serials) Exec(db_, catalog::DropKeyIndex(serial));
  }
}

DirectFileWriter::~DirectFileWriter() {
  // The statement goes first, since sqlite3_close refuses a connection that still has one.
  sqlite3_finalize(insert_);
  sqlite3_close(db_);  // an uncommitted transaction is rolled back
}

void DirectFileWriter::Insert(std::span<const uint8_t> record) {
  // Positions start at 1; the key columns and the checksum below are computed with this same id.
  const int64_t id = ++lastId_;
  sqlite3_bind_int64(insert_, 1, id);
  sqlite3_bind_blob(insert_, 2, record.data(), static_cast<int>(record.size()), SQLITE_STATIC);
  // Keys follow the id and the data, and the checksum comes last: with two keys they are
  // parameters 3 and 4, and the checksum is 5.
  int parameter = 3;
  for (std::size_t k = 0; k < def_.keys.size(); ++k, ++parameter) {
    if (StoredKeyColumn(def_, def_.keys[k], record, id, columns_[k])) {
      sqlite3_bind_blob(insert_, parameter, columns_[k].data(),
                        static_cast<int>(columns_[k].size()), SQLITE_STATIC);
    } else {
      sqlite3_bind_null(insert_, parameter);
    }
  }
  sqlite3_bind_int64(insert_, parameter, RecordChecksum(id, record));
  Check(sqlite3_step(insert_), db_, "insert");
  // SQLite refuses new binds on a stepped statement until it is reset.
  sqlite3_reset(insert_);
}

void DirectFileWriter::Commit() {
  sqlite3_stmt* put = nullptr;
  Check(sqlite3_prepare_v2(db_, catalog::kPutMeta, -1, &put, nullptr), db_, "prepare meta");
  // Stored as decimal digits in a blob: "120" after 120 inserts, "0" after none.
  const std::string highWater = std::to_string(lastId_);
  sqlite3_bind_text(put, 1, catalog::kMetaHighWater.data(),
                    static_cast<int>(catalog::kMetaHighWater.size()), SQLITE_STATIC);
  sqlite3_bind_blob(put, 2, highWater.data(), static_cast<int>(highWater.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(put);
  // Finalized before the check, so a throw does not leave the statement behind.
  sqlite3_finalize(put);
  Check(rc, db_, "high water");
  if (indexesAfterLoad_) {
    // Sorted with helper threads beside a small cache, as the record manager builds the
    // indexes a load put off: that is also SQLite's fastest build here.
    Exec(db_, catalog::SortThreads(kBuildThreads));
    Exec(db_, catalog::CacheSize(kBuildCacheKiB));
    for (std::size_t k = 0; k < def_.keys.size(); ++k) {
      Exec(db_, catalog::CreateKeyIndex(static_cast<int64_t>(k), def_.keys[k].duplicates));
    }
  }
  // Comes last, so that the rows, the high water and the rebuilt indexes appear together or not at
  // all.
  Exec(db_, catalog::kCommit);
}

DirectKeyScan::DirectKeyScan(const std::string& path) {
  // Without the create flag, a missing file is an error and not a new, empty database.
  Check(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), db_, "open " + path);
  // The settings the record manager gives a connection that reads.
  Exec(db_, catalog::ConnectionSettings(kCacheKiB, kCheckpointPages));
  const std::string key0 = catalog::KeyColumnName(0);
  const std::string sql = "SELECT data FROM " + std::string(catalog::kRecordsTable) + " WHERE " +
                          key0 + " IS NOT NULL ORDER BY " + key0;
  Check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &scan_, nullptr), db_, "prepare the scan");
}

DirectKeyScan::~DirectKeyScan() {
  sqlite3_finalize(scan_);
  sqlite3_close(db_);
}

std::span<const uint8_t> DirectKeyScan::Next() {
  const int rc = sqlite3_step(scan_);
  // SQLite resets a finished statement by itself, so a call after the end starts again at the
  // first record.
  if (rc == SQLITE_DONE) return {};
  Check(rc, db_, "read");
  // Braces evaluate left to right, so the blob is fetched before its size, the order SQLite
  // recommends.
  return {static_cast<const uint8_t*>(sqlite3_column_blob(scan_, 0)),
          static_cast<std::size_t>(sqlite3_column_bytes(scan_, 0))};
}

}  // namespace recmgr::testing
