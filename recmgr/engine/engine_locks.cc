// Record locks: reads and steps with a lock bias, and unlock.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "recmgr/engine/engine.h"
#include "recmgr/format/op_codes.h"
#include "recmgr/format/status.h"
#include "rmcall/little_endian.h"
#include "rmcall/operations.h"

namespace recmgr {
namespace {

// The lock biases are whole hundreds, the first of them one hundred.
constexpr int16_t kBiasStep = rmcall::kBiasSingleWait;
static_assert(rmcall::kBiasSingleNoWait == 2 * kBiasStep &&
              rmcall::kBiasMultipleWait == 3 * kBiasStep &&
              rmcall::kBiasMultipleNoWait == 4 * kBiasStep && rmcall::kBiasKeyOnly < kBiasStep);

// Retrieval and step codes, the ones a lock bias may go with.
bool TakesLock(int16_t base) {
  return IsKeyedGet(base) || base == rmcall::kOpGetDirect || IsStep(base) || IsExtendedRead(base);
}

// What a read may overwrite in the caller's buffers, to put back when its lock is refused.
struct SavedBuffers {
  std::vector<uint8_t> data;
  int16_t dataLen = 0;
  std::vector<uint8_t> key;

  explicit SavedBuffers(const CallArgs& args)
      : data(args.data.begin(), args.data.begin() + args.dataLen),
        dataLen(args.dataLen),
        key(args.key.begin(), args.key.end()) {}
  void PutBack(CallArgs& args) const {
    std::copy(data.begin(), data.end(), args.data.begin());
    args.dataLen = dataLen;
    std::copy(key.begin(), key.end(), args.key.begin());
  }
};

bool Holds(const HandleLocks& locks, LockKind kind, uint32_t position) {
  return kind == LockKind::kMultiple ? locks.multiple().count(position) != 0
                                     : locks.single() == position;
}

// Reads the record the handle stands on again, by its position and outside any read left open,
// and tells whether it is still what the read returned (`same`): another process may have
// changed or deleted it before the lock was granted. 0, or an I/O status. The record as read
// now is kept as the handle's locked record.
Status StillAsRead(Handle& handle, bool keyOnly, const CallArgs& args, bool& same) {
  OpenFile& file = *handle.file;
  file.ResetScans();  // an open read would answer from the file as it was when it began
  same = false;
  handle.hasLockedRecord = false;
  std::string& now = handle.lockedRecord;
  const Status status = file.ReadRecord(handle.position.recordId, now);
  if (status == kStatusInvalidRecordPosition) return kStatusOk;  // deleted meanwhile
  if (status != kStatusOk) return status;
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(now.data()), now.size());
  if (keyOnly) {
    same = handle.position.path >= 0 &&
           file.PlaceOnKey(static_cast<std::size_t>(handle.position.path), bytes,
                           handle.position.recordId) == handle.position.keyColumn;
  } else {
    same = bytes.size() <= args.data.size() &&
           std::equal(bytes.begin(), bytes.end(), args.data.begin());
  }
  handle.hasLockedRecord = same;
  handle.lockedId = handle.position.recordId;
  handle.lockedGeneration = file.generation();
  return kStatusOk;
}

// The record a read returned while the handle held its lock, kept as the handle's locked
// record (a key-only read returned none).
void KeepAsLockedRecord(Handle& handle, bool keyOnly, const CallArgs& args) {
  handle.hasLockedRecord = !keyOnly;
  if (keyOnly) return;
  handle.lockedRecord.assign(reinterpret_cast<const char*>(args.data.data()),
                             static_cast<std::size_t>(args.dataLen));
  handle.lockedId = handle.position.recordId;
  handle.lockedGeneration = handle.file->generation();
}

void Release(HandleLocks& locks, LockKind kind, uint32_t position) {
  if (kind == LockKind::kMultiple) {
    locks.UnlockMultiple(position);
  } else if (locks.single() == position) {
    locks.UnlockSingle();
  }
}

}  // namespace

