// Insert, update and delete.
#include <cstring>

#include "recmgr/engine/engine.h"
#include "recmgr/format/key_codec.h"
#include "recmgr/format/status.h"

namespace recmgr {
namespace {

std::span<const uint8_t> RecordIn(const CallArgs& args) {
  return {args.data.data(), static_cast<std::size_t>(args.dataLen)};
}

// What every insert and update checks before it touches the file.
Status CheckWrite(const Handle& handle, const CallArgs& args) {
  const FileDef& def = handle.file->def();
  if (!handle.mayWrite()) return kStatusAccessDenied;
  if (static_cast<std::size_t>(args.dataLen) != def.recordLength) return kStatusDataLengthWrong;
  if (args.keyNum >= def.keys.size()) return kStatusInvalidKeyNumber;
  if (args.key.size() < def.keys[args.keyNum].length) return kStatusKeyBufferTooShort;
  return kStatusOk;
}

// The written record becomes the current one on the key given, its key value handed back.
void PlaceOnWritten(Handle& handle, const CallArgs& args, int64_t id) {
  PlaceOnRecord(handle, args.keyNum, RecordIn(args), id, args.key);
}

// A write that found no record at the handle's position: another process deleted it meanwhile.
Status Gone(Handle& handle, Status status) {
  if (status != kStatusInvalidRecordPosition) return status;
  handle.position.onRecord = false;
  return kStatusInvalidPositioning;
}

// An update or delete holds its record from the moment the file's write lock is held until
// the change is committed (inside a transaction, until the transaction ends): whoever locked
// the record meanwhile would read it as committed, without the change, and could overwrite it.
// A hold taken outside a transaction goes when the call ends, after the commit. A write that
// fails changed nothing: what its hold added goes with the call, also inside a transaction.
class WriteHold {
 public:
  WriteHold(Handle& handle, uint32_t position)
      : locks_(handle.locks), position_(position), temporary_(!handle.file->heldByTransaction) {}
  WriteHold(const WriteHold&) = delete;
  WriteHold& operator=(const WriteHold&) = delete;
  ~WriteHold() {
    if (taken_ && (temporary_ || (!kept_ && !keptBefore_))) locks_.ReleaseWriteHold(position_);
  }
  // 0, or 84 when another handle locks the record now.
  Status Take() {
    keptBefore_ = locks_.Keeps(position_);
    const Status status = locks_.HoldForWrite(position_, !temporary_);
    taken_ = status == kStatusOk;
    return status;
  }
  // The write succeeded: inside a transaction the record stays held until it ends.
  void Keep() { kept_ = true; }

