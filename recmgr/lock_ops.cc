// Record locks: reads and steps with a lock bias, and unlock.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "recmgr/engine.h"
#include "recmgr/status.h"

namespace recmgr {
namespace {

constexpr int16_t kGetDirect = 23;
constexpr int16_t kStepNext = 24;
constexpr int16_t kFirstExtended = 36;
constexpr int16_t kKeyOnly = 50;
constexpr std::size_t kPositionSize = 4;

// Retrieval and step codes, the ones a lock bias may go with.
bool TakesLock(int16_t base) {
  return (base >= 5 && base <= 13) || base == kGetDirect || base == kStepNext ||
         (base >= 33 && base <= 39);
}

struct SavedPosition {
  int path = kNoPath;
  bool onRecord = false;
  int64_t recordId = 0;
  std::string keyColumn;
};

SavedPosition Save(const Handle& handle) {
  return {handle.path, handle.onRecord, handle.recordId, handle.keyColumn};
}

void Restore(Handle& handle, const SavedPosition& saved) {
  handle.path = saved.path;
  handle.onRecord = saved.onRecord;
  handle.recordId = saved.recordId;
  handle.keyColumn = saved.keyColumn;
  handle.scan = nullptr;  // the next read seeks from the restored place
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
// changed or deleted it before the lock was granted. 0, or an I/O status.
int16_t StillAsRead(Handle& handle, bool keyOnly, const CallArgs& args, bool& same) {
  OpenFile& file = *handle.file;
  file.ResetScans();  // an open read would answer from the file as it was when it began
  same = false;
  std::string now;
  const int16_t status = file.ReadRecord(handle.recordId, now);
  if (status == kStatusInvalidRecordPosition) return kStatusOk;  // deleted meanwhile
  if (status != kStatusOk) return status;
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(now.data()), now.size());
  if (keyOnly) {
    same = handle.path >= 0 && file.PlaceOnKey(static_cast<std::size_t>(handle.path), bytes,
                                               handle.recordId) == handle.keyColumn;
  } else {
    same = bytes.size() <= args.data.size() &&
           std::equal(bytes.begin(), bytes.end(), args.data.begin());
  }
  return kStatusOk;
}

void Release(HandleLocks& locks, LockKind kind, uint32_t position) {
  if (kind == LockKind::kMultiple) {
    locks.UnlockMultiple(position);
  } else if (locks.single() == position) {
    locks.UnlockSingle();
  }
}

}  // namespace

int16_t Engine::BiasedOp(int16_t op, CallArgs& args) {
  const int bias = op / 100;
  auto base = static_cast<int16_t>(op % 100);
  if (bias > 4) return kStatusInvalidOperation;
  bool keyOnly = false;
  if (base >= 5 + kKeyOnly && base <= 13 + kKeyOnly) {
    keyOnly = true;
    base = static_cast<int16_t>(base - kKeyOnly);
  }
  if (!TakesLock(base)) return kStatusInvalidOperation;
  const LockRequest lock{bias <= 2 ? LockKind::kSingle : LockKind::kMultiple, bias % 2 == 1};
  if (base >= kFirstExtended) return ExtendedReadOp(base, &lock, args);

  Handle* handle = nullptr;
  if (const int16_t status = Resolve(args.pos, handle); status != kStatusOk) return status;
  const SavedBuffers buffers(args);
  const auto read = [&] {
    if (base == kGetDirect) return GetDirectOp(args);
    if (base == kStepNext || base >= 33) return StepOp(base, args);
    return KeyedGet(base, keyOnly, args);
  };

  // A lock obtained by waiting, or granted on a record that had changed, kept only if the read
  // done afterwards lands on the same record.
  std::optional<uint32_t> waited;
  for (;;) {
    const SavedPosition before = Save(*handle);
    handle->file->ResetScans();  // a lock is granted only on the record as committed now
    int16_t status = read();
    if (status != kStatusOk) {
      if (waited) Release(handle->locks, lock.kind, *waited);
      return status;
    }
    const auto position = static_cast<uint32_t>(handle->recordId);
    if (waited && *waited != position) Release(handle->locks, lock.kind, *waited);
    waited.reset();
    const bool heldBefore = Holds(handle->locks, lock.kind, position);
    status = handle->locks.Lock(position, lock.kind, LockWait{});
    if (status == kStatusOk) {
      bool same = false;
      status = StillAsRead(*handle, keyOnly, args, same);
      if (status == kStatusOk && same) return kStatusOk;
      if (!heldBefore) waited = position;
      Restore(*handle, before);
      buffers.PutBack(args);
      if (status == kStatusOk) continue;  // changed under the read: read it again, locked
      if (waited) Release(handle->locks, lock.kind, *waited);
      return status;
    }

    // Refused: no record is returned and the position stays where it was.
    Restore(*handle, before);
    buffers.PutBack(args);
    if (status != kStatusRecordLocked || !lock.wait) return status;
    if (handle->locks.LockedInProcess(position)) return kStatusDeadlock;

    LockWait wait{true, std::nullopt};
    if (writesInTransaction()) {
      // The holder may be waiting for a write lock this transaction holds: wait only so long.
      wait.bound = std::chrono::milliseconds(kBusyTimeoutMs);
      for (auto& [identity, file] : files_) file->ResetScans();
    } else if (const int16_t flushed = FlushBeforeWait(); flushed != kStatusOk) {
      return flushed;
    }
    status = handle->locks.Lock(position, lock.kind, wait);
    if (status != kStatusOk) return status;
    // Read again: the holder may have changed the record, or deleted it, before letting go.
    waited = position;
  }
}

int16_t Engine::FlushBeforeWait() {
  int16_t result = kStatusOk;
  for (auto& [identity, file] : files_) {
    const int16_t status = file->heldByTransaction ? kStatusOk : file->CommitGroup();
    if (result == kStatusOk) result = status;
    file->ResetScans();  // a read left open would see the file as it was before the wait
  }
  return result;
}

int16_t Engine::CommitForNextHolder(OpenFile& file) {
  if (file.heldByTransaction) return file.EndWrite();
  return file.CommitGroup();
}

int16_t Engine::UnlockOp(CallArgs& args) {
  Handle* handle = nullptr;
  if (const int16_t status = Resolve(args.pos, handle); status != kStatusOk) return status;
  if (args.keyNum != 0 && args.keyNum != 255 && args.keyNum != 254) return kStatusInvalidKeyNumber;
  if (!handle->file->heldByTransaction) {
    if (const int16_t status = handle->file->CommitGroup(); status != kStatusOk) return status;
  }
  switch (args.keyNum) {
    case 0:
      handle->locks.UnlockSingle();
      return kStatusOk;
    case 255: {  // -1: the multiple lock of the record whose position is in the data buffer
      if (static_cast<std::size_t>(args.dataLen) < kPositionSize) return kStatusDataLength;
      uint32_t position = 0;
      for (std::size_t i = 0; i < kPositionSize; ++i) {
        position |= uint32_t{args.data[i]} << (8 * i);
      }
      handle->locks.UnlockMultiple(position);
      return kStatusOk;
    }
    case 254:  // -2: every multiple lock of the handle
      handle->locks.UnlockAllMultiple();
      return kStatusOk;
    default:
      return kStatusInvalidKeyNumber;
  }
}

}  // namespace recmgr
