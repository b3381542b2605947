#include "recmgr/store/locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace recmgr {

// How long an open waits for another process's layout change to end.
constexpr auto kLayoutWait = std::chrono::milliseconds(10000);

// Which handle of this process holds which position of one file's lock space.
class LockTable {
 public:
  LockTable() = default;
  LockTable(const LockTable&) = delete;
  LockTable& operator=(const LockTable&) = delete;
  LockHolder* process() const { return process_.get(); }

  // The holder of `position` in this process, or nullptr.
  const HandleLocks* Holder(uint32_t position) {
    std::lock_guard guard(mutex_);
    const auto it = holders_.find(position);
    return it == holders_.end() ? nullptr : it->second;
  }
  void Set(uint32_t position, const HandleLocks* holder) {
    std::lock_guard guard(mutex_);
    holders_[position] = holder;
  }
  std::vector<uint32_t> HeldBy(const HandleLocks* holder) {
    std::lock_guard guard(mutex_);
    std::vector<uint32_t> positions;
    for (const auto& [position, who] : holders_) {
      if (who == holder) positions.push_back(position);
    }
    return positions;
  }
  void Erase(uint32_t position, const HandleLocks* holder) {
    std::lock_guard guard(mutex_);
    const auto it = holders_.find(position);
    if (it != holders_.end() && it->second == holder) holders_.erase(it);
  }

  // The table of the file `holder` locks, shared by every handle of that file in this process.
  // A new table takes the process marker through a holder of its own, waiting out another
  // process's layout change; nullptr when that does not end in time.
  static std::shared_ptr<LockTable> For(const LockHolder& holder, const LockSpace& space) {
    const std::string name = holder.TableName();
    if (name.empty()) return nullptr;
    static std::mutex registryMutex;
    static std::map<std::string, std::weak_ptr<LockTable>> registry;
    std::lock_guard guard(registryMutex);
    std::shared_ptr<LockTable> table = registry[name].lock();
    if (!table) {
      table = std::make_shared<LockTable>();
      if (space.NewHolder(table->process_) != kStatusOk || !table->process_ ||
          table->process_->Wait(kProcessMarkerSlot, false, kLayoutWait) != kStatusOk) {
        return nullptr;
      }
      registry[name] = table;
    }
    // Drop entries of tables that are gone, so the registry does not grow with files opened.
    for (auto it = registry.begin(); it != registry.end();) {
      it = it->second.expired() ? registry.erase(it) : std::next(it);
    }
    return table;
  }

 private:
  std::mutex mutex_;
  std::map<uint32_t, const HandleLocks*> holders_;
  std::unique_ptr<LockHolder> process_;
};

HandleLocks::~HandleLocks() {
  Close();
}

Status HandleLocks::Open(std::shared_ptr<const LockSpace> space, bool exclusive) {
  Close();
  if (const Status status = space->NewHolder(holder_); status != kStatusOk) return status;
  if (!holder_) {
    // Nowhere to keep locks (a read-only place without a lock file): the file can still be read,
    // but nothing can be locked and an exclusive open cannot be promised.
    return exclusive ? kStatusAccessDenied : kStatusOk;
  }
  writable_ = holder_->writable();
  if (exclusive && !writable_) {
    Close();
    return kStatusAccessDenied;
  }
  const LockTry marker = holder_->Set(kOpenMarkerSlot, exclusive);
  if (marker != LockTry::kGranted) {
    Close();
    return marker == LockTry::kBusy ? kStatusFileInUse : kStatusIoError;
  }
  table_ = LockTable::For(*holder_, *space);
  if (!table_) {
    Close();
    return kStatusFileInUse;
  }
  return kStatusOk;
}

bool HandleLocks::Holds(uint32_t position) const {
  return single_ == position || multiple_.count(position) != 0 || kept_.count(position) != 0;
}

Status HandleLocks::Lock(uint32_t position, LockKind kind, LockWait wait) {
  if (!holder_ || !writable_) return kStatusIoError;
  if (!Holds(position)) {
    const HandleLocks* holder = table_->Holder(position);
    if (holder != nullptr && holder != this) {
      return wait.wait ? kStatusDeadlock : kStatusRecordLocked;
    }
    if (wait.wait) {
      // A wait is granted at once when the lock is free: no try first (on a server, one round
      // trip less).
      if (const Status status = holder_->Wait(position, true, wait.bound); status != kStatusOk) {
        return status;
      }
    } else {
      const LockTry attempt = holder_->Set(position, true);
      if (attempt == LockTry::kFailed) return kStatusIoError;
      if (attempt == LockTry::kBusy) return kStatusRecordLocked;
    }
    table_->Set(position, this);
  }
  if (kind == LockKind::kMultiple) {
    multiple_.insert(position);
    return kStatusOk;
  }
  const std::optional<uint32_t> previous = single_;
  single_ = position;
  if (previous && *previous != position) ReleaseIfUnused(*previous);
  return kStatusOk;
}

void HandleLocks::ReleaseIfUnused(uint32_t position) {
  if (!holder_ || Holds(position)) return;
  holder_->Release(position);
  table_->Erase(position, this);
}

void HandleLocks::UnlockSingle() {
  if (!single_) return;
  const uint32_t position = *single_;
  single_.reset();
  ReleaseIfUnused(position);
}

void HandleLocks::UnlockMultiple(uint32_t position) {
  if (multiple_.erase(position) != 0) ReleaseIfUnused(position);
}

