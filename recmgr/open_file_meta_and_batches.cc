// OpenFile: meta values, batches of writes, undoing a group, and reloading after a layout change.
#include <charconv>

#include "recmgr/catalog.h"
#include "recmgr/open_file.h"
#include "recmgr/schema.h"
#include "recmgr/status.h"

namespace recmgr {
// Stores named meta values and undoes or completes writes at three levels: plain transaction,
// write group and savepoint batch. The statements stepped here come from PrepareWrites and are
// reset at once, so none stays open. Undoing a batch or a group also releases the scans and raises
// generation_, while Reload rebuilds what depends on the keys.
Status OpenFile::ReadHighWater(int64_t& out) {
  std::string text;
  bool found = false;
  if (const Status status = GetMeta(catalog::kMetaHighWater, text, found); status != kStatusOk) {
    return status;
  }
  out = 0;
  if (!found) return kStatusOk;  // a file no write group has committed to yet
  const char* end = text.data() + text.size();
  // The whole text must be one number from 0 up: "12x" stops at the x, and empty or overflowing
  // text sets error, so these are refused.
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
  getMeta_.Reset();
  getMeta_.BindText(1, name);
  const int rc = getMeta_.Step();
  found = rc == SQLITE_ROW;
  if (found) {
    const std::span<const uint8_t> value = getMeta_.ColumnBlob(0);
    // Copied before the reset, because SQLite's column memory does not outlive it.
    out.assign(value.begin(), value.end());
  }
  getMeta_.Reset();
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? kStatusOk : StatusOfSqlite(rc);
}

Status OpenFile::DeleteMeta(std::string_view name) {
  deleteMeta_.Reset();
  deleteMeta_.BindText(1, name);
  const int rc = deleteMeta_.Step();
  deleteMeta_.Reset();
  return rc == SQLITE_DONE ? kStatusOk : StatusOfSqlite(rc);
}

// Unlike BeginWrite, this leaves groupOpen_ and nextId_ alone; SQLite refuses it inside an open
// transaction.
Status OpenFile::BeginTransaction() {
  const int rc = begin_.Step();
  begin_.Reset();
  return rc == SQLITE_DONE ? kStatusOk : StatusOfSqlite(rc);
}

Status OpenFile::CommitTransaction() {
  const int rc = commit_.Step();
  commit_.Reset();
  return rc == SQLITE_DONE ? kStatusOk : StatusOfSqlite(rc);
}

void OpenFile::RollbackTransaction() {
  rollback_.Step();
  rollback_.Reset();
}

Status OpenFile::BeginBatch() {
  const int rc = savepoint_.Step();
  savepoint_.Reset();
  // There is one saved id, so a nested BeginBatch would overwrite it.
  batchNextId_ = nextId_;
  return rc == SQLITE_DONE ? kStatusOk : StatusOfSqlite(rc);
}

Status OpenFile::CommitBatch() {
  const int rc = releaseSavepoint_.Step();
  releaseSavepoint_.Reset();
  return rc == SQLITE_DONE ? kStatusOk : StatusOfSqlite(rc);
}

void OpenFile::RollbackBatch() {
  ResetScans();
  rollbackToSavepoint_.Step();
  rollbackToSavepoint_.Reset();
  // Rolling back to a savepoint leaves it on SQLite's stack, so it is released too.
  releaseSavepoint_.Step();
  releaseSavepoint_.Reset();
  nextId_ = batchNextId_;
  ++generation_;
}

// nextId_ is not wound back here, unlike in RollbackBatch, so the undone group's ids are not
// handed out again.
void OpenFile::RollbackGroup() {
  if (!groupOpen_) return;
  ResetScans();
  rollback_.Step();
  rollback_.Reset();
  groupOpen_ = false;
  ++generation_;
}

Status OpenFile::Reload() {
  ResetScans();
  // Loaded into locals first, so a failed load leaves the old layout in place.
  FileDef def;
  std::vector<int64_t> serials;
  std::string extension;
  if (const Status status = LoadFileMeta(db_.get(), def, serials, extension); status != kStatusOk) {
    return status;
  }
  def_ = std::move(def);
  serials_ = std::move(serials);
  extension_ = std::move(extension);
  keyScans_.clear();
  keyScans_.resize(def_.keys.size() * kKeyScanCount);
  countDistinct_.clear();
  ++generation_;
  const int rc = PrepareWrites();
  return rc == SQLITE_OK ? kStatusOk : StatusOfSqlite(rc);
}

}  // namespace recmgr
