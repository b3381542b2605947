// Thin RAII wrappers over SQLite connections and prepared statements.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <string_view>
#include "recmgr/format/status.h"

namespace recmgr {

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// One prepared statement, finalized on destruction. Binding and reading take views that carry
// their size; nothing is ever spliced into SQL text.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;
  ~Statement() { sqlite3_finalize(stmt_); }

  // Prepares `sql` (our own text) for repeated use; returns SQLite's result code.
  int Prepare(sqlite3* db, std::string_view sql);
  bool Ready() const { return stmt_ != nullptr; }

  void Reset() { sqlite3_reset(stmt_); }
  int Step() { return sqlite3_step(stmt_); }
  void BindBlob(int index, std::span<const uint8_t> bytes);
  void BindBlob(int index, std::string_view bytes);
  void BindInt(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  void BindNull(int index) { sqlite3_bind_null(stmt_, index); }
  void BindText(int index, std::string_view text);

  int64_t ColumnInt(int column) const { return sqlite3_column_int64(stmt_, column); }
  bool ColumnIsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::span<const uint8_t> ColumnBlob(int column) const;
  // The column as SQLite holds it for the row, read with the Value functions below: one call
  // into SQLite where ColumnBlob takes two, and a NULL told without a third. Only for a
  // connection opened here (no mutex of SQLite's own: the caller keeps it to one thread).
  sqlite3_value* ColumnValue(int column) const { return sqlite3_column_value(stmt_, column); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// A column's value (Statement::ColumnValue) as a blob, empty when NULL; and whether it is NULL.
inline std::span<const uint8_t> ValueBlob(sqlite3_value* value) {
  const void* bytes = sqlite3_value_blob(value);
  const int size = sqlite3_value_bytes(value);
  if (bytes == nullptr || size <= 0) return {};
  return {static_cast<const uint8_t*>(bytes), static_cast<std::size_t>(size)};
}
inline bool ValueIsNull(sqlite3_value* value) {
  return sqlite3_value_type(value) == SQLITE_NULL;
}

// Opens one connection to `name` with `flags` (always without SQLite's own mutex: each
// connection is used by one thread at a time), extended result codes, no checkpoint of its own
// at close (see SettleJournalAtClose) and `busyTimeoutMs` (0: a busy file answers at once).
// Returns SQLite's result code; the first read has been made.
int OpenConnection(const std::string& name, int flags, int busyTimeoutMs, Connection& out);

// Opens the database at `path` for our use: read-write when the file allows it and `writable`
// is asked for, otherwise read-only (`readOnly` says which). Where SQLite cannot make the
// journal's companion files (a read-only directory or mount, a full disk) a file without
// journal content is read as it lies on disk, without them. Returns SQLite's result code; the
// first read has been made.
int OpenDatabase(const std::string& path, bool writable, int busyTimeoutMs, Connection& out,
                 bool& readOnly);

// Called before a connection from OpenDatabase closes. Its close folds the journal into the
// file (when it is the last connection) only if it wrote (`wrote`) or the journal is empty, so
// that the companion files an empty journal needed go with it. A connection that only read
// never rewrites the file: journal content that another process committed stays where it is.
void SettleJournalAtClose(sqlite3* db, const std::string& path, bool wrote);

// Runs one statement of our own text that returns no rows.
int Execute(sqlite3* db, const char* sql);

// The status that stands for a failed SQLite call.
Status StatusOfSqlite(int rc);

}  // namespace recmgr
