#include "recmgr/local/sqlite_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/names.h"
#include "recmgr/format/key_column.h"
#include "recmgr/local/background_checkpoint.h"
#include "recmgr/local/catalog.h"
#include "recmgr/local/distinct_counts.h"
#include "recmgr/local/kernel_lock_space.h"
#include "recmgr/local/read_ahead.h"
#include "recmgr/local/schema.h"
#include "recmgr/local/sqlite_tuning.h"
#include "recmgr/store/store.h"

namespace recmgr {
namespace {

// A journal at least this large is checkpointed before an index build.
constexpr off_t kBuildCheckpointBytes = off_t{64} << 20;

// The bytes of `path` on disk, 0 when there is none.
off_t FileBytes(const std::string& path) {
  struct stat file {};
  return ::stat(path.c_str(), &file) == 0 ? file.st_size : 0;
}

Status Done(int rc) {
  return rc == SQLITE_DONE || rc == SQLITE_OK ? kStatusOk : StatusOfSqlite(rc);
}

Status Run(sqlite3* db, const std::string& sql) {
  return Done(Execute(db, sql.c_str()));
}

// One prepared statement run to its end and reset, answering a status.
Status StepToEnd(Statement& stmt) {
  const int rc = stmt.Step();
  stmt.Reset();
  return Done(rc);
}

// A SQLite read statement kept open between calls. A step takes the columns every read looks
// at (id, record, checksum, the key's own column) at once; the other keys' columns are read
// when asked for. Each is read through its value: one call into SQLite a column.
// A read that goes on and on without seeking has a helper thread step ahead of it
// (read_ahead.h): its rows then come from copies, in the same order and with the same ending.
class SqliteScan final : public StoreScan {
 public:
  // `keyColumns`: how many keys' columns follow the checksum (a key's read), `path` the one of
  // the key read along among them. `worker`: the connection's helper, quieted before every use
  // of the statement.
  SqliteScan(bool checksums, std::size_t keyColumns, std::size_t path,
             std::shared_ptr<ConnectionWorker> worker)
      : checksums_(checksums), keyColumns_(keyColumns), path_(path), worker_(std::move(worker)) {}
  ~SqliteScan() override { worker_->Quiet(); }
  int Prepare(sqlite3* db, const std::string& sql) { return stmt_.Prepare(db, sql); }

  void Release() override {
    worker_->Quiet();
    ahead_ = false;
    stmt_.Reset();
    row_ = {};
    stepsInARow_ = 0;
  }
  // The bound is kept here, so that SQLite need not copy it.
  void RestartAt(std::string_view keyColumn) override {
    Release();
    bound_.assign(keyColumn);
    stmt_.BindBlob(1, std::string_view(bound_));
  }
  void RestartAt(int64_t id) override {
    Release();
    stmt_.BindInt(1, id);
  }
  Status Step() override {
    if (ahead_) return StepAhead();
    worker_->Quiet();
    const int rc = stmt_.Step();
    if (rc != SQLITE_ROW) return Ended(rc);
    row_.id = stmt_.ColumnInt(0);
    row_.data = ValueBlob(stmt_.ColumnValue(1));
    row_.sound = false;  // its read checks it
    if (keyColumns_ > 0)
      row_.keyColumn = ValueBlob(stmt_.ColumnValue(catalog::ScanKeyColumnAt(path_)));
    if (checksums_) {
      sqlite3_value* checksum = stmt_.ColumnValue(catalog::kScanChecksumColumn);
      row_.checksum = sqlite3_value_int64(checksum);
      // A checksum reads as 0 when the column is NULL: only then is its type asked for.
      row_.hasChecksum = row_.checksum != 0 || !ValueIsNull(checksum);
    }
    if (++stepsInARow_ == kReadAheadAfter) ReadAhead();
    return kStatusOk;
  }
  int64_t id() const override { return row_.id; }
  std::span<const uint8_t> data() const override { return row_.data; }
  std::span<const uint8_t> keyColumn() const override { return row_.keyColumn; }
  bool hasChecksum() const override { return row_.hasChecksum; }
  int64_t checksum() const override { return row_.checksum; }
  std::size_t keyColumnCount() const override { return keyColumns_; }
  void CheckRowsAhead(std::shared_ptr<const RowCheck> check) override {
    worker_->Quiet();
    check_ = std::move(check);
  }
  bool checkedSound() const override { return row_.sound; }
  // Read when asked for (once per key by the read that checks them), not by every step.
  std::optional<std::span<const uint8_t>> keyColumnOf(std::size_t key) const override {
    if (key == path_) return row_.keyColumn;  // never NULL on the key's own read
    if (ahead_) {
      return current_.keyColumnOf(current_.row(nextRow_ - 1), key);
    }
    worker_->Quiet();
    sqlite3_value* column = stmt_.ColumnValue(catalog::ScanKeyColumnAt(key));
    if (ValueIsNull(column)) return std::nullopt;
    return ValueBlob(column);
  }

