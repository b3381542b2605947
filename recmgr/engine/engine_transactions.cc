// Transactions: the writes of every file touched between begin and end commit or roll back
// together. Each file has a store of its own (a local file its own database; server files on
// one server share the session's transaction), so end commits them one store after another.
#include <algorithm>

#include "recmgr/engine/engine.h"
#include "recmgr/format/status.h"

namespace recmgr {
namespace {

// Locks given up by updates and deletes inside the transaction go once it has ended, so that
// whoever locks those records next reads what was committed, or what the rollback left.
void ReleaseKeptLocks(std::map<uint32_t, Handle>& handles) {
  for (auto& [number, handle] : handles) handle.locks.ReleaseKept();
}

}  // namespace

Status Engine::StartWrite(const std::shared_ptr<OpenFile>& file) {
  if (file->BuildDue()) {
    if (const Status status = file->FinishLoad(true); status != kStatusOk) return status;
  }
  if (!inTransaction_ || file->heldByTransaction) return file->BeginWrite();
  // A group opened before the transaction began is not part of it.
  if (const Status status = file->CommitGroup(); status != kStatusOk) return status;
  if (const Status status = file->BeginWrite(); status != kStatusOk) return status;
  file->heldByTransaction = true;
  transactionFiles_.push_back(file);
  return kStatusOk;
}

Status Engine::BeginTransactionOp() {
  if (inTransaction_) return kStatusTransactionActive;
  // The transaction starts from a clean state: every group written so far is committed, and
  // every load has built the indexes it put off.
  Status result = kStatusOk;
  for (auto& [identity, file] : files_) {
    const Status status = file->FinishLoad();
    if (result == kStatusOk) result = status;
  }
  if (result != kStatusOk) return result;
  inTransaction_ = true;
  return kStatusOk;
}

Status Engine::EndTransactionOp() {
  if (!inTransaction_) return kStatusNoTransaction;
  inTransaction_ = false;
  // Once one commit fails, the files after it roll back: as much as can be kept together is.
  Status result = kStatusOk;
  for (const std::shared_ptr<OpenFile>& file : transactionFiles_) {
    file->heldByTransaction = false;
    if (result == kStatusOk) {
      result = file->CommitGroup();
    } else {
      file->RollbackGroup();
    }
  }
  transactionFiles_.clear();
  ReleaseKeptLocks(handles_);
  return result;
}

Status Engine::AbortTransactionOp() {
  if (!inTransaction_) return kStatusNoTransaction;
  AbortTransaction();
  return kStatusOk;
}

void Engine::AbortTransaction() {
  for (const std::shared_ptr<OpenFile>& file : transactionFiles_) {
    file->RollbackGroup();
    file->heldByTransaction = false;
  }
  ReleaseKeptLocks(handles_);
  for (auto& [number, handle] : handles_) {
    if (!handle.position.onRecord) continue;
    if (std::find(transactionFiles_.begin(), transactionFiles_.end(), handle.file) ==
        transactionFiles_.end()) {
      continue;
    }
    // A record the abort took back is no current record (its place stays); one that is back
    // as it was before gives its place from those values again.
    std::string record;
    if (ReadCurrentRecord(handle, record) != kStatusOk || handle.position.path < 0) continue;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(record.data()),
                                         record.size());
    if (bytes.size() != handle.file->def().recordLength) continue;
    handle.position.keyColumn = handle.file->PlaceOnKey(
        static_cast<std::size_t>(handle.position.path), bytes, handle.position.recordId);
  }
  transactionFiles_.clear();
  inTransaction_ = false;
}

}  // namespace recmgr
