#include "recmgr/engine/engine.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

#include "recmgr/format/op_codes.h"
#include "recmgr/format/status.h"
#include "rmcall/little_endian.h"

namespace recmgr {
namespace {

// Position block layout: tag, handle number, per-process nonce; the rest is zero.
constexpr uint8_t kBlockTag[4] = {'R', 'M', 'H', 1};
constexpr std::size_t kBlockNumberAt = 4;
constexpr std::size_t kBlockNonceAt = 8;

uint64_t FreshNonce() {
  std::random_device device;
  const uint64_t random = (uint64_t{device()} << 32) ^ device();
  const auto now =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return random ^ now ^ (static_cast<uint64_t>(::getpid()) << 40);
}

}  // namespace

Engine::Engine() : nonce_(FreshNonce()) {
  flusher_ = std::thread([this] { FlusherLoop(); });
}

Engine::~Engine() {
  {
    MutexLock lock(mutex_);
    // Nobody is left to answer a failed last commit to (reset and stop answer it).
    static_cast<void>(CloseEverything());
    quitting_ = true;
  }
  wake_.notify_one();
  flusher_.join();
}

int16_t Engine::Call(int16_t op, rmcall::PosBlockView pos, rmcall::DataView data, int16_t& dataLen,
                     rmcall::KeyView key, uint8_t keyNum) {
  Status status = kStatusOk;
  bool wake = false;
  {
    MutexLock lock(mutex_);
    CallArgs args{pos, data, dataLen, key, keyNum};
    status = CallAcrossLosses(op, args);
    // An idle flusher is woken for the files it now has to watch; one waiting for a deadline
    // only when a group opened by this call is due before that deadline (a read opens none).
    const bool read = IsKeyedGet(op) || IsStep(op);
    wake = (flusherIdle_ && !files_.empty()) || (!read && GroupDueBeforeFlusher());
  }
  if (wake) wake_.notify_one();
  return status.code();
}

Status Engine::Dispatch(int16_t op, CallArgs& args) {
  // Lock biases are taken apart in one place.
  if (op >= rmcall::kBiasSingleWait) return BiasedOp(op, args);
  if (op >= rmcall::kBiasKeyOnly) {
    const auto base = static_cast<int16_t>(op - rmcall::kBiasKeyOnly);
    if (!IsKeyedGet(base)) return kStatusInvalidOperation;
    return KeyedGet(base, true, args);
  }
  if (IsKeyedGet(op)) return KeyedGet(op, false, args);
  if (IsStep(op)) return StepOp(op, args);
  if (IsExtendedRead(op)) return ExtendedReadOp(op, nullptr, args);
  switch (op) {
    case rmcall::kOpOpen:
      return OpenOp(args);
    case rmcall::kOpClose:
      return CloseOp(args);
    case rmcall::kOpInsert:
      return InsertOp(args);
    case rmcall::kOpUpdate:
      return UpdateOp(args);
    case rmcall::kOpDelete:
      return DeleteOp(args);
    case rmcall::kOpCreate:
      return CreateOp(args);
    case rmcall::kOpStat:
      return StatOp(args);
    case rmcall::kOpExtend:
      return ExtendOp(args);
    case rmcall::kOpSetDir:
      return SetDirectoryOp(args);
    case rmcall::kOpGetDir:
      return GetDirectoryOp(args);
    case rmcall::kOpBeginTran:
      return BeginTransactionOp();
    case rmcall::kOpEndTran:
      return EndTransactionOp();
    case rmcall::kOpAbortTran:
      return AbortTransactionOp();
    case rmcall::kOpGetPosition:
      return GetPositionOp(args);
    case rmcall::kOpGetDirect:
      return GetDirectOp(args);
    case rmcall::kOpStop:
      return StopOp();
    case rmcall::kOpVersion:
      return VersionOp(args);
    case rmcall::kOpUnlock:
      return UnlockOp(args);
    case rmcall::kOpReset:
      return ResetOp();
    case rmcall::kOpSetOwner:
      return SetOwnerOp(args);
    case rmcall::kOpClearOwner:
      return ClearOwnerOp(args);
    case rmcall::kOpAddIndex:
      return AddIndexOp(args);
    case rmcall::kOpDropIndex:
      return DropIndexOp(args);
    case rmcall::kOpInsertExtended:
      return InsertExtendedOp(args);
    default:
      return kStatusInvalidOperation;
  }
}

Handle* Engine::HandleOf(rmcall::PosBlockView pos) {
  if (std::memcmp(pos.data(), kBlockTag, sizeof(kBlockTag)) != 0) return nullptr;
  if (rmcall::ReadLittle<uint64_t>(pos, kBlockNonceAt) != nonce_) return nullptr;
  const auto number = rmcall::ReadLittle<uint32_t>(pos, kBlockNumberAt);
  if (lastHandle_ != nullptr && lastHandle_->number == number) return lastHandle_;
  const auto found = handles_.find(number);
  if (found == handles_.end()) return nullptr;
  lastHandle_ = &found->second;
  return lastHandle_;
}

void Engine::WriteBlock(rmcall::PosBlockView pos, uint32_t number) const {
  std::memset(pos.data(), 0, pos.size());
  std::memcpy(pos.data(), kBlockTag, sizeof(kBlockTag));
  rmcall::WriteLittle<uint32_t>(pos, kBlockNumberAt, number);
  rmcall::WriteLittle<uint64_t>(pos, kBlockNonceAt, nonce_);
}

Status Engine::Resolve(rmcall::PosBlockView pos, Handle*& handle) {
  handle = HandleOf(pos);
  if (handle == nullptr) return kStatusFileNotOpen;
  return handle->file->TakeDeferredStatus();
}

Status Engine::CloseEverything() {
  AbortTransaction();  // a transaction that never ended leaves nothing behind
  // Answered as a close answers it: a status the flusher left, the last commit's failure, or
  // one met earlier that took back writes answered 0. Everything is released all the same.
  Status result = kStatusOk;
  for (auto& [identity, file] : files_) {
    Status status = file->TakeDeferredStatus();
    const Status committed = file->FinishLoad();  // also ends a load
    if (status == kStatusOk) status = committed;
    if (status == kStatusOk) status = file->lostCommit();
    if (result == kStatusOk) result = status;
  }
  handles_.clear();
  lastHandle_ = nullptr;
  files_.clear();
  return result;
}

bool Engine::GroupDueBeforeFlusher() const {
  for (const auto& [identity, file] : files_) {
    if (file->groupOpen() && !file->heldByTransaction &&
        file->groupStart() + kGroupAge < flusherDeadline_) {
      return true;
    }
  }
  return false;
}

void Engine::FlusherLoop() {
  MutexLock lock(mutex_);
  while (!quitting_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (auto& [identity, file] : files_) {
      if (file->groupOpen() && !file->heldByTransaction) {
        if (now - file->groupStart() >= kGroupAge) {
          const Status status = file->CommitGroup();
          // Writes a broken connection took are told to each handle that may have made them.
          if (status != kStatusOk && status != kStatusConnectionRemade) {
            file->SetDeferredStatus(status);
          }
        } else {
          next = std::min(next, file->groupStart() + kGroupAge);
        }
      }
      Status built = kStatusOk;
      next = std::min(next, file->FinishLoadIfPaused(now, built));
      if (built != kStatusOk) file->SetDeferredStatus(built);
      next = std::min(next, file->ReleaseIdleScans(now));
      next = std::min(next, file->CheckpointIfIdle(now));
    }
    flusherDeadline_ = next;
    if (next == Clock::time_point::max()) {
      flusherIdle_ = true;
      wake_.wait(lock);
      flusherIdle_ = false;
    } else {
      wake_.wait_until(lock, next);
    }
  }
}

}  // namespace recmgr