 private:
  // The row the scan stands on; the spans point into SQLite's own copy, valid until the next
  // step or reset, or into the batch read ahead.
  struct Row {
    int64_t id = 0;
    std::span<const uint8_t> data;
    std::span<const uint8_t> keyColumn;
    bool hasChecksum = false;
    int64_t checksum = 0;
    bool sound = false;  // checked on the helper, as its read would
  };
  Status Ended(int rc) {
    row_ = {};
    stepsInARow_ = 0;
    return rc == SQLITE_DONE ? kStatusEndOfFile : StatusOfSqlite(rc);
  }
  FillJob JobFor(RowBatch& batch) {
    return {&stmt_, &batch, checksums_, keyColumns_, path_, check_.get()};
  }
  // From the row the statement stands on: it is copied, and the helper steps on from there.
  void ReadAhead() {
    current_.Clear();
    current_.Copy(stmt_, checksums_, keyColumns_);  // checked by its read
    next_.Clear();
    if (!worker_->Start(JobFor(next_))) return;  // no thread: the scan steps on its own
    ahead_ = true;
    filling_ = true;
    batchesTaken_ = 0;
    behindInARow_ = 0;
    nextRow_ = 0;
    TakeRow();
  }
  void TakeRow() {
    const RowBatch::Row& row = current_.row(nextRow_++);
    row_.id = row.id;
    row_.data = current_.blob(row.firstBlob);
    row_.keyColumn = keyColumns_ > 0
                         ? current_.keyColumnOf(row, path_).value_or(std::span<const uint8_t>())
                         : std::span<const uint8_t>();
    row_.checksum = row.checksum;
    row_.hasChecksum = row.hasChecksum;
    row_.sound = row.sound;
  }
  Status StepAhead() {
    for (;;) {
      if (nextRow_ < current_.size()) {
        TakeRow();
        return kStatusOk;
      }
      if (const std::optional<int> end = current_.end()) {
        // The statement has ended as a step of its own would have: it takes over again.
        ahead_ = false;
        return Ended(*end);
      }
      if (!filling_) {
        // Nothing more is read ahead: the statement stands just after the last row copied.
        ahead_ = false;
        return Step();
      }
      // The batch is used up: the one filled meanwhile (whole, or as far as it got before a
      // use of the connection stopped it) comes next, while the helper fills another. A
      // helper that has not yet copied a quarter as many rows, batch after batch, has fallen
      // far behind a caller that does little between two rows (a plain loop of reads): the
      // handing over then costs more than the overlap saves, so the helper stops where it is
      // and the scan steps on its own for a long while. A helper further on is waited for:
      // its caller works between two rows nearly as long as a step takes (an upgrade writing
      // each record), and the overlap still saves most of a step. Once is not enough: on a
      // busy machine the helper may just have been woken late.
      const bool farBehind = worker_->Busy() && worker_->Filled() * 4 < current_.size();
      behindInARow_ = batchesTaken_ > 0 && farBehind ? behindInARow_ + 1 : 0;
      const bool behind = behindInARow_ >= kReadAheadBehindBatches;
      if (behind) {
        worker_->Quiet();
      } else {
        worker_->Wait(&next_);
      }
      std::swap(current_, next_);
      nextRow_ = 0;
      next_.Clear();
      ++batchesTaken_;
      filling_ = !behind && !current_.end() && worker_->Start(JobFor(next_));
      if (behind) stepsInARow_ = -kReadAheadAgainAfter;
    }
  }

