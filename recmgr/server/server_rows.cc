/*
 * Reads a server file's tables as a sequence of rows. Open connects, starts a snapshot, checks
 * that the tables are there and are ours, loads the layout and declares a cursor; Next then walks
 * the cursor a batch at a time, and the accessors read the current row of that batch. ProbeIndex
 * uses the same connection to compare a key's index with the definition. Since the connection
 * answers one statement at a time, a fetch sent ahead has to be collected before another statement
 * is sent.
 */
#include "recmgr/server/server_rows.h"

#include <algorithm>
#include <map>

#include "recmgr/server/server_access.h"
#include "recmgr/server/server_catalog.h"

namespace recmgr {
namespace {

std::string ValueText(std::span<const uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

class ServerRows final : public FileRows {
 public:
  Status Open(const LinkFile& link, std::string& why);
  Status Next() override;
  int64_t id() const override { return batch_.int64(row_, 0).value_or(0); }
  std::span<const uint8_t> data() const override { return batch_.bytes(row_, 1); }
  std::optional<int64_t> checksum() const override { return batch_.int64(row_, 2); }
  std::optional<std::span<const uint8_t>> keyColumn(std::size_t key) const override;
  Status ProbeIndex(std::size_t key, IndexProbe& out) override;

 private:
  struct IndexInfo {
    bool unique = false;
    bool valid = false;
    std::string column;
  };
  Status ReadLayout();
  // Lists the records table's indexes, once, and reads through them from then on.
  Status ListIndexes();
  // The next batch: the one sent ahead, else fetched now.
  PgResult Fetched();

  PgConnection db_;
  LinkFile link_;
  PgResult batch_;
  // Place in `batch_`; -1 while there is no current row, so the first Next finds nothing to step
  // to and fetches.
  int row_ = -1;
  bool cursorOpen_ = false;
  bool exhausted_ = false;
  bool fetchSent_ = false;  // the next batch is asked for, its answer not read yet
  bool indexesListed_ = false;
  std::map<std::string, IndexInfo, std::less<>> indexes_;
};

}  // namespace

// The order decides which status a caller sees: no tables at all is a missing file, then a refused
// access, then a missing table, then a bad layout. The snapshot comes first so that the layout and
// the records are read from one state of the server.
Status ServerRows::Open(const LinkFile& link, std::string& why) {
  link_ = link;
  PgConnection& db = db_;
  if (const Status status = db.Connect(link.server); status != kStatusOk) {
    why = ConnectFailureText(link.server, status, db.lastError());
    return status;
  }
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
  // ReadLayout leaves its words in `why_`, which goes with this object when the open fails, so
  // they are copied out.
  if (const Status status = ReadLayout(); status != kStatusOk) {
    why = why_;
    return status;
  }
  // The cursor's columns follow `layout_.serials`, so the layout has to be read before it.
  const std::string cursor = server_catalog::DeclareRecordCursor(link.tableSet, layout_.serials);
  if (const Status status = db.Run(cursor); status != kStatusOk) {
    why = "records table unreadable: " + db.lastError();
    return status;
  }
  cursorOpen_ = true;
  return kStatusOk;
}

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
  // The server's own rows (its mark, its format, the link it was made through) are no part of
  // the file's layout: they are checked here, and a copy writes its own.
  const auto own = [](std::string_view name) {
    return name == server_catalog::kMetaApplication || name == server_catalog::kMetaFormat ||
           name == server_catalog::kMetaLink;
  };
  const std::string* application = layout_.Meta(server_catalog::kMetaApplication);
  const std::string* format = layout_.Meta(server_catalog::kMetaFormat);
  if (application == nullptr || *application != server_catalog::kApplicationText ||
      format == nullptr || *format != FormatVersionText()) {
    why_ = "the tables " + tableSet + " are not a record-manager file (no mark or format)";
    return kStatusNotOurFile;
  }
  // Erasing moves the rows that stay, so `application` and `format` are not to be used below; the
  // definition is looked up only after this.
  std::erase_if(layout_.meta, [&own](const auto& row) { return own(row.first); });
  const std::string* definition = layout_.Meta(catalog::kMetaDefinition);
  if (definition == nullptr ||
      ParseFileDefinition(
          {reinterpret_cast<const uint8_t*>(definition->data()), definition->size()},
          layout_.def) != kStatusOk) {
    // The mark and format were right, so this is our file but damaged: an I/O error rather than
    // kStatusNotOurFile.
    why_ = "the definition is missing or damaged";
    return kStatusIoError;
  }
  const PgResult keys = db_.Exec(server_catalog::AllKeys(tableSet));
  if (const Status status = StatusOfPg(keys); status != kStatusOk) {
    why_ = "keys table unreadable: " + db_.lastError();
    return status;
  }
  if (const Status status = ReconcileKeys(KeyRowsOf(keys), layout_.def, layout_.serials, &why_);
      status != kStatusOk) {
    return status;
  }
  layout_.checksums = true;
  return kStatusOk;
}

Status ServerRows::Next() {
  if (row_ + 1 < batch_.rows()) {
    ++row_;
    return kStatusOk;
  }
  if (exhausted_) return kStatusEndOfFile;
  PgResult batch = Fetched();
  if (const Status status = StatusOfPg(batch); status != kStatusOk) {
    why_ = "reading records: " + db_.lastError();
    return status;
  }
  // Taken over only once the fetch is known to be good: a failed one leaves the current row as it
  // was.
  batch_ = std::move(batch);
  row_ = 0;
  // A batch shorter than asked for is the last one. If the records fill, say, exactly two batches,
  // a third fetch brings 0 rows and ends the reading.
  exhausted_ = batch_.rows() < server_catalog::kRecordBatch;
  // The server makes the next batch while this one is read.
  if (!exhausted_) fetchSent_ = db_.Send(server_catalog::kFetchRecordRows);
  if (batch_.rows() == 0) {
    // With `row_` at -1 and an empty batch, a further Next falls through to the `exhausted_` test
    // and answers end of file again.
    row_ = -1;
    return kStatusEndOfFile;
  }
  return kStatusOk;
}

std::optional<std::span<const uint8_t>> ServerRows::keyColumn(std::size_t key) const {
  // The id, the data and the checksum come first, so key 0 is in column 3 and key 2 in column 5.
  const int column = static_cast<int>(key) + 3;
  // A null is a record without an entry for this key, which is not the same as an empty value.
  if (batch_.isNull(row_, column)) return std::nullopt;
  return batch_.bytes(row_, column);
}

PgResult ServerRows::Fetched() {
  if (!fetchSent_) return db_.Exec(server_catalog::kFetchRecordRows);
  fetchSent_ = false;
  return db_.TakeResult();
}

Status ServerRows::ListIndexes() {
  if (indexesListed_) return kStatusOk;
  // A batch sent ahead is read first: the connection answers one statement at a time.
  if (fetchSent_) static_cast<void>(Fetched());
  const PgParam where[] = {PgParam::Text(link_.tableSet), PgParam::Text(catalog::kRecordsTable)};
  const PgResult found = db_.Exec(server_catalog::kIndexesOf, where);
  if (const Status status = StatusOfPg(found); status != kStatusOk) {
    why_ = "the indexes cannot be listed: " + db_.lastError();
    return status;
  }
  for (int r = 0; r < found.rows(); ++r) {
    indexes_[std::string(found.text(r, 0))] = {found.int64(r, 1).value_or(0) != 0,
                                               found.int64(r, 2).value_or(0) != 0,
                                               std::string(found.text(r, 3))};
  }
  // The counts are read through the indexes themselves.
  if (const Status status = db_.RunScript(server_catalog::kReadThroughIndexes);
      status != kStatusOk) {
    why_ = "the server refuses to read through the indexes: " + db_.lastError();
    return status;
  }
  indexesListed_ = true;
  return kStatusOk;
}

// A missing or unfit index is a finding, not a failure: it returns kStatusOk with `present` false
// or with `mismatch` set, and no entries are counted. Other statuses mean the server could not
// answer.
Status ServerRows::ProbeIndex(std::size_t key, IndexProbe& out) {
  out = {};
  if (const Status status = ListIndexes(); status != kStatusOk) return status;
  const int64_t serial = layout_.serials[key];
  const auto index = indexes_.find(catalog::KeyIndexName(serial));
  if (index == indexes_.end()) return kStatusOk;
  out.present = true;
  const IndexInfo& info = index->second;
  // `unique == duplicates` is the wrong pairing: a key that allows duplicates (true) over a unique
  // index (true), or a key without them (false) over a plain index (false). A valid plain index
  // over an expression, say, reads "(duplicates, over no single column)" when its column comes
  // back empty.
  if (!info.valid || info.column != catalog::KeyColumnName(serial) ||
      info.unique == layout_.def.keys[key].duplicates) {
    out.mismatch = std::string("(") + (info.valid ? "" : "invalid, ") +
                   (info.unique ? "unique" : "duplicates") + ", over " +
                   (info.column.empty() ? "no single column" : info.column) + ")";
    return kStatusOk;
  }
  const PgResult entries = db_.Exec(server_catalog::CountKeyEntries(link_.tableSet, serial));
  const std::optional<int64_t> count = entries.int64(0, 0);
  if (StatusOfPg(entries) != kStatusOk || !count) {
    why_ = "index of key " + std::to_string(key) + " unreadable: " + db_.lastError();
    return kStatusIoError;
  }
  out.entries = static_cast<uint64_t>(*count);
  return kStatusOk;
}

Status OpenServerRows(const LinkFile& link, std::unique_ptr<FileRows>& out, std::string& why) {
  auto rows = std::make_unique<ServerRows>();
  if (const Status status = rows->Open(link, why); status != kStatusOk) return status;
  out = std::move(rows);
  return kStatusOk;
}

// A null key number becomes -1, which no key has, and a null flag counts as not supplemental; the
// serial is passed on as it was read.
std::vector<KeyRow> KeyRowsOf(const PgResult& keys) {
  std::vector<KeyRow> rows;
  for (int r = 0; r < keys.rows(); ++r) {
    rows.push_back(
        {keys.int64(r, 0).value_or(-1), keys.int64(r, 1), keys.int64(r, 2).value_or(0) != 0});
  }
  return rows;
}

}  // namespace recmgr
