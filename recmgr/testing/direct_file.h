// The record manager's file format written and read directly on SQLite, without the engine:
// the anchor that the upgrade benchmark measures the engine against. The writer gives a new
// file the engine's schema, connection settings, key columns and record checksums, and writes
// every record in one transaction; the scan reads a file's records in key-0 order. For
// benchmarks and tests only: a program on the record manager goes through BTRV.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "recmgr/format/definition.h"

namespace recmgr::testing {

// Errors throw std::runtime_error with SQLite's message.
class DirectFileWriter {
 public:
  // Creates `path` (which must not exist) from `definition`, the bytes a create takes. With
  // `indexesAfterLoad` the key indexes are dropped first and built again, one sort each, by
  // Commit, inside the same transaction.
  DirectFileWriter(const std::string& path, std::span<const uint8_t> definition,
                   bool indexesAfterLoad = false);
  ~DirectFileWriter();
  DirectFileWriter(const DirectFileWriter&) = delete;
  DirectFileWriter& operator=(const DirectFileWriter&) = delete;

  // Inserts `record` at the next position, with its key columns and checksum.
  void Insert(std::span<const uint8_t> record);
  // Records the highest position given (and builds the indexes put off) and commits.
  void Commit();

 private:
  FileDef def_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  std::vector<std::string> columns_;
  int64_t lastId_ = 0;
  bool indexesAfterLoad_ = false;
};

class DirectKeyScan {
 public:
  // Opens `path`, one of our files with a key 0, with a reader's settings.
  explicit DirectKeyScan(const std::string& path);
  ~DirectKeyScan();
  DirectKeyScan(const DirectKeyScan&) = delete;
  DirectKeyScan& operator=(const DirectKeyScan&) = delete;

  // The next record in key-0 order (valid until the next call), or an empty span at the end.
  std::span<const uint8_t> Next();

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* scan_ = nullptr;
};

}  // namespace recmgr::testing