  Statement stmt_;
  const bool checksums_;
  const std::size_t keyColumns_;
  const std::size_t path_;
  const std::shared_ptr<ConnectionWorker> worker_;
  std::shared_ptr<const RowCheck> check_;  // what the helper checks of each row it copies
  std::string bound_;
  Row row_;
  int stepsInARow_ = 0;
  bool ahead_ = false;    // rows come from the batches
  bool filling_ = false;  // the helper fills next_
  int batchesTaken_ = 0;  // since this reading ahead began
  int behindInARow_ = 0;  // batches wanted while the helper had copied under a quarter
  RowBatch current_;      // the rows handed out, up to nextRow_
  RowBatch next_;         // the rows the helper fills
  std::size_t nextRow_ = 0;
};

class SqliteStore final : public Store {
 public:
  Status Open(const std::string& path);
  ~SqliteStore() override {
    Quiet();
    loadCheckpoint_.reset();
  }

  std::shared_ptr<const LockSpace> lockSpace() const override { return KernelLockSpace(path_); }
  bool readOnly() const override { return readOnly_; }
  bool checksums() const override { return checksums_; }
  Status LoadLayout(FileDef& def, std::vector<int64_t>& serials, std::string& extension) override {
    return LoadFileMeta(db(), def, serials, extension);
  }
  Status PrepareLayout(const std::vector<int64_t>& serials) override;

  std::unique_ptr<StoreScan> NewKeyScan(int64_t serial, catalog::KeyScan which,
                                        Status& status) override {
    const auto path = std::find(serials_.begin(), serials_.end(), serial);
    if (path == serials_.end()) {
      status = kStatusIoError;  // a key this layout does not have
      return nullptr;
    }
    return NewScan(catalog::ScanKey(serial, which, checksums_, serials_), serials_.size(),
                   static_cast<std::size_t>(path - serials_.begin()), status);
  }
  std::unique_ptr<StoreScan> NewIdScan(bool ascending, Status& status) override {
    return NewScan(catalog::ScanIds(ascending, checksums_), 0, 0, status);
  }
  Status ReadRecord(int64_t id, std::string& data, bool& found, bool& hasChecksum,
                    int64_t& checksum) override;
  Status MaxId(int64_t& out) override;
  Status CountRecords(uint64_t& count) override;
  Status CountDistinct(int64_t serial, bool duplicates, uint64_t& count) override;
  Status CountDistinctOfKeys(const std::vector<int64_t>& serials,
                             const std::vector<bool>& duplicates, uint64_t records,
                             std::vector<uint64_t>& counts) override;

  Status Insert(const RecordRow& row) override { return WriteRow(insert_, row); }
  Status Update(const RecordRow& row, bool& found) override {
    const Status status = WriteRow(update_, row);
    found = status == kStatusOk && sqlite3_changes(db()) == 1;
    return status;
  }
  Status Delete(int64_t id, bool& found) override {
    Quiet();
    delete_.Reset();
    delete_.BindInt(1, id);
    const Status status = StepToEnd(delete_);
    found = status == kStatusOk && sqlite3_changes(db()) == 1;
    return status;
  }

  Status GetMeta(std::string_view name, std::string& out, bool& found) override;
  Status PutMeta(std::string_view name, std::span<const uint8_t> value) override {
    Quiet();
    putMeta_.Reset();
    putMeta_.BindText(1, name);
    putMeta_.BindBlob(2, value);
    return StepToEnd(putMeta_);
  }
  Status DeleteMeta(std::string_view name) override {
    Quiet();
    deleteMeta_.Reset();
    deleteMeta_.BindText(1, name);
    return StepToEnd(deleteMeta_);
  }