 private:
  HandleLocks& locks_;
  uint32_t position_;
  bool temporary_;
  bool taken_ = false;
  bool keptBefore_ = false;  // an earlier write of the transaction holds it already
  bool kept_ = false;
};

// Ends an update or delete of the record at `position`, which the handle held a lock on before
// (`heldBefore`) or not. The change is committed at once when someone may lock the record next:
// the handle lets go of its single lock on it, or it held no lock (the hold goes when the call
// returns, and any process, also one that opens the file only now, could then lock the record
// and read it without the change). Inside a transaction the end commits, and the record stays
// locked until then.
Status EndRecordWrite(Handle& handle, uint32_t position, bool heldBefore) {
  OpenFile& file = *handle.file;
  if (file.heldByTransaction) {
    handle.locks.KeepSingleOn(position);
    return file.EndWrite();
  }
  if (handle.locks.single() == position) {
    const Status committed = file.CommitGroup();
    handle.locks.ReleaseSingleOn(position);
    return committed;
  }
  if (!heldBefore) return file.CommitGroup();
  return file.EndWrite();
}

}  // namespace

Status Engine::StartInsert(Handle& handle) {
  OpenFile& file = *handle.file;
  // Another process that opens the file during the load ends it at the next group: the load
  // builds the indexes it put off, so that the other process's reads through them are fast.
  if (file.DefersIndex() && !file.groupOpen() && handle.locks.OpenInOtherProcess()) {
    if (const Status status = file.FinishLoad(); status != kStatusOk) return status;
  }
  if (const Status status = StartWrite(handle.file); status != kStatusOk) return status;
  if (const Status status = file.LearnPositions(); status != kStatusOk) return status;
  if (file.MayDeferIndexes() && !handle.locks.OpenInOtherProcess()) return file.DeferIndexes();
  return kStatusOk;
}

Status Engine::InsertOp(CallArgs& args) {
  Handle* handle = nullptr;
  if (const Status status = Resolve(args.pos, handle); status != kStatusOk) return status;
  if (const Status status = CheckWrite(*handle, args); status != kStatusOk) return status;
  OpenFile& file = *handle->file;
  if (const Status status = StartInsert(*handle); status != kStatusOk) return status;
  int64_t id = 0;
  if (const Status status = file.InsertRecord(RecordIn(args), id); status != kStatusOk) {
    return status;
  }
  PlaceOnWritten(*handle, args, id);
  return file.EndWrite();
}

Status Engine::ChangeCurrentRecord(Handle& handle, const RecordChange& what) {
  std::string current;
  const auto bytes = [&current] {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(current.data()),
                                    current.size());
  };
  if (const Status status = ReadCurrentRecord(handle, current); status != kStatusOk) return status;
  if (what.precheck) {
    if (const Status status = what.precheck(); status != kStatusOk) return status;
  }
  const auto position = static_cast<uint32_t>(handle.position.recordId);
  if (handle.locks.LockedByOther(position)) return kStatusRecordLocked;
  if (what.check) {
    if (const Status status = what.check(bytes()); status != kStatusOk) return status;
  }
  if (const Status status = StartWrite(handle.file); status != kStatusOk) return status;
  // Checked again now that the write lock is held: another process may have locked the record
  // while this one waited for it.
  const bool heldBefore = handle.locks.Holds(position);
  if (!heldBefore) {
    if (const Status status = handle.file->HoldWriteLock(); status != kStatusOk) return status;
  }
  WriteHold hold(handle, position);
  if (const Status status = hold.Take(); status != kStatusOk) return status;
  // Read again as well when the change depends on the record: another process may have changed
  // or deleted it since, unless this handle held its lock all along (no one else may write a
  // locked record).
  if (what.checkAgainWhenHeld && what.check && !heldBefore) {
    if (const Status status = ReadCurrentRecord(handle, current); status != kStatusOk) {
      return status;
    }
    if (const Status status = what.check(bytes()); status != kStatusOk) return status;
  }
  // A change that EndRecordWrite commits at once may be sent with its commit, and with the
  // release of the single lock it lets go; a change that fails keeps that lock.
  OpenFile& file = *handle.file;
  const bool commitsAtOnce =
      !file.heldByTransaction && (handle.locks.single() == position || !heldBefore);
  const bool letsGo = commitsAtOnce && handle.locks.single() == position;
  if (letsGo) handle.locks.ReleaseSingleWithCommit(position);
  file.CommitWithChange(commitsAtOnce);
  const Status changed = what.change(handle.position.recordId);
  file.CommitWithChange(false);
  if (changed != kStatusOk) {
    if (letsGo) handle.locks.KeepSingleAfterAll(position);
    return Gone(handle, changed);
  }
  hold.Keep();
  return EndRecordWrite(handle, position, heldBefore);
}

Status Engine::UpdateOp(CallArgs& args) {
  Handle* handle = nullptr;
  if (const Status status = Resolve(args.pos, handle); status != kStatusOk) return status;
  if (!handle->mayWrite()) return kStatusAccessDenied;
  OpenFile& file = *handle->file;
  RecordChange update;
  update.precheck = [&] { return CheckWrite(*handle, args); };
  // The keys that may not change are compared with what is there now.
  update.check = [&](std::span<const uint8_t> current) {
    for (const KeyDef& key : file.def().keys) {
      if (!key.modifiable && KeyValue(key, current) != KeyValue(key, RecordIn(args))) {
        return kStatusKeyNotModifiable;
      }
    }
    return kStatusOk;
  };
  update.checkAgainWhenHeld = true;
  update.change = [&](int64_t id) {
    const Status status = file.UpdateRecord(id, RecordIn(args));
    if (status == kStatusOk) PlaceOnWritten(*handle, args, id);
    return status;
  };
  return ChangeCurrentRecord(*handle, update);
}

Status Engine::DeleteOp(CallArgs& args) {
  Handle* handle = nullptr;
  if (const Status status = Resolve(args.pos, handle); status != kStatusOk) return status;
  if (!handle->mayWrite()) return kStatusAccessDenied;
  RecordChange deletion;
  deletion.change = [&](int64_t id) {
    const Status status = handle->file->DeleteRecord(id);
    if (status == kStatusOk) {
      // The deleted record's place stays the position: next and previous go on from it.
      handle->position.onRecord = false;
      handle->scan = nullptr;
    }
    return status;
  };
  return ChangeCurrentRecord(*handle, deletion);
}

}  // namespace recmgr
