/*
 * Routes each numbered operation to its handler and runs a background thread that commits write
 * groups once they reach kGroupAge. A call takes the mutex, is dispatched, and leaves with a
 * status; handlers find their file through a handle number stored in the caller's position block.
 * The flusher thread works on the same files under the same mutex, sleeping until the earliest
 * deadline any file reports. A commit that fails there has no caller to answer, so its status
 * stays with the file until Resolve picks it up.
 */
#include "recmgr/engine.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

#include "recmgr/status.h"

namespace recmgr {
namespace {

// Position block layout: tag, handle number, per-process nonce; the rest is zero.
constexpr uint8_t kBlockTag[4] = {'R', 'M', 'H', 1};
// The number fills bytes 4 to 7 and the nonce bytes 8 to 15, so a block must hold at least 16
// bytes.
constexpr std::size_t kBlockNumberAt = 4;
constexpr std::size_t kBlockNonceAt = 8;

uint64_t FreshNonce() {
  std::random_device device;
  const uint64_t random = (uint64_t{device()} << 32) ^ device();
  const auto now = static_cast<uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  // The process id goes into the high bits, where the clock count changes slowest.
  return random ^ now ^ (static_cast<uint64_t>(::getpid()) << 40);
}

template <class T>
T ReadLittle(const uint8_t* bytes) {
  T value = 0;
  // Each byte is widened to T before the shift, so high bytes are not lost: 01 02 00 00 reads as 1
  // + (2 << 8) = 513.
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(T{bytes[i]} << (8 * i));
  return value;
}

template <class T>
void WriteLittle(uint8_t* bytes, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// The thread starts in the body, not the initialiser list, because it uses members declared after
// flusher_ that must be constructed first.
Engine::Engine() : nonce_(FreshNonce()) { flusher_ = std::thread([this] { FlusherLoop(); }); }

Engine::~Engine() {
  {
    // The lock ends before the join, since the flusher needs the mutex to leave its wait and see
    // quitting_.
    std::lock_guard lock(mutex_);
    CloseEverything();
    quitting_ = true;
  }
  wake_.notify_one();
  flusher_.join();
}

int16_t Engine::Call(int16_t op, rmcall::PosBlockView pos, rmcall::DataView data,
                     int16_t& dataLen, rmcall::KeyView key, uint8_t keyNum) {
  int16_t status = 0;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    CallArgs args{pos, data, dataLen, key, keyNum};
    status = Dispatch(op, args);
    // An idle flusher is woken for the files it now has to watch; one waiting for a deadline
    // only when a group opened by this call is due before that deadline.
    wake = (flusherIdle_ && !files_.empty()) || GroupDueBeforeFlusher();
  }
  if (wake) wake_.notify_one();
  return status;
}

int16_t Engine::Dispatch(int16_t op, CallArgs& args) {
  // Lock biases (+100 to +400) are taken apart in one place.
  if (op >= 100) return BiasedOp(op, args);
  if (op >= 50) {
    // Key-only reads exist just for the keyed gets: 55 becomes 5 and 63 becomes 13, while 64 would
    // become 14 and is refused.
    const int16_t base = static_cast<int16_t>(op - 50);
    if (base < 5 || base > 13) return kStatusInvalidOperation;
    return KeyedGet(base, true, args);
  }
  switch (op) {
    case 0:
      return OpenOp(args);
    case 1:
      return CloseOp(args);
    case 2:
      return InsertOp(args);
    case 3:
      return UpdateOp(args);
    case 4:
      return DeleteOp(args);
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
      return KeyedGet(op, false, args);
    case 14:
      return CreateOp(args);
    case 15:
      return StatOp(args);
    case 16:
      return ExtendOp(args);
    case 17:
      return SetDirectoryOp(args);
    case 18:
      return GetDirectoryOp(args);
    case 19:
      return BeginTransactionOp();
    case 20:
      return EndTransactionOp();
    case 21:
      return AbortTransactionOp();
    case 22:
      return GetPositionOp(args);
    case 23:
      return GetDirectOp(args);
    case 24:
    case 33:
    case 34:
    case 35:
      return StepOp(op, args);
    case 25:
      return StopOp();
    case 26:
      return VersionOp(args);
    case 27:
      return UnlockOp(args);
    case 28:
      return ResetOp();
    case 29:
      return SetOwnerOp(args);
    case 30:
      return ClearOwnerOp(args);
    case 31:
      return AddIndexOp(args);
    case 32:
      return DropIndexOp(args);
    case 36:
    case 37:
    case 38:
    case 39:
      return ExtendedReadOp(op, nullptr, args);
    case 40:
      return InsertExtendedOp(args);
    default:
      return kStatusInvalidOperation;
  }
}

Handle* Engine::HandleOf(rmcall::PosBlockView pos) {
  if (std::memcmp(pos.data(), kBlockTag, sizeof(kBlockTag)) != 0) return nullptr;
  // A block written under another nonce is refused even if its handle number is in use here.
  if (ReadLittle<uint64_t>(pos.data() + kBlockNonceAt) != nonce_) return nullptr;
  const auto found = handles_.find(ReadLittle<uint32_t>(pos.data() + kBlockNumberAt));
  return found == handles_.end() ? nullptr : &found->second;
}

void Engine::WriteBlock(rmcall::PosBlockView pos, uint32_t number) const {
  std::memset(pos.data(), 0, pos.size());
  std::memcpy(pos.data(), kBlockTag, sizeof(kBlockTag));
  WriteLittle<uint32_t>(pos.data() + kBlockNumberAt, number);
  WriteLittle<uint64_t>(pos.data() + kBlockNonceAt, nonce_);
}

// The handle is set even when a deferred failure is returned, so callers must go by the status and
// not by the pointer.
int16_t Engine::Resolve(rmcall::PosBlockView pos, Handle*& handle) {
  handle = HandleOf(pos);
  if (handle == nullptr) return kStatusFileNotOpen;
  return handle->file->TakeDeferredStatus();
}

void Engine::CloseEverything() {
  AbortTransaction();  // a transaction that never ended leaves nothing behind
  for (auto& [identity, file] : files_) file->CommitGroup();
  handles_.clear();
  files_.clear();
}

bool Engine::GroupDueBeforeFlusher() const {
  for (const auto& [identity, file] : files_) {
    // While the flusher is idle its deadline is the maximum time, so any open group outside a
    // transaction counts as due.
    if (file->groupOpen() && !file->heldByTransaction &&
        file->groupStart() + kGroupAge < flusherDeadline_) {
      return true;
    }
  }
  return false;
}

void Engine::FlusherLoop() {
  std::unique_lock lock(mutex_);
  while (!quitting_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (auto& [identity, file] : files_) {
      if (file->groupOpen() && !file->heldByTransaction) {
        if (now - file->groupStart() >= kGroupAge) {
          const int16_t status = file->CommitGroup();
          if (status != kStatusOk) file->SetDeferredStatus(status);
        } else {
          next = std::min(next, file->groupStart() + kGroupAge);
        }
      }
      next = std::min(next, file->ReleaseIdleScans(now));
      next = std::min(next, file->CheckpointIfIdle(now));
    }
    // Stored under the mutex, so the next Call can compare new groups with it.
    flusherDeadline_ = next;
    if (next == Clock::time_point::max()) {
      flusherIdle_ = true;
      // Waiting releases the mutex. A spurious wake does no harm, as the loop works out every
      // deadline again.
      wake_.wait(lock);
      flusherIdle_ = false;
    } else {
      wake_.wait_until(lock, next);
    }
  }
}

}  // namespace recmgr