  Status Begin() override { return Quieted(begin_); }
  Status Commit() override { return Quieted(commit_); }
  void Rollback() override { static_cast<void>(Quieted(rollback_)); }
  Status BeginBatch() override { return Quieted(savepoint_); }
  Status CommitBatch() override { return Quieted(releaseSavepoint_); }
  void RollbackBatch() override {
    static_cast<void>(Quieted(rollbackToSavepoint_));
    static_cast<void>(StepToEnd(releaseSavepoint_));
  }

  Status AddKeyColumn(int64_t serial) override { return Run(db(), catalog::AddKeyColumn(serial)); }
  Status DropKeyColumn(int64_t serial) override {
    return Run(db(), catalog::DropKeyColumn(serial));
  }
  Status CreateKeyIndex(int64_t serial, bool duplicates, bool ifMissing) override {
    return Run(db(), catalog::CreateKeyIndex(serial, duplicates, ifMissing));
  }
  Status DropKeyIndex(int64_t serial) override { return Run(db(), catalog::DropKeyIndex(serial)); }
  Status ReadChunk(int64_t after, int limit, std::vector<ChunkRow>& out) override;
  Status SetKeyColumn(int64_t serial, int64_t id, std::string_view column) override;
  Status InsertKey(int64_t keyNumber, int64_t serial, bool supplemental) override {
    return RunBound(catalog::kInsertKey, {keyNumber, serial, supplemental ? 1 : 0});
  }
  Status DeleteKey(int64_t keyNumber) override {
    return RunBound(catalog::kDeleteKey, {keyNumber});
  }
  Status RenumberKey(int64_t from, int64_t to) override {
    return RunBound(catalog::kRenumberKey, {to, from});
  }

  Status TuneForWriting() override { return Run(db(), catalog::CacheSize(kWriterCacheKiB)); }
  Status TuneForLoad() override {
    if (!loadCheckpoint_) {
      loadCheckpoint_ = BackgroundCheckpoint::Start(db(), path_, kBackgroundCheckpointPages);
    }
    return Run(db(), catalog::CacheSize(kLoadCacheKiB));
  }
  Status TuneForBuild(bool building) override;
  void Checkpoint(bool onlyWhenLarge) override;
  void Close(bool wrote) override {
    // Its connection closes first: the file's own, closing last, then folds the journal in.
    loadCheckpoint_.reset();
    SettleJournalAtClose(db(), path_, wrote);
  }

 private:
  // Every use of the connection comes after the read-ahead helper is quiet.
  void Quiet() const { worker_->Quiet(); }
  sqlite3* db() const {
    Quiet();
    return db_.get();
  }
  Status Quieted(Statement& stmt) {
    Quiet();
    return StepToEnd(stmt);
  }
  // A key's read is given how many keys' columns its rows carry and which is its own; an id
  // scan none.
  std::unique_ptr<StoreScan> NewScan(const std::string& sql, std::size_t keyColumns,
                                     std::size_t path, Status& status);
  Status WriteRow(Statement& write, const RecordRow& row);
  Status RunBound(const char* sql, std::initializer_list<int64_t> values);

