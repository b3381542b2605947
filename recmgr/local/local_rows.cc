/*
 * Walks a local file's records in one pass and reports on its key indexes, over a connection of
 * its own. OpenLocalRows hands out a reader only after Open has checked the raw header, connected,
 * loaded the layout and prepared the record statement. From then on the accessors read whatever
 * row that statement stands on, so they mean something only after a Next that answered ok.
 * ProbeIndex runs statements of its own and leaves the walk where it is.
 */
#include "recmgr/local/local_rows.h"

#include <algorithm>

#include "recmgr/local/catalog.h"
#include "recmgr/local/schema.h"
#include "recmgr/local/sqlite.h"
#include "recmgr/store/store.h"

namespace recmgr {
namespace {

class LocalRows final : public FileRows {
 public:
  Status Open(const std::string& path, bool checkStorage, std::string& why);
  // The record statement goes first, since an open read still holds its snapshot while the journal
  // is settled. After an Open that failed before connecting there is no connection, and nothing to
  // settle.
  ~LocalRows() override {
    records_ = Statement();
    if (db_) SettleJournalAtClose(db_.get(), path_, false);
  }

  Status Next() override {
    const int rc = records_.Step();
    if (rc == SQLITE_ROW) return kStatusOk;
    if (rc == SQLITE_DONE) return kStatusEndOfFile;
    why_ = "reading records: " + std::string(sqlite3_errstr(rc));
    return StatusOfSqlite(rc);
  }
  int64_t id() const override { return records_.ColumnInt(0); }
  // The span owns nothing, and SQLite may reuse a column's memory at the next step: use it before
  // calling Next again.
  std::span<const uint8_t> data() const override { return records_.ColumnBlob(1); }
  std::optional<int64_t> checksum() const override {
    if (records_.ColumnIsNull(2)) return std::nullopt;
    return records_.ColumnInt(2);
  }
  std::optional<std::span<const uint8_t>> keyColumn(std::size_t key) const override {
    // Key columns start at 3 whether or not the file has checksums, so the query must keep a
    // column at place 2 in both cases. Key 0 is column 3, key 2 is column 5.
    const int column = static_cast<int>(key) + 3;
    if (records_.ColumnIsNull(column)) return std::nullopt;
    return records_.ColumnBlob(column);
  }
  Status ProbeIndex(std::size_t key, IndexProbe& out) override;

 private:
  sqlite3* db() const { return db_.get(); }
  // SQLite's own check of the whole database: 0, or 2 with `why`.
  Status CheckIntegrity(std::string& why);

