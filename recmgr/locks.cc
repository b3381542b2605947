#include "recmgr/locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "platform/names.h"

namespace recmgr {

// The marker byte every open handle locks: far past the largest record position (2^32 - 1).
constexpr off_t kOpenMarker = off_t{1} << 40;
// The marker byte every process with the file open locks once, shared, through its table.
constexpr off_t kProcessMarker = kOpenMarker + 1;
// How long an open waits for another process's layout change to end.
constexpr auto kLayoutWait = std::chrono::milliseconds(10000);

namespace {

struct flock Range(short type, off_t start) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = 1;
  lock.l_pid = 0;  // open-file-description locks require 0
  return lock;
}

enum class Try { kGranted, kBusy, kFailed };

Try TrySet(int fd, short type, off_t start) {
  struct flock lock = Range(type, start);
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return Try::kGranted;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EACCES ? Try::kBusy : Try::kFailed;
  }
}

void Release(int fd, off_t start) {
  struct flock lock = Range(F_UNLCK, start);
  while (fcntl(fd, F_OFD_SETLK, &lock) != 0 && errno == EINTR) {
  }
}

// Polls for a lock until it is granted or `bound` has passed (then 78).
Status WaitFor(int fd, off_t start, short type, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const Try attempt = TrySet(fd, type, start);
    if (attempt == Try::kGranted) return kStatusOk;
    if (attempt == Try::kFailed) return kStatusIoError;
    if (std::chrono::steady_clock::now() >= deadline) return kStatusDeadlock;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

bool TrySetShared(int fd, off_t start) {
  return TrySet(fd, F_RDLCK, start) == Try::kGranted;
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Waits for a record lock another process holds: blocking in the kernel, or polling until
// `bound`.
Status WaitForRecord(int fd, off_t start, const LockWait& wait) {
  if (wait.bound) return WaitFor(fd, start, F_WRLCK, *wait.bound);
  struct flock lock = Range(F_WRLCK, start);
  for (;;) {
    if (fcntl(fd, F_OFD_SETLKW, &lock) == 0) return kStatusOk;
    if (errno == EINTR) continue;
    return errno == EDEADLK ? kStatusDeadlock : kStatusIoError;
  }
}

}  // namespace

// Which handle of this process holds which position of one lock file.
class LockTable {
 public:
  LockTable() = default;
  LockTable(const LockTable&) = delete;
  LockTable& operator=(const LockTable&) = delete;
  ~LockTable() { CloseFd(processFd_); }
  int processFd() const { return processFd_; }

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
  void Erase(uint32_t position, const HandleLocks* holder) {
    std::lock_guard guard(mutex_);
    const auto it = holders_.find(position);
    if (it != holders_.end() && it->second == holder) holders_.erase(it);
  }

  // The table of the lock file open on `fd` (at `path`), shared by every handle of that file in
  // this process. A new table takes the process marker through a descriptor of its own, waiting
  // out another process's layout change; nullptr when that does not end in time.
  static std::shared_ptr<LockTable> For(int fd, const std::string& path, bool writable) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return nullptr;
    const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    static std::mutex registryMutex;
    static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<LockTable>> registry;
    std::lock_guard guard(registryMutex);
    std::shared_ptr<LockTable> table = registry[id].lock();
    if (!table) {
      table = std::make_shared<LockTable>();
      table->processFd_ = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
      if (table->processFd_ < 0 ||
          WaitFor(table->processFd_, kProcessMarker, F_RDLCK, kLayoutWait) != kStatusOk) {
        return nullptr;
      }
      registry[id] = table;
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
  int processFd_ = -1;
};

HandleLocks::~HandleLocks() {
  Close();
}

Status HandleLocks::Open(const std::string& databasePath, bool exclusive) {
  Close();
  const std::string path = databasePath + std::string(platform::kLockFileSuffix);
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  writable_ = fd_ >= 0;
  if (fd_ < 0) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    // Nowhere to keep locks (a read-only place without a lock file): the file can still be read,
    // but nothing can be locked and an exclusive open cannot be promised.
    return exclusive ? kStatusAccessDenied : kStatusOk;
  }
  if (exclusive && !writable_) {
    Close();
    return kStatusAccessDenied;
  }
  const Try marker = TrySet(fd_, exclusive ? F_WRLCK : F_RDLCK, kOpenMarker);
  if (marker != Try::kGranted) {
    Close();
    return marker == Try::kBusy ? kStatusFileInUse : kStatusIoError;
  }
  table_ = LockTable::For(fd_, path, writable_);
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
  if (fd_ < 0 || !writable_) return kStatusIoError;
  if (!Holds(position)) {
    const HandleLocks* holder = table_->Holder(position);
    if (holder != nullptr && holder != this) {
      return wait.wait ? kStatusDeadlock : kStatusRecordLocked;
    }
    const Try attempt = TrySet(fd_, F_WRLCK, position);
    if (attempt == Try::kFailed) return kStatusIoError;
    if (attempt == Try::kBusy) {
      if (!wait.wait) return kStatusRecordLocked;
      if (const Status status = WaitForRecord(fd_, position, wait); status != kStatusOk) {
        return status;
      }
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
  if (fd_ < 0 || Holds(position)) return;
  Release(fd_, position);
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
  if (fd_ < 0) return kStatusOk;  // no lock file: no one can lock anything here
  // Taken without waiting, so that the test and the hold are one step: a lock another
  // process takes after a separate test would see the record as committed, not as written.
  const HandleLocks* holder = table_->Holder(position);
  if (holder != nullptr && holder != this) {
    return holder->HeldOnlyForWrite(position) ? kStatusOk : kStatusRecordLocked;
  }
  if (!writable_) return LockedByOther(position) ? kStatusRecordLocked : kStatusOk;
  const Try attempt = TrySet(fd_, F_WRLCK, position);
  if (attempt == Try::kBusy) return kStatusRecordLocked;
  if (attempt == Try::kFailed) return kStatusIoError;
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
  // Closing our only descriptor of the open file description drops all of its locks at once.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  writable_ = false;
}

bool HandleLocks::LockedInProcess(uint32_t position) const {
  if (!table_) return false;
  const HandleLocks* holder = table_->Holder(position);
  return holder != nullptr && holder != this;
}

Status HandleLocks::BeginLayoutChange() {
  // Without a lock file nothing can be checked; such a file is read-only anyway.
  if (!table_ || table_->processFd() < 0 || !writable_) return kStatusOk;
  const Try attempt = TrySet(table_->processFd(), F_WRLCK, kProcessMarker);
  if (attempt == Try::kGranted) return kStatusOk;
  return attempt == Try::kBusy ? kStatusFileInUse : kStatusIoError;
}

void HandleLocks::EndLayoutChange() {
  if (table_ && table_->processFd() >= 0 && writable_) {
    TrySetShared(table_->processFd(), kProcessMarker);
  }
}

bool OpenByAnyHandle(const std::string& databasePath) {
  const int fd =
      ::open((databasePath + std::string(platform::kLockFileSuffix)).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A probe through a description of our own conflicts with every holder, this process included.
  struct flock probe = Range(F_WRLCK, kOpenMarker);
  const bool held = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

bool HandleLocks::OpenInOtherProcess() const {
  if (!table_ || table_->processFd() < 0) return false;
  // Each process holds the marker through one description, its table's: a probe through ours
  // meets only the other processes'.
  struct flock probe = Range(F_WRLCK, kProcessMarker);
  if (fcntl(table_->processFd(), F_OFD_GETLK, &probe) != 0) return true;  // assume the worst
  return probe.l_type != F_UNLCK;
}

bool HandleLocks::LockedByOther(uint32_t position) const {
  if (fd_ < 0) return false;
  const HandleLocks* holder = table_->Holder(position);
  // Held only for a write of this process's transaction: no lock against this process.
  if (holder != nullptr && holder != this) return !holder->HeldOnlyForWrite(position);
  struct flock probe = Range(F_WRLCK, position);
  if (fcntl(fd_, F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

}  // namespace recmgr