  std::string path_;
  Connection db_;
  // Kept by the scans too; quieted before the connection closes.
  std::shared_ptr<ConnectionWorker> worker_ = std::make_shared<ConnectionWorker>();
  // While a load puts its indexes off, and while they are built; ended by any checkpoint of the
  // file's own, the build's end and the close.
  std::unique_ptr<BackgroundCheckpoint> loadCheckpoint_;
  bool readOnly_ = false;
  bool checksums_ = false;
  std::vector<int64_t> serials_;  // one per key, in key order
  Statement insert_, update_, delete_, byId_, maxId_, putMeta_, begin_, commit_, rollback_;
  Statement getMeta_, deleteMeta_, savepoint_, releaseSavepoint_, rollbackToSavepoint_;
  Statement countRecords_;
  std::vector<std::pair<int64_t, Statement>> countDistinct_;  // by serial, prepared on first use
  Statement chunk_;
  Statement setColumn_;
  int64_t setColumnSerial_ = -1;
};

Status SqliteStore::Open(const std::string& path) {
  const Status header = CheckFileHeader(path);
  if (header != kStatusOk) return header;
  path_ = path;
  int rc = OpenDatabase(path, true, kBusyTimeoutMs, db_, readOnly_);
  if (rc != SQLITE_OK) {
    return (rc & 0xFF) == SQLITE_CANTOPEN ? kStatusFileNotFound : StatusOfSqlite(rc);
  }
  // Connection settings only: opening writes nothing into the file.
  const std::string settings = catalog::ConnectionSettings(kCacheKiB, kCheckpointPages);
  if (const Status status = Run(db(), settings); status != kStatusOk) return status;
  int32_t version = 0;
  if (const Status status = ReadFormatVersion(db(), version); status != kStatusOk) return status;
  checksums_ = version >= kFormatVersion;
  return kStatusOk;
}

Status SqliteStore::PrepareLayout(const std::vector<int64_t>& serials) {
  serials_ = serials;
  countDistinct_.clear();
  chunk_ = Statement();
  setColumn_ = Statement();
  setColumnSerial_ = -1;
  struct {
    Statement& stmt;
    std::string sql;
  } const statements[] = {
      {insert_, catalog::InsertRecord(serials, checksums_)},
      {update_, catalog::UpdateRecord(serials, checksums_)},
      {delete_, catalog::kDeleteRecord},
      {byId_, catalog::RecordById(checksums_)},
      {maxId_, catalog::kMaxRecordId},
      {putMeta_, catalog::kPutMeta},
      {begin_, catalog::kBegin},
      {commit_, catalog::kCommit},
      {rollback_, catalog::kRollback},
      {getMeta_, catalog::kGetMeta},
      {deleteMeta_, catalog::kDeleteMeta},
      {savepoint_, catalog::kSavepoint},
      {releaseSavepoint_, catalog::kReleaseSavepoint},
      {rollbackToSavepoint_, catalog::kRollbackToSavepoint},
      {countRecords_, catalog::kCountRecords},
  };
  for (const auto& s : statements) {
    const int rc = s.stmt.Prepare(db(), s.sql);
    if (rc != SQLITE_OK) return StatusOfSqlite(rc);
  }
  return kStatusOk;
}

std::unique_ptr<StoreScan> SqliteStore::NewScan(const std::string& sql, std::size_t keyColumns,
                                                std::size_t path, Status& status) {
  auto scan = std::make_unique<SqliteScan>(checksums_, keyColumns, path, worker_);
  const int rc = scan->Prepare(db(), sql);
  if (rc != SQLITE_OK) {
    status = StatusOfSqlite(rc);
    return nullptr;
  }
  status = kStatusOk;
  return scan;
}

Status SqliteStore::ReadRecord(int64_t id, std::string& data, bool& found, bool& hasChecksum,
                               int64_t& checksum) {
  Quiet();
  byId_.Reset();
  byId_.BindInt(1, id);
  const int rc = byId_.Step();
  found = rc == SQLITE_ROW;
  if (found) {
    const std::span<const uint8_t> bytes = byId_.ColumnBlob(0);
    data.assign(bytes.begin(), bytes.end());
    hasChecksum = checksums_ && !byId_.ColumnIsNull(1);
    checksum = byId_.ColumnInt(1);
  }
  byId_.Reset();
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? kStatusOk : StatusOfSqlite(rc);
}

Status SqliteStore::MaxId(int64_t& out) {
  Quiet();
  const int rc = maxId_.Step();
  out = rc == SQLITE_ROW ? maxId_.ColumnInt(0) : 0;
  maxId_.Reset();
  return rc == SQLITE_ROW ? kStatusOk : StatusOfSqlite(rc);
}

Status SqliteStore::CountRecords(uint64_t& count) {
  Quiet();
  const int rc = countRecords_.Step();
  count = rc == SQLITE_ROW ? static_cast<uint64_t>(countRecords_.ColumnInt(0)) : 0;
  countRecords_.Reset();
  return rc == SQLITE_ROW ? kStatusOk : StatusOfSqlite(rc);
}

Status SqliteStore::CountDistinct(int64_t serial, bool duplicates, uint64_t& count) {
  Quiet();
  auto found = std::find_if(countDistinct_.begin(), countDistinct_.end(),
                            [&](const auto& entry) { return entry.first == serial; });
  if (found == countDistinct_.end()) {
    Statement stmt;
    const int rc = stmt.Prepare(db(), catalog::DistinctValues(serial, duplicates));
    if (rc != SQLITE_OK) return StatusOfSqlite(rc);
    countDistinct_.emplace_back(serial, std::move(stmt));
    found = std::prev(countDistinct_.end());
  }
  return CountDistinctWith(found->second, duplicates, count);
}

Status SqliteStore::CountDistinctOfKeys(const std::vector<int64_t>& serials,
                                        const std::vector<bool>& duplicates, uint64_t records,
                                        std::vector<uint64_t>& counts) {
  // Each walk of a large file's key takes long: side by side, on connections of their own, when
  // this one holds no write of its own that they would not see.
  const auto walks = std::count(duplicates.begin(), duplicates.end(), true);
  if (records >= kSideBySideCountRecords && walks > 1 && sqlite3_get_autocommit(db()) != 0) {
    Status status = kStatusOk;
    if (CountDistinctSideBySide(path_, serials, duplicates, counts, status)) return status;
  }
  return Store::CountDistinctOfKeys(serials, duplicates, records, counts);
}

Status SqliteStore::WriteRow(Statement& write, const RecordRow& row) {
  Quiet();
  write.Reset();
  write.BindInt(1, row.id);
  write.BindBlob(2, row.data);
  for (std::size_t k = 0; k < serials_.size(); ++k) {
    const int index = static_cast<int>(k) + 3;
    if ((*row.present)[k]) {
      write.BindBlob(index, (*row.columns)[k]);
    } else {
      write.BindNull(index);
    }
  }
  if (checksums_) write.BindInt(static_cast<int>(serials_.size()) + 3, row.checksum);
  return StepToEnd(write);
}

Status SqliteStore::GetMeta(std::string_view name, std::string& out, bool& found) {
  Quiet();
  getMeta_.Reset();
  getMeta_.BindText(1, name);
  const int rc = getMeta_.Step();
  found = rc == SQLITE_ROW;
  if (found) {
    const std::span<const uint8_t> value = getMeta_.ColumnBlob(0);
    out.assign(value.begin(), value.end());
  }
  getMeta_.Reset();
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? kStatusOk : StatusOfSqlite(rc);
}

Status SqliteStore::ReadChunk(int64_t after, int limit, std::vector<ChunkRow>& out) {
  Quiet();
  out.clear();
  if (!chunk_.Ready()) {
    const int rc = chunk_.Prepare(db(), catalog::RecordsInChunks(checksums_));
    if (rc != SQLITE_OK) return StatusOfSqlite(rc);
  }
  chunk_.Reset();
  chunk_.BindInt(1, after);
  chunk_.BindInt(2, limit);
  int rc = SQLITE_OK;
  while ((rc = chunk_.Step()) == SQLITE_ROW) {
    ChunkRow row;
    row.id = chunk_.ColumnInt(0);
    const std::span<const uint8_t> bytes = chunk_.ColumnBlob(1);
    row.data.assign(bytes.begin(), bytes.end());
    row.hasChecksum = checksums_ && !chunk_.ColumnIsNull(2);
    row.checksum = chunk_.ColumnInt(2);
    out.push_back(std::move(row));
  }
  chunk_.Reset();
  return rc == SQLITE_DONE ? kStatusOk : StatusOfSqlite(rc);
}

Status SqliteStore::SetKeyColumn(int64_t serial, int64_t id, std::string_view column) {
  Quiet();
  if (setColumnSerial_ != serial) {
    const int rc = setColumn_.Prepare(db(), catalog::SetKeyColumn(serial));
    if (rc != SQLITE_OK) return StatusOfSqlite(rc);
    setColumnSerial_ = serial;
  }
  setColumn_.Reset();
  setColumn_.BindInt(1, id);
  setColumn_.BindBlob(2, column);
  return StepToEnd(setColumn_);
}

Status SqliteStore::RunBound(const char* sql, std::initializer_list<int64_t> values) {
  Statement statement;
  int rc = statement.Prepare(db(), sql);
  int parameter = 0;
  for (const int64_t value : values) {
    if (rc == SQLITE_OK) statement.BindInt(++parameter, value);
  }
  if (rc != SQLITE_OK) return StatusOfSqlite(rc);
  return StepToEnd(statement);
}

Status SqliteStore::TuneForBuild(bool building) {
  // The load's helper goes first: its end gives the connection its own checkpoints back.
  loadCheckpoint_.reset();
  const std::string journal = path_ + std::string(platform::kJournalSuffix);
  if (building && FileBytes(path_) + FileBytes(journal) >= kBuildBackgroundCheckpointFileBytes) {
    loadCheckpoint_ = BackgroundCheckpoint::Start(db(), path_, kBuildBackgroundCheckpointPages);
  }
  // Sorting takes memory beside the cache, once per helper thread: a small cache leaves room.
  const int cache = building ? kBuildCacheKiB : kCacheKiB;
  const int threads = building ? kBuildThreads : 0;
  if (const Status status = Run(db(), catalog::CacheSize(cache)); status != kStatusOk) {
    return status;
  }
  return Run(db(), catalog::SortThreads(threads));
}

void SqliteStore::Checkpoint(bool onlyWhenLarge) {
  loadCheckpoint_.reset();
  if (onlyWhenLarge) {
    // A small journal is left: the checkpoint would cost two syncs.
    if (FileBytes(path_ + std::string(platform::kJournalSuffix)) < kBuildCheckpointBytes) return;
  }
  // Passive: it never waits for other processes and never blocks their writers. Whatever it
  // cannot copy now stays safely in the journal for the next checkpoint.
  sqlite3_wal_checkpoint_v2(db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

}  // namespace

Status OpenSqliteStore(const std::string& path, std::unique_ptr<Store>& out) {
  auto store = std::make_unique<SqliteStore>();
  if (const Status status = store->Open(path); status != kStatusOk) return status;
  out = std::move(store);
  return kStatusOk;
}

Status RemoveWithCompanions(const std::string& path, std::string* why) {
  // The companions first: a file whose companions cannot go is left whole.
  std::vector<std::string> companions{path + std::string(platform::kCreationJournalSuffix)};
  for (const std::string_view suffix : platform::kCompanionSuffixes) {
    companions.push_back(path + std::string(suffix));
  }
  for (const std::string& companion : companions) {
    if (::unlink(companion.c_str()) != 0 && errno != ENOENT && why != nullptr) {
      *why = "cannot remove " + companion + ": " + std::strerror(errno);
      return kStatusIoError;
    }
  }
  if (::unlink(path.c_str()) != 0 && why != nullptr) {
    *why = "cannot remove " + path + ": " + std::strerror(errno);
    return kStatusIoError;
  }
  return kStatusOk;
}

void RemoveJournals(const std::string& path) {
  ::unlink((path + std::string(platform::kJournalSuffix)).c_str());
  ::unlink((path + std::string(platform::kJournalIndexSuffix)).c_str());
}

}  // namespace recmgr