  Connection db_;
  // Kept for the destructor, which settles the journal by path.
  std::string path_;
  Statement records_;
};

Status LocalRows::CheckIntegrity(std::string& why) {
  Statement integrity;
  if (integrity.Prepare(db(), catalog::kIntegrityCheck) != SQLITE_OK) {
    why = "integrity check failed to run: " + std::string(sqlite3_errmsg(db()));
    return kStatusIoError;
  }
  if (integrity.Step() != SQLITE_ROW) {
    why = "integrity check returned nothing";
    return kStatusIoError;
  }
  // A sound database answers with the single row "ok". Only the first row is read, so `why`
  // carries the first problem found.
  const std::span<const uint8_t> verdict = integrity.ColumnBlob(0);
  const std::string verdictText(verdict.begin(), verdict.end());
  if (verdictText != "ok") {
    why = "integrity check: " + verdictText;
    return kStatusIoError;
  }
  return kStatusOk;
}

Status LocalRows::Open(const std::string& path, bool checkStorage, std::string& why) {
  // The raw bytes are judged before SQLite touches the file, so a foreign file is refused without
  // a connection being opened on it.
  const Status header = CheckFileHeader(path);
  if (header == kStatusNotOurFile) {
    why = "not a record-manager file";
    return header;
  }
  if (header != kStatusOk) {
    why = "file header damaged or file cut short";
    return header;
  }
  path_ = path;
  bool readOnly = true;
  // Opened for writing where it may be: only such a connection can take away an empty journal
  // its reads needed, when it closes. It never writes.
  const int opened = OpenDatabase(path, true, kBusyTimeoutMs, db_, readOnly);
  if (opened != SQLITE_OK) {
    why = "cannot open: " + std::string(sqlite3_errstr(opened));
    return StatusOfSqlite(opened);
  }
  // Run before the tables are read, so damage is reported in SQLite's own words rather than by the
  // vaguer messages below.
  if (checkStorage) {
    if (const Status status = CheckIntegrity(why); status != kStatusOk) return status;
  }
  int32_t version = 0;
  FileLayout& layout = layout_;
  std::string extension;
  if (ReadFormatVersion(db(), version) != kStatusOk ||
      LoadFileMeta(db(), layout.def, layout.serials, extension) != kStatusOk) {
    why = "definition or key table unreadable";
    return kStatusIoError;
  }
  // Must be set before the record query is built from it. The version was just held to the known
  // range, so this is true for the newest format alone: false for version 1, true for version 2.
  layout.checksums = version >= kFormatVersion;
  Statement meta;
  if (meta.Prepare(db(), catalog::kAllMeta) != SQLITE_OK) {
    why = "meta table unreadable";
    return kStatusIoError;
  }
  int rc = SQLITE_OK;
  while ((rc = meta.Step()) == SQLITE_ROW) {
    const std::span<const uint8_t> name = meta.ColumnBlob(0);
    const std::span<const uint8_t> value = meta.ColumnBlob(1);
    layout.meta.emplace_back(std::string(name.begin(), name.end()),
                             std::string(value.begin(), value.end()));
  }
  // Ordered by name, then value, so the result does not depend on the order in which the query
  // yields its rows.
  std::sort(layout.meta.begin(), layout.meta.end());
  // A loop that ended in an error leaves the meta incomplete, and that fails the open. The record
  // statement is only prepared here; the first Next steps to the first record.
  if (rc != SQLITE_DONE ||
      records_.Prepare(db(), catalog::AllRecords(layout.serials, layout.checksums)) != SQLITE_OK) {
    why = "meta or records table unreadable";
    return kStatusIoError;
  }
  return kStatusOk;
}

// A missing index is an answer, not a failure: status ok, `present` false and no entries. `key` is
// a position in the layout and must be below the number of serials; the index itself is named by
// the serial, not by that position.
Status LocalRows::ProbeIndex(std::size_t key, IndexProbe& out) {
  out = {};
  const int64_t serial = layout_.serials[key];
  Statement exists;
  const std::string index = catalog::KeyIndexName(serial);  // bound without a copy
  if (exists.Prepare(db(), catalog::kIndexExists) != SQLITE_OK) {
    why_ = "meta table or schema unreadable";
    return kStatusIoError;
  }
  exists.BindText(1, index);
  out.present = exists.Step() == SQLITE_ROW;
  if (!out.present) return kStatusOk;
  Statement entries;
  if (entries.Prepare(db(), catalog::CountIndexEntries(serial)) != SQLITE_OK ||
      entries.Step() != SQLITE_ROW) {
    why_ = "index of key " + std::to_string(key) + " unreadable";
    return kStatusIoError;
  }
  out.entries = static_cast<uint64_t>(entries.ColumnInt(0));
  return kStatusOk;
}

}  // namespace

Status OpenLocalRows(const std::string& path, std::unique_ptr<FileRows>& out, std::string& why,
                     bool checkStorage) {
  // On failure `out` is left as it was, and the half-opened reader closes its own connection as it
  // goes out of scope.
  auto rows = std::make_unique<LocalRows>();
  if (const Status status = rows->Open(path, checkStorage, why); status != kStatusOk) {
    return status;
  }
  out = std::move(rows);
  return kStatusOk;
}

}  // namespace recmgr