Status Engine::BiasedOp(int16_t op, CallArgs& args) {
  const int bias = op - op % kBiasStep;
  if (bias > rmcall::kBiasMultipleNoWait) return kStatusInvalidOperation;
  const bool multiple = bias >= rmcall::kBiasMultipleWait;
  const bool waits = bias == rmcall::kBiasSingleWait || bias == rmcall::kBiasMultipleWait;
  const LockRequest lock{multiple ? LockKind::kMultiple : LockKind::kSingle, waits};
  auto base = static_cast<int16_t>(op % kBiasStep);
  const bool keyOnly = IsKeyedGet(static_cast<int16_t>(base - rmcall::kBiasKeyOnly));
  if (keyOnly) base = static_cast<int16_t>(base - rmcall::kBiasKeyOnly);
  if (!TakesLock(base)) return kStatusInvalidOperation;
  if (IsExtendedRead(base)) return ExtendedReadOp(base, &lock, args);

  Handle* handle = nullptr;
  if (const Status status = Resolve(args.pos, handle); status != kStatusOk) return status;
  const SavedBuffers buffers(args);
  const auto read = [&]() RECMGR_REQUIRES(mutex_) {
    if (base == rmcall::kOpGetDirect) return GetDirectOp(args);
    if (IsStep(base)) return StepOp(base, args);
    return KeyedGet(base, keyOnly, args);
  };

  // A lock obtained by waiting, or granted on a record that had changed, kept only if the read
  // done afterwards lands on the same record.
  std::optional<uint32_t> waited;
  for (;;) {
    const Position before = handle->position;
    handle->file->ResetScans();  // a lock is granted only on the record as committed now
    Status status = read();
    if (status != kStatusOk) {
      if (waited) Release(handle->locks, lock.kind, *waited);
      return status;
    }
    const auto position = static_cast<uint32_t>(handle->position.recordId);
    if (waited && *waited != position) Release(handle->locks, lock.kind, *waited);
    waited.reset();
    const bool heldBefore = Holds(handle->locks, lock.kind, position);
    status = handle->locks.Lock(position, lock.kind, LockWait{});
    if (status == kStatusOk) {
      bool same = false;
      if (heldBefore) {
        // Held before the read began (a wait that was granted, or a lock kept): the read,
        // started afresh after it, already found the record as committed under the lock.
        KeepAsLockedRecord(*handle, keyOnly, args);
        return kStatusOk;
      }
      status = StillAsRead(*handle, keyOnly, args, same);
      if (status == kStatusOk && same) return kStatusOk;
      if (!heldBefore) waited = position;
      handle->MoveTo(before);
      buffers.PutBack(args);
      if (status == kStatusOk) continue;  // changed under the read: read it again, locked
      if (waited) Release(handle->locks, lock.kind, *waited);
      return status;
    }

    // Refused: no record is returned and the position stays where it was.
    handle->MoveTo(before);
    buffers.PutBack(args);
    if (status != kStatusRecordLocked || !lock.wait) return status;
    if (handle->locks.LockedInProcess(position)) return kStatusDeadlock;

    LockWait wait{true, std::nullopt};
    if (writesInTransaction()) {
      // The holder may be waiting for a write lock this transaction holds: wait only so long.
      wait.bound = std::chrono::milliseconds(kBusyTimeoutMs);
      for (auto& [identity, file] : files_) file->ResetScans();
    } else if (const Status flushed = FlushBeforeWait(); flushed != kStatusOk) {
      return flushed;
    }
    // Taking another single lock releases the first, and it goes before the wait: held while
    // waiting, it could be what the holder of this one waits for, and neither would ever end.
    if (lock.kind == LockKind::kSingle) handle->locks.UnlockSingle();
    status = handle->locks.Lock(position, lock.kind, wait);
    if (status != kStatusOk) return status;
    // Read again: the holder may have changed the record, or deleted it, before letting go.
    waited = position;
  }
}

Status Engine::FlushBeforeWait() {
  Status result = kStatusOk;
  for (auto& [identity, file] : files_) {
    const Status status = file->heldByTransaction ? kStatusOk : file->CommitGroup();
    if (result == kStatusOk) result = status;
    file->ResetScans();  // a read left open would see the file as it was before the wait
  }
  return result;
}

Status Engine::UnlockOp(CallArgs& args) {
  Handle* handle = nullptr;
  if (const Status status = Resolve(args.pos, handle); status != kStatusOk) return status;
  // The key number arrives as one byte: -1 and -2 as 255 and 254.
  const auto keyNum = static_cast<int8_t>(args.keyNum);
  if (keyNum != rmcall::kUnlockSingle && keyNum != rmcall::kUnlockOneMultiple &&
      keyNum != rmcall::kUnlockAllMultiple) {
    return kStatusInvalidKeyNumber;
  }
  if (!handle->file->heldByTransaction) {
    if (const Status status = handle->file->CommitGroup(); status != kStatusOk) return status;
  }
  switch (keyNum) {
    case rmcall::kUnlockSingle:
      handle->locks.UnlockSingle();
      return kStatusOk;
    case rmcall::kUnlockOneMultiple: {  // of the record whose position is in the data buffer
      if (static_cast<std::size_t>(args.dataLen) < kPositionSize) return kStatusDataLengthWrong;
      handle->locks.UnlockMultiple(rmcall::ReadLittle<uint32_t>(args.data));
      return kStatusOk;
    }
    case rmcall::kUnlockAllMultiple:  // every multiple lock of the handle
      handle->locks.UnlockAllMultiple();
      return kStatusOk;
    default:
      return kStatusInvalidKeyNumber;
  }
}

}  // namespace recmgr
