#include "recmgr/open_file.h"

#include <algorithm>
#include <limits>

#include "recmgr/key_codec.h"
#include "recmgr/key_column.h"
#include "recmgr/record_checksum.h"
#include "recmgr/resident.h"
#include "recmgr/schema.h"
#include "recmgr/status.h"

namespace recmgr {
namespace {

bool IsAscending(KeyScan which) {
  return which == KeyScan::kFirst || which == KeyScan::kAtLeast || which == KeyScan::kAbove;
}

}  // namespace

Status OpenFile::Open(const std::string& path, const FileIdentity& identity,
                      std::unique_ptr<OpenFile>& out) {
  const Status header = CheckFileHeader(path);
  if (header != kStatusOk) return header;

  std::unique_ptr<OpenFile> file(new OpenFile());
  file->path_ = path;
  file->identity_ = identity;
  int rc = OpenDatabase(path, true, kBusyTimeoutMs, file->db_, file->fileReadOnly_);
  if (rc != SQLITE_OK) {
    return (rc & 0xFF) == SQLITE_CANTOPEN ? kStatusFileNotFound : StatusOfSqlite(rc);
  }
  sqlite3* db = file->db();
  // Connection settings only: opening writes nothing into the file.
  const std::string settings = catalog::ConnectionSettings(kCacheKiB, kCheckpointPages);
  rc = Execute(db, settings.c_str());
  if (rc != SQLITE_OK) return StatusOfSqlite(rc);

  int32_t version = 0;
  if (const Status status = ReadFormatVersion(db, version); status != kStatusOk) return status;
  file->checksums_ = version >= kFormatVersion;
  const Status loaded = LoadFileMeta(db, file->def_, file->serials_, file->extension_);
  if (loaded != kStatusOk) return loaded;
  file->keyScans_.resize(file->def_.keys.size() * kKeyScanCount);
  rc = file->PrepareWrites();
  if (rc != SQLITE_OK) return StatusOfSqlite(rc);
  if (const Status deferred = file->LoadDeferredIndexes(); deferred != kStatusOk) return deferred;
  out = std::move(file);
  return kStatusOk;
}

OpenFile::~OpenFile() {
  if (groupOpen_) {
    if (heldByTransaction) {
      RollbackGroup();  // a transaction never ended: none of it may stay
    } else {
      // Every close commits the file's group and ends its load first, and answers a failure
      // (Engine::CloseOp, Engine::CloseEverything); here no caller is left to answer.
      static_cast<void>(CommitGroup());
    }
  }
  static_cast<void>(FinishLoad());
  // The last connection to close checkpoints by itself; this one covers a file that another
  // process still has open.
  if (walToCheckpoint_) {
    ResetScans();
    sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  SettleJournalAtClose(db_.get(), path_, committed_);
}

int OpenFile::PrepareWrites() {
  sqlite3* db = db_.get();
  const std::string insert = catalog::InsertRecord(serials_, checksums_);
  const std::string update = catalog::UpdateRecord(serials_, checksums_);
  struct {
    Statement& stmt;
    std::string sql;
  } const statements[] = {
      {insert_, insert},
      {update_, update},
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
  };
  for (const auto& s : statements) {
    const int rc = s.stmt.Prepare(db, s.sql);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

bool OpenFile::KeyColumn(std::size_t key, std::span<const uint8_t> record, int64_t id,
                         std::string& out) const {
  return StoredKeyColumn(def_, def_.keys[key], record, id, out);
}

std::string OpenFile::PlaceOnKey(std::size_t key, std::span<const uint8_t> record,
                                 int64_t id) const {
  return KeyColumnValue(def_, def_.keys[key], record, id);
}

std::string OpenFile::SearchBound(std::size_t key, std::span<const uint8_t> value,
                                  bool afterAll) const {
  const KeyDef& keyDef = def_.keys[key];
  std::string bound = SortableKey(def_, keyDef, value);
  if (keyDef.duplicates) bound.append(kIdSuffixSize, afterAll ? '\xFF' : '\0');
  return bound;
}

ScanStatement* OpenFile::KeyScanStatement(std::size_t key, KeyScan which, int& rc) {
  auto& slot = keyScans_[key * kKeyScanCount + static_cast<std::size_t>(which)];
  if (!slot) {
    auto scan = std::make_unique<ScanStatement>(IsAscending(which), checksums_);
    rc = scan->Prepare(db_.get(), catalog::ScanKey(serials_[key], which, checksums_));
    if (rc != SQLITE_OK) return nullptr;
    slot = std::move(scan);
  }
  return slot.get();
}

ScanStatement* OpenFile::IdScanStatement(bool ascending, int& rc) {
  auto& slot = idScans_[ascending ? 1 : 0];
  if (!slot) {
    auto scan = std::make_unique<ScanStatement>(ascending, checksums_);
    rc = scan->Prepare(db_.get(), catalog::ScanIds(ascending, checksums_));
    if (rc != SQLITE_OK) return nullptr;
    slot = std::move(scan);
  }
  return slot.get();
}

Status OpenFile::ReadRecord(int64_t id, std::string& out) {
  byId_.Reset();
  byId_.BindInt(1, id);
  const int rc = byId_.Step();
  Status status = kStatusOk;
  if (rc == SQLITE_ROW) {
    const std::span<const uint8_t> data = byId_.ColumnBlob(0);
    out.assign(data.begin(), data.end());
    if (checksums_ && !ChecksumMatches(byId_, 1, id, data)) status = kStatusIoError;  // damaged
  } else {
    status = rc == SQLITE_DONE ? kStatusInvalidRecordPosition : StatusOfSqlite(rc);
  }
  byId_.Reset();
  return status;
}

void OpenFile::BindRecordWrite(Statement& write, int64_t id, std::span<const uint8_t> record) {
  write.Reset();
  write.BindInt(1, id);
  write.BindBlob(2, record);
  columns_.resize(def_.keys.size());  // kept between writes: their storage is reused
  for (std::size_t k = 0; k < def_.keys.size(); ++k) {
    const int index = static_cast<int>(k) + 3;
    if (KeyColumn(k, record, id, columns_[k])) {
      write.BindBlob(index, columns_[k]);
    } else {
      write.BindNull(index);
    }
  }
  if (checksums_) write.BindInt(ChecksumParameter(), RecordChecksum(id, record));
}

Status OpenFile::InsertRecord(std::span<const uint8_t> record, int64_t& id) {
  if (nextId_ > kLastPosition) return kStatusIoError;  // get position could not name it
  id = nextId_;
  BindRecordWrite(insert_, id, record);
  const int rc = insert_.Step();
  insert_.Reset();
  if (rc != SQLITE_DONE) return StatusOfSqlite(rc);
  ++nextId_;
  ++generation_;
  return kStatusOk;
}

Status OpenFile::UpdateRecord(int64_t id, std::span<const uint8_t> record) {
  BindRecordWrite(update_, id, record);
  const int rc = update_.Step();
  update_.Reset();
  if (rc != SQLITE_DONE) return StatusOfSqlite(rc);
  if (sqlite3_changes(db_.get()) != 1) return kStatusInvalidRecordPosition;  // gone meanwhile
  ++generation_;
  return kStatusOk;
}

Status OpenFile::DeleteRecord(int64_t id) {
  delete_.Reset();
  delete_.BindInt(1, id);
  const int rc = delete_.Step();
  delete_.Reset();
  if (rc != SQLITE_DONE) return StatusOfSqlite(rc);
  if (sqlite3_changes(db_.get()) != 1) return kStatusInvalidRecordPosition;  // gone meanwhile
  ++generation_;
  return kStatusOk;
}

Status OpenFile::CountRecords(uint64_t& count) {
  if (!countRecords_.Ready()) {
    const int rc = countRecords_.Prepare(db_.get(), catalog::kCountRecords);
    if (rc != SQLITE_OK) return StatusOfSqlite(rc);
  }
  const int rc = countRecords_.Step();
  count = rc == SQLITE_ROW ? static_cast<uint64_t>(countRecords_.ColumnInt(0)) : 0;
  countRecords_.Reset();
  return rc == SQLITE_ROW ? kStatusOk : StatusOfSqlite(rc);
}

Status OpenFile::CountDistinct(std::size_t key, uint64_t& count) {
  countDistinct_.resize(def_.keys.size());
  Statement& stmt = countDistinct_[key];
  const bool duplicates = def_.keys[key].duplicates;
  if (!stmt.Ready()) {
    // A key with duplicates is read along its index, in order, and a value counted where it
    // differs from the one before it once the id suffix is cut off: one pass, no sorting.
    const int rc = stmt.Prepare(db_.get(), catalog::DistinctValues(serials_[key], duplicates));
    if (rc != SQLITE_OK) return StatusOfSqlite(rc);
  }
  if (!duplicates) {
    const int rc = stmt.Step();
    count = rc == SQLITE_ROW ? static_cast<uint64_t>(stmt.ColumnInt(0)) : 0;
    stmt.Reset();
    return rc == SQLITE_ROW ? kStatusOk : StatusOfSqlite(rc);
  }
  count = 0;
  std::string previous;
  int rc = SQLITE_OK;
  while ((rc = stmt.Step()) == SQLITE_ROW) {
    const std::span<const uint8_t> column = stmt.ColumnBlob(0);
    const std::size_t valueSize = column.size() - std::min(column.size(), kIdSuffixSize);
    const std::string_view value(reinterpret_cast<const char*>(column.data()), valueSize);
    if (count == 0 || value != previous) {
      ++count;
      previous.assign(value);
    }
  }
  stmt.Reset();
  return rc == SQLITE_DONE ? kStatusOk : StatusOfSqlite(rc);
}

Status OpenFile::PutMeta(std::string_view name, std::span<const uint8_t> value) {
  putMeta_.Reset();
  putMeta_.BindText(1, name);
  putMeta_.BindBlob(2, value);
  const int rc = putMeta_.Step();
  putMeta_.Reset();
  if (rc != SQLITE_DONE) return StatusOfSqlite(rc);
  if (name == catalog::kMetaExtension) extension_.assign(value.begin(), value.end());
  return kStatusOk;
}

Status OpenFile::BeginWrite() {
  if (fileReadOnly_) return kStatusAccessDenied;
  if (lostCommit_ != kStatusOk) return lostCommit_;
  ResetScans();  // a read left open must not see the table change under it
  if (groupOpen_) return kStatusOk;
  if (!writerCache_) {
    const std::string cache = catalog::CacheSize(kWriterCacheKiB);
    if (const int set = Execute(db_.get(), cache.c_str()); set != SQLITE_OK) {
      return StatusOfSqlite(set);
    }
    writerCache_ = true;
  }
  int rc = begin_.Step();
  begin_.Reset();
  if (rc != SQLITE_DONE) return StatusOfSqlite(rc);
  // Another process may have written since: ids go on above the highest one there now and
  // above every one handed out before (deleted or rolled back), never reusing one.
  rc = maxId_.Step();
  const int64_t maxId = rc == SQLITE_ROW ? maxId_.ColumnInt(0) : 0;
  maxId_.Reset();
  const Status status = rc == SQLITE_ROW ? ReadHighWater(storedHighWater_) : StatusOfSqlite(rc);
  if (status != kStatusOk) {
    rollback_.Step();
    rollback_.Reset();
    return status;
  }
  // Clamped just past the last position (a crafted file may claim more): inserts then refuse.
  const int64_t highest = std::max({nextId_ - 1, maxId, storedHighWater_});
  nextId_ = std::min(highest, kLastPosition) + 1;
  groupOpen_ = true;
  groupWrites_ = 0;
  groupStart_ = Clock::now();
  return kStatusOk;
}

Status OpenFile::EndWrite() {
  if (++groupWrites_ >= kGroupWrites && !heldByTransaction) return CommitGroup();
  return kStatusOk;
}

Status OpenFile::CommitGroup() {
  if (!groupOpen_) return kStatusOk;
  // The mark goes in with the group's records, once per group: it covers every id the group
  // inserted and every one that was there when it began (all a delete can have removed).
  const int64_t highWater = nextId_ - 1;
  Status status = highWater > storedHighWater_ ? WriteHighWater(highWater) : kStatusOk;
  if (status == kStatusOk) {
    const int rc = commit_.Step();
    commit_.Reset();
    if (rc == SQLITE_DONE) {
      groupOpen_ = false;
      storedHighWater_ = std::max(storedHighWater_, highWater);
      NoteCommit();
      return kStatusOk;
    }
    status = StatusOfSqlite(rc);
  }
  // A commit that fails leaves nothing half-written: roll back, and report the loss now and
  // on every later write and close (the writes it took back were answered 0).
  rollback_.Step();
  rollback_.Reset();
  groupOpen_ = false;
  ++generation_;
  if (lostCommit_ == kStatusOk) lostCommit_ = status;
  return status;
}

void OpenFile::NoteCommit() {
  walToCheckpoint_ = true;
  committed_ = true;
  lastCommit_ = Clock::now();
}

void OpenFile::ResetScans() {
  auto reset = [](ScanStatement* scan) {
    if (scan != nullptr && scan->live()) scan->Release();
  };
  for (auto& scan : keyScans_) reset(scan.get());
  for (auto& scan : idScans_) reset(scan.get());
}

Clock::time_point OpenFile::ReleaseIdleScans(Clock::time_point now) {
  Clock::time_point next = Clock::time_point::max();
  auto release = [&](ScanStatement* scan) {
    if (scan == nullptr || !scan->live()) return;
    if (now - scan->lastUse() >= kReadIdle) {
      scan->Release();
    } else {
      next = std::min(next, scan->lastUse() + kReadIdle);
    }
  };
  for (auto& scan : keyScans_) release(scan.get());
  for (auto& scan : idScans_) release(scan.get());
  return next;
}

Clock::time_point OpenFile::CheckpointIfIdle(Clock::time_point now) {
  if (!walToCheckpoint_ || groupOpen_) return Clock::time_point::max();
  if (now - lastCommit_ < kCheckpointIdle) return lastCommit_ + kCheckpointIdle;
  bool reading = false;
  for (const auto& scan : keyScans_) reading = reading || (scan && scan->live());
  for (const auto& scan : idScans_) reading = reading || (scan && scan->live());
  // A read still open on this connection would hold the checkpoint back: wait until the
  // flusher has released it.
  if (reading) return now + kReadIdle;
  // Passive: it never waits for other processes and never blocks their writers. Whatever it
  // cannot copy now stays safely in the journal for the next checkpoint.
  sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  walToCheckpoint_ = false;
  return Clock::time_point::max();
}

Status OpenFile::TakeDeferredStatus() {
  const Status status = deferredStatus_;
  deferredStatus_ = kStatusOk;
  return status;
}

}  // namespace recmgr
