/*
 * Turns a file, whether in SQLite or in tables on a PostgreSQL server, into one shape: a layout
 * and a run of records read front to back. OpenFileRows looks whether the path is a link and hands
 * over to the matching Open. Either Open reads the layout first, because the record query is built
 * from the key serials in it, and stops short of the first record. Next must therefore return
 * kStatusOk before a record is looked at. Both sources yield columns in the same order: id, data,
 * checksum, then one per key. The caller's `out` is set only on success.
 */
#include "recmgr/offline/file_rows.h"

#include <algorithm>

#include "platform/file_kind.h"
#include "recmgr/local/catalog.h"
#include "recmgr/store/store.h"
#include "recmgr/local/schema.h"
#include "recmgr/server/server_access.h"
#include "recmgr/server/server_catalog.h"
#include "recmgr/store/stores.h"

namespace recmgr {

// The pointer leads into `meta` itself, so it holds only while that vector is neither changed nor
// sorted. A null result means there is no such row, which differs from a row with an empty value.
const std::string* FileLayout::Meta(std::string_view name) const {
  for (const auto& [key, value] : meta) {
    if (key == name) return &value;
  }
  return nullptr;
}

// Local files.

Status LocalRows::Open(const std::string& path, std::unique_ptr<LocalRows>& out, std::string& why) {
  const Status header = CheckFileHeader(path);
  if (header == kStatusNotOurFile) {
    why = "not a record-manager file";
    return header;
  }
  if (header != kStatusOk) {
    why = "file header damaged or file cut short";
    return header;
  }
  std::unique_ptr<LocalRows> rows(new LocalRows());
  rows->path_ = path;
  bool readOnly = true;
  // Opened for writing where it may be, as the check's connection: only such a connection can
  // take away an empty journal its reads needed, when it closes. It never writes.
  const int opened = OpenDatabase(path, true, kBusyTimeoutMs, rows->db_, readOnly);
  if (opened != SQLITE_OK) {
    why = "cannot open: " + std::string(sqlite3_errstr(opened));
    return StatusOfSqlite(opened);
  }
  sqlite3* db = rows->db_.get();
  int32_t version = 0;
  // A reference into `rows`, so the steps below fill the layout in place; on a failure it goes
  // away with `rows`.
  FileLayout& layout = rows->layout_;
  std::string extension;
  if (ReadFormatVersion(db, version) != kStatusOk ||
      LoadFileMeta(db, layout.def, layout.serials, extension) != kStatusOk) {
    why = "definition or key table unreadable";
    return kStatusIoError;
  }
  // Must be settled before AllRecords is built below, which takes this flag to decide how to ask
  // for the records.
  layout.checksums = version >= kFormatVersion;
  Statement meta;
  if (meta.Prepare(db, catalog::kAllMeta) != SQLITE_OK) {
    why = "meta table unreadable";
    return kStatusIoError;
  }
  int rc = SQLITE_OK;
  // `rc` outlives the loop so that the test below can tell the end of the table from a read that
  // broke off. Names and values are copied, since the memory SQLite gives for a column lasts only
  // until the next step.
  while ((rc = meta.Step()) == SQLITE_ROW) {
    const std::span<const uint8_t> name = meta.ColumnBlob(0);
    const std::span<const uint8_t> value = meta.ColumnBlob(1);
    layout.meta.emplace_back(std::string(name.begin(), name.end()),
                             std::string(value.begin(), value.end()));
  }
  // Gives the name order FileLayout promises, whatever order the query returned.
  std::sort(layout.meta.begin(), layout.meta.end());
  if (rc != SQLITE_DONE ||
      rows->records_.Prepare(db, catalog::AllRecords(layout.serials, layout.checksums)) !=
          SQLITE_OK) {
    why = "meta or records table unreadable";
    return kStatusIoError;
  }
  out = std::move(rows);
  return kStatusOk;
}

LocalRows::~LocalRows() {
  // The statement has to end before the journal is settled, as an unfinished read would still hold
  // the database. Left to member destruction, it would end only after this body. `db_` is tested
  // because an Open that failed early also comes through here.
  records_ = Statement();
  if (db_) SettleJournalAtClose(db_.get(), path_, false);
}

Status LocalRows::Next() {
  const int rc = records_.Step();
  if (rc == SQLITE_ROW) return kStatusOk;
  if (rc == SQLITE_DONE) return kStatusEndOfFile;
  why_ = "reading records: " + std::string(sqlite3_errstr(rc));
  return StatusOfSqlite(rc);
}

// NULL is asked for first: SQLite reads a NULL as the integer 0, which would pass for a stored
// checksum.
std::optional<int64_t> LocalRows::checksum() const {
  if (records_.ColumnIsNull(2)) return std::nullopt;
  return records_.ColumnInt(2);
}

std::optional<std::span<const uint8_t>> LocalRows::keyColumn(std::size_t key) const {
  // Id, data and checksum take columns 0 to 2, so key 0 is column 3 and key 2 is column 5. The
  // NULL test keeps a missing key apart from an empty one, as SQLite gives a null pointer for
  // both.
  const int column = static_cast<int>(key) + 3;
  if (records_.ColumnIsNull(column)) return std::nullopt;
  return records_.ColumnBlob(column);
}

// Server files.

namespace {

std::string ValueText(std::span<const uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

}  // namespace

std::string ServerFileText(const LinkFile& link) {
  return "server " + ServerAddressText(link.server) + ", tables " + link.tableSet;
}

Status ServerRows::Open(const LinkFile& link, std::unique_ptr<ServerRows>& out, std::string& why) {
  std::unique_ptr<ServerRows> rows(new ServerRows());
  rows->link_ = link;
  PgConnection& db = rows->db_;
  if (const Status status = db.Connect(link.server); status != kStatusOk) {
    why = ConnectFailureText(link.server, status, db.lastError());
    return status;
  }
  // The snapshot begins before the first query, so the table list, the layout and the records all
  // show the file at one moment, even while others write to it.
  if (const Status status = db.Run(server_catalog::kBeginSnapshot); status != kStatusOk) {
    why = "the server refuses a read: " + db.lastError();
    return status;
  }
  const PgParam schema[] = {PgParam::Text(link.tableSet)};
  const PgResult tables = db.Exec(server_catalog::kTablesOf, schema);
  if (const Status status = StatusOfPg(tables); status != kStatusOk) {
    why = "the server's catalog unreadable: " + db.lastError();
    return status;
  }
  std::vector<std::string> present;
  for (int r = 0; r < tables.rows(); ++r) present.emplace_back(tables.text(r, 0));
  // No table at all means the file is not there; some tables without the others, tested below,
  // means it is not one of ours.
  if (present.empty()) {
    why = "the server holds no tables " + link.tableSet + ": the file the link names is not there";
    return kStatusFileNotFound;
  }
  if (const Status status = CheckFileAccess(db, link.tableSet, false, why); status != kStatusOk) {
    return status;
  }
  for (const std::string_view table :
       {catalog::kMetaTable, catalog::kKeysTable, catalog::kRecordsTable}) {
    if (std::find(present.begin(), present.end(), table) == present.end()) {
      why = "the tables " + link.tableSet + " lack their " + std::string(table) + " table";
      return kStatusNotOurFile;
    }
  }
  // ReadLayout leaves its reason in `rows`, which is destroyed on return, so the text is copied
  // out first.
  if (const Status status = rows->ReadLayout(); status != kStatusOk) {
    why = rows->why_;
    return status;
  }
  // Declared only after ReadLayout, because the columns it selects follow from the serials. Next
  // then fetches from this cursor in batches, so a large file is not held in memory whole.
  const std::string cursor =
      server_catalog::DeclareRecordCursor(link.tableSet, rows->layout_.serials);
  if (const Status status = db.Run(cursor); status != kStatusOk) {
    why = "records table unreadable: " + db.lastError();
    return status;
  }
  rows->cursorOpen_ = true;
  out = std::move(rows);
  return kStatusOk;
}

// Judges the mark and format before the definition, so that tables of some other program give
// kStatusNotOurFile, and only tables marked as ours can be called damaged.
Status ServerRows::ReadLayout() {
  const std::string& tableSet = link_.tableSet;
  const PgResult meta = db_.Exec(server_catalog::AllMeta(tableSet));
  if (const Status status = StatusOfPg(meta); status != kStatusOk) {
    why_ = "meta table unreadable: " + db_.lastError();
    return status;
  }
  for (int r = 0; r < meta.rows(); ++r) {
    layout_.meta.emplace_back(std::string(meta.text(r, 0)), ValueText(meta.bytes(r, 1)));
  }
  std::sort(layout_.meta.begin(), layout_.meta.end());
  const std::string* application = layout_.Meta(server_catalog::kMetaApplication);
  const std::string* format = layout_.Meta(server_catalog::kMetaFormat);
  if (application == nullptr || *application != server_catalog::kApplicationText ||
      format == nullptr || *format != server_catalog::kFormatText) {
    why_ = "the tables " + tableSet + " are not a record-manager file (no mark or format)";
    return kStatusNotOurFile;
  }
  const std::string* definition = layout_.Meta(catalog::kMetaDefinition);
  if (definition == nullptr ||
      ParseFileDefinition(
          {reinterpret_cast<const uint8_t*>(definition->data()), definition->size()},
          layout_.def) != kStatusOk) {
    why_ = "the definition is missing or damaged";
    return kStatusIoError;
  }
  const PgResult keys = db_.Exec(server_catalog::AllKeys(tableSet));
  if (const Status status = StatusOfPg(keys); status != kStatusOk) {
    why_ = "keys table unreadable: " + db_.lastError();
    return status;
  }
  for (int r = 0; r < keys.rows(); ++r) {
    // The count of serials so far is the key number this row must have: the first row must say 0,
    // the next 1. A gap, a repeat or a NULL number fails, and so does a row beyond the
    // definition's keys, which keeps the index into def.keys below in range. Serials must be
    // present, not negative and not used twice.
    const std::optional<int64_t> serial = keys.int64(r, 1);
    if (keys.int64(r, 0) != static_cast<int64_t>(layout_.serials.size()) ||
        layout_.serials.size() >= layout_.def.keys.size() || !serial || *serial < 0 ||
        std::find(layout_.serials.begin(), layout_.serials.end(), *serial) !=
            layout_.serials.end()) {
      why_ = "the keys table does not match the definition's keys";
      return kStatusIoError;
    }
    // Comes before the push_back, while the size is still this row's key number. A NULL flag
    // counts as not supplemental.
    layout_.def.keys[layout_.serials.size()].supplemental = keys.int64(r, 2).value_or(0) != 0;
    layout_.serials.push_back(*serial);
  }
  // The loop cannot notice rows missing at the end: with five keys and rows 0 to 3, each row
  // passes and only this count, 4 against 5, shows the loss.
  if (layout_.serials.size() != layout_.def.keys.size()) {
    why_ = "the keys table names " + std::to_string(layout_.serials.size()) +
           " keys, the definition " + std::to_string(layout_.def.keys.size());
    return kStatusIoError;
  }
  layout_.checksums = true;
  return kStatusOk;
}

// Walks the batch in memory and fetches another when it is used up. With three rows, `row_` goes
// 0, 1, 2, and then 2 + 1 is no longer below 3. Fetching replaces the batch, so spans from data()
// or keyColumn() must not be kept across a call.
Status ServerRows::Next() {
  if (row_ + 1 < batch_.rows()) {
    ++row_;
    return kStatusOk;
  }
  if (exhausted_) return kStatusEndOfFile;
  PgResult batch = db_.Exec(server_catalog::kFetchRecordRows);
  if (const Status status = StatusOfPg(batch); status != kStatusOk) {
    why_ = "reading records: " + db_.lastError();
    return status;
  }
  batch_ = std::move(batch);
  row_ = 0;
  // A batch that is not full is the last, which saves a further fetch. When the records fill the
  // last batch exactly, one more fetch is made and comes back empty.
  exhausted_ = batch_.rows() < server_catalog::kRecordBatch;
  if (batch_.rows() == 0) {
    // With no rows and `row_` at -1, a further call falls through to the exhausted test and
    // reports the end again.
    row_ = -1;
    return kStatusEndOfFile;
  }
  return kStatusOk;
}

std::optional<std::span<const uint8_t>> ServerRows::keyColumn(std::size_t key) const {
  const int column = static_cast<int>(key) + 3;
  if (batch_.isNull(row_, column)) return std::nullopt;
  return batch_.bytes(row_, column);
}

// Nothing at the path passes as kStatusOk, leaving the opener to report it. The kind is asked
// before opening because opening a named pipe to read can wait for a writer.
Status RefuseNoFile(const std::string& path, std::string& why) {
  const platform::FileKind kind = platform::KindOfFile(path);
  if (platform::IsNoFile(kind)) {
    why = "not a regular file: it is " + std::string(platform::DescribeFileKind(kind));
    return kStatusNotRegularFile;
  }
  if (kind == platform::FileKind::kUnreadable) {
    why = "it cannot be read: it is " + std::string(platform::DescribeFileKind(kind));
    return kStatusAccessDenied;
  }
  return kStatusOk;
}

Status OpenFileRows(const std::string& path, std::unique_ptr<FileRows>& out, std::string& why) {
  if (const Status refused = RefuseNoFile(path, why); refused != kStatusOk) return refused;
  std::optional<LinkFile> link;
  if (LinkAt(path, link) != kStatusOk) {
    // LinkAt gives only a status, so the link is read once more for the reason it puts in `why`;
    // the status and the link itself are not needed.
    LinkFile ignored;
    static_cast<void>(ReadLinkFile(path, ignored, &why));
    why = "the link file does not read as one: " + why;
    return kStatusNotOurFile;
  }
  if (link) {
    std::unique_ptr<ServerRows> rows;
    const Status status = ServerRows::Open(*link, rows, why);
    if (status == kStatusOk) out = std::move(rows);
    return status;
  }
  std::unique_ptr<LocalRows> rows;
  const Status status = LocalRows::Open(path, rows, why);
  if (status == kStatusOk) out = std::move(rows);
  return status;
}

}  // namespace recmgr