void HandleLocks::UnlockAllMultiple() {
  const std::set<uint32_t> held = std::move(multiple_);
  multiple_.clear();
  for (const uint32_t position : held) ReleaseIfUnused(position);
}

bool HandleLocks::ReleaseSingleOn(uint32_t position) {
  if (single_ != position) return false;
  UnlockSingle();
  return true;
}

void HandleLocks::ReleaseSingleWithCommit(uint32_t position) {
  // Only a lock that the release would give back: no other lock of the handle keeps it.
  if (!holder_ || single_ != position || multiple_.count(position) != 0 ||
      kept_.count(position) != 0) {
    return;
  }
  holder_->ReleaseWithCommit(position);
}

void HandleLocks::KeepSingleAfterAll(uint32_t position) {
  if (holder_) holder_->KeepAfterAll(position);
}

bool HandleLocks::KeepSingleOn(uint32_t position) {
  if (single_ != position) return false;
  kept_.insert(position);
  single_.reset();
  return true;
}

void HandleLocks::ReleaseKept() {
  const std::set<uint32_t> kept = std::move(kept_);
  kept_.clear();
  writeHeld_.clear();
  for (const uint32_t position : kept) ReleaseIfUnused(position);
}

Status HandleLocks::HoldForWrite(uint32_t position, bool untilEnd) {
  if (Holds(position)) {
    if (untilEnd) kept_.insert(position);
    return kStatusOk;
  }
  if (!holder_) return kStatusOk;  // no lock file: no one can lock anything here
  // Taken without waiting, so that the test and the hold are one step: a lock another
  // process takes after a separate test would see the record as committed, not as written.
  const HandleLocks* holder = table_->Holder(position);
  if (holder != nullptr && holder != this) {
    return holder->HeldOnlyForWrite(position) ? kStatusOk : kStatusRecordLocked;
  }
  if (!writable_) return LockedByOther(position) ? kStatusRecordLocked : kStatusOk;
  const LockTry attempt = holder_->Set(position, true);
  if (attempt == LockTry::kBusy) return kStatusRecordLocked;
  if (attempt == LockTry::kFailed) return kStatusIoError;
  table_->Set(position, this);
  kept_.insert(position);
  writeHeld_.insert(position);
  return kStatusOk;
}

void HandleLocks::ReleaseWriteHold(uint32_t position) {
  writeHeld_.erase(position);
  if (kept_.erase(position) != 0) ReleaseIfUnused(position);
}

bool HandleLocks::HeldOnlyForWrite(uint32_t position) const {
  return writeHeld_.count(position) != 0 && single_ != position && multiple_.count(position) == 0;
}

void HandleLocks::Close() {
  if (table_) {
    if (single_) table_->Erase(*single_, this);
    for (const uint32_t position : multiple_) table_->Erase(position, this);
    for (const uint32_t position : kept_) table_->Erase(position, this);
  }
  single_.reset();
  multiple_.clear();
  kept_.clear();
  writeHeld_.clear();
  table_.reset();
  holder_.reset();  // every lock of the holder goes with it
  writable_ = false;
}

void HandleLocks::DropRecordLocks() {
  single_.reset();
  multiple_.clear();
  kept_.clear();
  writeHeld_.clear();
  if (!table_ || !holder_) return;
  // Every position this handle had in the process's table goes with its lock.
  for (uint32_t position : table_->HeldBy(this)) {
    holder_->Release(position);
    table_->Erase(position, this);
  }
}

bool HandleLocks::LockedInProcess(uint32_t position) const {
  if (!table_) return false;
  const HandleLocks* holder = table_->Holder(position);
  return holder != nullptr && holder != this;
}

Status HandleLocks::BeginLayoutChange() {
  // Without a lock file nothing can be checked; such a file is read-only anyway.
  if (!table_ || table_->process() == nullptr || !writable_) return kStatusOk;
  const LockTry attempt = table_->process()->Set(kProcessMarkerSlot, true);
  if (attempt == LockTry::kGranted) return kStatusOk;
  return attempt == LockTry::kBusy ? kStatusFileInUse : kStatusIoError;
}

void HandleLocks::EndLayoutChange() {
  if (table_ && table_->process() != nullptr && writable_) {
    static_cast<void>(table_->process()->Set(kProcessMarkerSlot, false));
  }
}

bool OpenByAnyHandle(const LockSpace& space) {
  // A probe through a holder of our own meets every holder, this process's included.
  std::unique_ptr<LockHolder> probe;
  if (space.NewHolder(probe) != kStatusOk || !probe) return false;
  return probe->HeldByOther(kOpenMarkerSlot);
}

bool HandleLocks::OpenInOtherProcess() const {
  if (!table_ || table_->process() == nullptr) return false;
  // Each process holds the marker through one holder, its table's: a probe through ours meets
  // only the other processes'.
  return table_->process()->HeldByOther(kProcessMarkerSlot);
}

bool HandleLocks::LockedByOther(uint32_t position) const {
  if (!holder_) return false;
  // Record locks are exclusive: while this handle holds one, no one else can.
  if (Holds(position)) return false;
  const HandleLocks* holder = table_->Holder(position);
  // Held only for a write of this process's transaction: no lock against this process.
  if (holder != nullptr && holder != this) return !holder->HeldOnlyForWrite(position);
  return holder_->HeldByOther(position);
}

}  // namespace recmgr
