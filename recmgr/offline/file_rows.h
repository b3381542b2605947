// A whole file read at the storage level, beneath the engine: its layout, every meta row and
// its records in id order, from a local file or from a server file's tables. The offline check
// of a server file and the copy of a file read through it; nothing here writes.
//
// A server file is read on one snapshot (a read-only transaction), so that what is read hangs
// together while other machines write; a local file is read as it lies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "recmgr/format/definition.h"
#include "recmgr/format/status.h"
#include "recmgr/local/sqlite.h"
#include "recmgr/server/link_file.h"
#include "recmgr/server/pg_connection.h"

namespace recmgr {

struct FileLayout {
  FileDef def;                   // with each key's supplemental flag from the keys table
  std::vector<int64_t> serials;  // one per key, in key order
  // Every meta row (definition, owner hash and mode, extension, high-water mark, ...), in name
  // order.
  std::vector<std::pair<std::string, std::string>> meta;
  bool checksums = true;  // the records carry checksums (format 2)

  // The value of the meta row `name`, if the file has one.
  const std::string* Meta(std::string_view name) const;
};

class FileRows {
 public:
  virtual ~FileRows() = default;

  const FileLayout& layout() const { return layout_; }
  // Moves to the next record: 0 on one, 9 past the last, or a failure (`why` says what).
  virtual Status Next() = 0;
  virtual int64_t id() const = 0;
  virtual std::span<const uint8_t> data() const = 0;
  // The stored checksum, none where the row has none.
  virtual std::optional<int64_t> checksum() const = 0;
  // The stored column of key `key` (in key order), none where it is NULL.
  virtual std::optional<std::span<const uint8_t>> keyColumn(std::size_t key) const = 0;
  const std::string& why() const { return why_; }

 protected:
  FileLayout layout_;
  std::string why_;
};

// A local file's rows, over a connection of its own that only reads.
class LocalRows final : public FileRows {
 public:
  // 0, or 30 (not ours) / 2 with `why`.
  static Status Open(const std::string& path, std::unique_ptr<LocalRows>& out, std::string& why);
  ~LocalRows() override;

  Status Next() override;
  int64_t id() const override { return records_.ColumnInt(0); }
  std::span<const uint8_t> data() const override { return records_.ColumnBlob(1); }
  std::optional<int64_t> checksum() const override;
  std::optional<std::span<const uint8_t>> keyColumn(std::size_t key) const override;

  sqlite3* db() const { return db_.get(); }

 private:
  LocalRows() = default;
  Connection db_;
  std::string path_;
  Statement records_;
};

// A server file's rows, over a connection of its own, on one snapshot; the check asks more of
// the same snapshot through db().
class ServerRows final : public FileRows {
 public:
  // 0; 12 when the server holds no such table set; 30 for one that is not ours or lacks a
  // table; the connection's status when the server cannot be reached; 2 for tables that do not
  // read as a file. `why` says which, on one line.
  static Status Open(const LinkFile& link, std::unique_ptr<ServerRows>& out, std::string& why);

  Status Next() override;
  int64_t id() const override { return batch_.int64(row_, 0).value_or(0); }
  std::span<const uint8_t> data() const override { return batch_.bytes(row_, 1); }
  std::optional<int64_t> checksum() const override { return batch_.int64(row_, 2); }
  std::optional<std::span<const uint8_t>> keyColumn(std::size_t key) const override;

  PgConnection& db() { return db_; }
  const LinkFile& link() const { return link_; }

 private:
  ServerRows() = default;
  Status ReadLayout();

  PgConnection db_;
  LinkFile link_;
  PgResult batch_;
  int row_ = -1;
  bool cursorOpen_ = false;
  bool exhausted_ = false;
};

// Why the file at `path` is no record-manager file before anything opens it: 106 with `why`
// for what is no regular file (a directory, a named pipe, ...), 46 for a file this user may not
// read; else 0 (a regular file that may be read, or nothing there).
Status RefuseNoFile(const std::string& path, std::string& why);

// The rows of the file at `path`: a server file's when it is a link, else a local one's.
Status OpenFileRows(const std::string& path, std::unique_ptr<FileRows>& out, std::string& why);

// "server host=... port=... dbname=... user=..., tables rm_..." (never a password).
std::string ServerFileText(const LinkFile& link);

}  // namespace recmgr
