// The engine's mutex, annotated for clang's thread-safety analysis (-Wthread-safety): what it
// guards is marked, and so is every method that must run under it, so the compiler checks that
// no call reaches the engine's state without holding it. Other compilers see plain code.
#pragma once

#include <mutex>

#if defined(__clang__)
#define RECMGR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define RECMGR_THREAD_ANNOTATION(x)
#endif

#define RECMGR_CAPABILITY(name) RECMGR_THREAD_ANNOTATION(capability(name))
#define RECMGR_SCOPED_CAPABILITY RECMGR_THREAD_ANNOTATION(scoped_lockable)
#define RECMGR_GUARDED_BY(mutex) RECMGR_THREAD_ANNOTATION(guarded_by(mutex))
#define RECMGR_REQUIRES(...) RECMGR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define RECMGR_EXCLUDES(...) RECMGR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RECMGR_ACQUIRE(...) RECMGR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RECMGR_RELEASE(...) RECMGR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace recmgr {

class RECMGR_CAPABILITY("mutex") Mutex {
 public:
  void lock() RECMGR_ACQUIRE() { mutex_.lock(); }
  void unlock() RECMGR_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope. A std::condition_variable_any waits through it: it unlocks and
// locks it again, so the mutex is held again whenever the wait returns.
class RECMGR_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) RECMGR_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RECMGR_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() RECMGR_ACQUIRE() { mutex_.lock(); }
  void unlock() RECMGR_RELEASE() { mutex_.unlock(); }

 private:
  Mutex& mutex_;
};

}  // namespace recmgr
