// OpenFile: meta values, batches of writes, undoing a group, and reloading after a layout change.
#include <algorithm>
#include <charconv>

#include "recmgr/engine/open_file.h"
#include "recmgr/format/file_format.h"
#include "recmgr/format/status.h"

namespace recmgr {
// Answers 0 with `out` zero when the row is absent. A row that is there must be one whole
// non-negative decimal number: "120" gives 120, while "", "12x" and "-3" are I/O errors, since a
// wrong mark could hand out a position again.
Status OpenFile::ReadHighWater(int64_t& out) {
  std::string text;
  bool found = false;
  if (const Status status = GetMeta(catalog::kMetaHighWater, text, found); status != kStatusOk) {
    return status;
  }
  out = 0;
  if (!found) return kStatusOk;  // a file no write group has committed to yet
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, out);
  if (error != std::errc() || stop != end || out < 0) return kStatusIoError;
  return kStatusOk;
}

Status OpenFile::WriteHighWater(int64_t value) {
  const std::string text = std::to_string(value);
  return PutMeta(catalog::kMetaHighWater,
                 {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

Status OpenFile::GetMeta(std::string_view name, std::string& out, bool& found) {
  return store_->GetMeta(name, out, found);
}

Status OpenFile::DeleteMeta(std::string_view name) {
  return store_->DeleteMeta(name);
}

Status OpenFile::BeginTransaction() {
  return store_->BeginAlone();
}

// Stores the mark inside the transaction about to commit, so both land together. With nextId_ 41
// and a stored mark of 37 it writes 40; a group that handed out nothing new writes nothing.
Status OpenFile::BeforeSharedCommit() {
  if (!groupOpen_) return kStatusOk;
  const int64_t highWater = nextId_ - 1;
  return highWater > storedHighWater_ ? WriteHighWater(highWater) : kStatusOk;
}

// Only bookkeeping is left here, as the store has already ended the transaction. When it did not
// commit, the scans and generation move on, and the first failure is the one lostCommit_ keeps.
void OpenFile::SharedTransactionEnded(bool committed, Status cause) {
  if (!groupOpen_) return;
  groupOpen_ = false;
  if (committed) {
    storedHighWater_ = std::max(storedHighWater_, nextId_ - 1);
    NoteCommit();
    return;
  }
  ResetScans();
  ++generation_;
  // A group that a broken connection took before any write of it was answered lost nothing.
  if (cause == kStatusConnectionRemade && groupWrites_ == 0) return;
  if (cause != kStatusOk && lostCommit_ == kStatusOk) lostCommit_ = cause;
}

// Only the two statuses that stem from the connection are cleared; a commit lost for another
// reason goes on blocking writes.
void OpenFile::ConnectionRemade() {
  if (lostCommit_ == kStatusConnectionRemade || lostCommit_ == kStatusCommitUnknown) {
    lostCommit_ = kStatusOk;
  }
  lossNoted = false;
  seenEpoch = store_->connectionEpoch();
  positionsKnown_ = false;
  ResetScans();
  ++generation_;
}

Status OpenFile::CommitTransaction() {
  return store_->Commit();
}

void OpenFile::RollbackTransaction() {
  store_->Rollback();
}

Status OpenFile::BeginBatch() {
  // A batch inserts: its rollback must give back positions learnt before it.
  if (const Status status = LearnPositions(); status != kStatusOk) return status;
  batchNextId_ = nextId_;
  return store_->BeginBatch();
}

Status OpenFile::CommitBatch() {
  return store_->CommitBatch();
}

// The scans let go before the store undoes the rows they may stand on. If the batch began with
// nextId_ 51 and moved it to 54, it is 51 again.
void OpenFile::RollbackBatch() {
  ResetScans();
  store_->RollbackBatch();
  nextId_ = batchNextId_;
  ++generation_;
}

void OpenFile::RollbackGroup() {
  if (!groupOpen_) return;
  ResetScans();
  store_->Rollback();
  groupOpen_ = false;
  ++generation_;
}

// Loads into locals first, so a failed load leaves the old definition, serials and extension in
// place.
Status OpenFile::Reload() {
  ResetScans();
  FileDef def;
  std::vector<int64_t> serials;
  std::string extension;
  if (const Status status = store_->LoadLayout(def, serials, extension); status != kStatusOk) {
    return status;
  }
  def_ = std::move(def);
  serials_ = std::move(serials);
  extension_ = std::move(extension);
  // Clearing before resizing destroys the old statements; resizing alone would keep those of keys
  // whose number or column may have changed.
  keyScans_.clear();
  keyScans_.resize(def_.keys.size() * kKeyScanCount);
  ++generation_;
  return store_->PrepareLayout(serials_);
}

}  // namespace recmgr
