#include "recmgr/engine/open_file.h"

#include <algorithm>
#include <limits>

#include "recmgr/format/key_codec.h"
#include "recmgr/format/key_column.h"
#include "recmgr/format/record_checksum.h"
#include "recmgr/format/status.h"
#include "recmgr/resident.h"

namespace recmgr {
namespace {

bool IsAscending(KeyScan which) {
  return which == KeyScan::kFirst || which == KeyScan::kAtLeast || which == KeyScan::kAbove;
}

}  // namespace

Status OpenFile::Open(std::unique_ptr<Store> store, const std::string& path,
                      const FileIdentity& identity, std::unique_ptr<OpenFile>& out) {
  std::unique_ptr<OpenFile> file(new OpenFile());
  file->path_ = path;
  file->identity_ = identity;
  file->store_ = std::move(store);
  file->store_->SetTransactionListener(file.get());
  file->fileReadOnly_ = file->store_->readOnly();
  file->checksums_ = file->store_->checksums();
  const Status loaded = file->store_->LoadLayout(file->def_, file->serials_, file->extension_);
  if (loaded != kStatusOk) return loaded;
  file->keyScans_.resize(file->def_.keys.size() * kKeyScanCount);
  if (const Status status = file->store_->PrepareLayout(file->serials_); status != kStatusOk) {
    return status;
  }
  if (const Status deferred = file->LoadDeferredIndexes(); deferred != kStatusOk) return deferred;
  file->seenEpoch = file->store_->connectionEpoch();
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
  ResetScans();
  if (walToCheckpoint_) store_->Checkpoint(false);
  // Scans go before their store.
  for (auto& scan : keyScans_) scan.reset();
  for (auto& scan : idScans_) scan.reset();
  store_->Close(committed_);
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

ScanStatement* OpenFile::KeyScanStatement(std::size_t key, KeyScan which, Status& status) {
  auto& slot = keyScans_[key * kKeyScanCount + static_cast<std::size_t>(which)];
  if (!slot) {
    std::unique_ptr<StoreScan> rows = store_->NewKeyScan(serials_[key], which, status);
    if (!rows) return nullptr;
    rows->CheckRowsAhead(std::make_shared<const RowCheck>(RowCheck{def_, checksums_, key}));
    slot = std::make_unique<ScanStatement>(std::move(rows), IsAscending(which));
  }
  status = kStatusOk;
  return slot.get();
}

ScanStatement* OpenFile::IdScanStatement(bool ascending, Status& status) {
  auto& slot = idScans_[ascending ? 1 : 0];
  if (!slot) {
    std::unique_ptr<StoreScan> rows = store_->NewIdScan(ascending, status);
    if (!rows) return nullptr;
    rows->CheckRowsAhead(
        std::make_shared<const RowCheck>(RowCheck{def_, checksums_, std::nullopt}));
    slot = std::make_unique<ScanStatement>(std::move(rows), ascending);
  }
  status = kStatusOk;
  return slot.get();
}

Status OpenFile::ReadRecord(int64_t id, std::string& out) {
  bool found = false;
  bool hasChecksum = false;
  int64_t checksum = 0;
  const Status status = store_->ReadRecord(id, out, found, hasChecksum, checksum);
  if (status != kStatusOk) return status;
  if (!found) return kStatusInvalidRecordPosition;
  const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(out.data()), out.size());
  if (checksums_ && (!hasChecksum || checksum != RecordChecksum(id, data))) {
    return kStatusIoError;  // damaged
  }
  return kStatusOk;
}

RecordRow OpenFile::RowToWrite(int64_t id, std::span<const uint8_t> record) {
  columns_.resize(def_.keys.size());  // kept between writes: their storage is reused
  present_.resize(def_.keys.size());
  for (std::size_t k = 0; k < def_.keys.size(); ++k) {
    present_[k] = KeyColumn(k, record, id, columns_[k]);
  }
  RecordRow row;
  row.id = id;
  row.data = record;
  row.columns = &columns_;
  row.present = &present_;
  if (checksums_) row.checksum = RecordChecksum(id, record);
  return row;
}

Status OpenFile::LearnPositions() {
  if (positionsKnown_ || !groupOpen_) return kStatusOk;
  // Another process may have written since: ids go on above the highest one there now and
  // above every one handed out before (deleted or rolled back), never reusing one. The group
  // holds the file's write lock, so no one else hands one out meanwhile.
  int64_t maxId = 0;
  Status status = store_->MaxId(maxId);
  if (status == kStatusOk) status = ReadHighWater(storedHighWater_);
  if (status != kStatusOk) return status;
  // Clamped just past the last position (a crafted file may claim more): inserts then refuse.
  const int64_t highest = std::max({nextId_ - 1, maxId, storedHighWater_});
  nextId_ = std::min(highest, kLastPosition) + 1;
  positionsKnown_ = true;
  return kStatusOk;
}

Status OpenFile::InsertRecord(std::span<const uint8_t> record, int64_t& id) {
  if (const Status status = LearnPositions(); status != kStatusOk) return status;
  if (nextId_ > kLastPosition) return kStatusIoError;  // get position could not name it
  id = nextId_;
  if (const Status status = store_->Insert(RowToWrite(id, record)); status != kStatusOk) {
    return status;
  }
  ++nextId_;
  ++generation_;
  return kStatusOk;
}

Status OpenFile::UpdateRecord(int64_t id, std::span<const uint8_t> record) {
  bool found = false;
  if (const Status status = store_->Update(RowToWrite(id, record), found); status != kStatusOk) {
    return status;
  }
  if (!found) return kStatusInvalidRecordPosition;  // gone meanwhile
  ++generation_;
  return kStatusOk;
}

Status OpenFile::DeleteRecord(int64_t id) {
  bool found = false;
  if (const Status status = store_->Delete(id, found); status != kStatusOk) return status;
  if (!found) return kStatusInvalidRecordPosition;  // gone meanwhile
  ++generation_;
  return kStatusOk;
}

Status OpenFile::CountRecords(uint64_t& count) {
  return store_->CountRecords(count);
}

Status OpenFile::CountDistinctOfKeys(uint64_t records, std::vector<uint64_t>& counts) {
  std::vector<bool> duplicates;
  for (const KeyDef& key : def_.keys) duplicates.push_back(key.duplicates);
  return store_->CountDistinctOfKeys(serials_, duplicates, records, counts);
}

Status OpenFile::PutMeta(std::string_view name, std::span<const uint8_t> value) {
  if (const Status status = store_->PutMeta(name, value); status != kStatusOk) return status;
  if (name == catalog::kMetaExtension) extension_.assign(value.begin(), value.end());
  return kStatusOk;
}

Status OpenFile::BeginWrite() {
  if (fileReadOnly_) return kStatusAccessDenied;
  if (lostCommit_ != kStatusOk) return lostCommit_;
  ResetScans();  // a read left open must not see the table change under it
  if (groupOpen_) return kStatusOk;
  if (!writerCache_) {
    if (const Status status = store_->TuneForWriting(); status != kStatusOk) return status;
    writerCache_ = true;
  }
  if (const Status status = store_->Begin(); status != kStatusOk) return status;
  positionsKnown_ = false;  // learnt by the group's first insert
  groupOpen_ = true;
  groupWrites_ = 0;
  groupStart_ = Clock::now();
  return kStatusOk;
}

Status OpenFile::HoldWriteLock() {
  return store_->HoldWriteLock();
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
    status = store_->Commit();
    if (status == kStatusOk) {
      groupOpen_ = false;
      storedHighWater_ = std::max(storedHighWater_, highWater);
      NoteCommit();
      return kStatusOk;
    }
  }
  // A commit that fails leaves nothing half-written: roll back, and report the loss now and
  // on every later write and close (the writes it took back were answered 0).
  store_->Rollback();
  groupOpen_ = false;
  ++generation_;
  // Writes that went with a broken server connection are told as such, and not for ever: the
  // engine clears it once the connection is made anew (ConnectionRemade).
  if (status != kStatusCommitUnknown && store_->connectionLost()) status = kStatusConnectionRemade;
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
    const Clock::time_point unused = scan->UnusedSince(now);
    if (now - unused >= kReadIdle) {
      scan->Release();
    } else {
      next = std::min(next, unused + kReadIdle);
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
  store_->Checkpoint(false);
  walToCheckpoint_ = false;
  return Clock::time_point::max();
}

Status OpenFile::TakeDeferredStatus() {
  const Status status = deferredStatus_;
  deferredStatus_ = kStatusOk;
  return status;
}

}  // namespace recmgr
