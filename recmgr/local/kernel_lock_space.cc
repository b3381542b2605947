// The local lock space: one-byte ranges of the companion lock file `<database>-lck`, as Linux
// open-file-description locks (store/locks.h says why).
#include "recmgr/local/kernel_lock_space.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/names.h"

namespace recmgr {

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

// One open file description of the lock file: its locks are the holder's.
class KernelHolder final : public LockHolder {
 public:
  KernelHolder(int fd, bool writable) : fd_(fd), writable_(writable) {}
  ~KernelHolder() override { ::close(fd_); }  // drops every lock of the description at once

  bool writable() const override { return writable_; }
  LockTry Set(uint64_t slot, bool exclusive) override {
    struct flock lock = Range(exclusive ? F_WRLCK : F_RDLCK, static_cast<off_t>(slot));
    for (;;) {
      if (fcntl(fd_, F_OFD_SETLK, &lock) == 0) return LockTry::kGranted;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EACCES ? LockTry::kBusy : LockTry::kFailed;
    }
  }
  Status Wait(uint64_t slot, bool exclusive,
              std::optional<std::chrono::milliseconds> bound) override {
    if (bound) return Poll(slot, exclusive, *bound);
    struct flock lock = Range(exclusive ? F_WRLCK : F_RDLCK, static_cast<off_t>(slot));
    for (;;) {
      if (fcntl(fd_, F_OFD_SETLKW, &lock) == 0) return kStatusOk;
      if (errno == EINTR) continue;
      return errno == EDEADLK ? kStatusDeadlock : kStatusIoError;
    }
  }
  void Release(uint64_t slot) override {
    struct flock lock = Range(F_UNLCK, static_cast<off_t>(slot));
    while (fcntl(fd_, F_OFD_SETLK, &lock) != 0 && errno == EINTR) {
    }
  }
  bool HeldByOther(uint64_t slot) override {
    // A probe through this description meets every other description, this process's too.
    struct flock probe = Range(F_WRLCK, static_cast<off_t>(slot));
    if (fcntl(fd_, F_OFD_GETLK, &probe) != 0) return true;  // assume the worst
    return probe.l_type != F_UNLCK;
  }
  std::string TableName() const override {
    struct stat st {};
    if (fstat(fd_, &st) != 0) return {};
    return "kernel:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }

 private:
  // Polls for a lock until it is granted or `bound` has passed (then 78).
  Status Poll(uint64_t slot, bool exclusive, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      const LockTry attempt = Set(slot, exclusive);
      if (attempt == LockTry::kGranted) return kStatusOk;
      if (attempt == LockTry::kFailed) return kStatusIoError;
      if (std::chrono::steady_clock::now() >= deadline) return kStatusDeadlock;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }

  const int fd_;
  const bool writable_;
};

class KernelSpace final : public LockSpace {
 public:
  explicit KernelSpace(std::string path) : path_(std::move(path)) {}
  Status NewHolder(std::unique_ptr<LockHolder>& out) const override {
    out.reset();
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    const bool writable = fd >= 0;
    if (fd < 0) fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) out = std::make_unique<KernelHolder>(fd, writable);
    return kStatusOk;
  }

 private:
  const std::string path_;
};

}  // namespace

std::shared_ptr<const LockSpace> KernelLockSpace(const std::string& databasePath) {
  return std::make_shared<KernelSpace>(databasePath + std::string(platform::kLockFileSuffix));
}

}  // namespace recmgr
