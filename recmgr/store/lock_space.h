// Where a file's record locks and open markers are held: one-byte ranges of a companion lock
// file, held by the kernel (a local file, local/kernel_lock_space.h), or advisory locks of a
// database server (a server file). HandleLocks (locks.h) keeps every rule; a lock space only
// grants, releases and probes.
//
// A holder is what one handle (or the process's table of a file) locks through. Two holders
// conflict with each other whether they belong to one process or two, as two open file
// descriptions do; every lock a holder has goes with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "recmgr/format/status.h"

namespace recmgr {

enum class LockTry { kGranted, kBusy, kFailed };

// The slots past every record position (2^32 - 1): the marker each open handle holds (shared,
// or exclusive for an exclusive open), and the one each process with the file open holds once.
inline constexpr uint64_t kOpenMarkerSlot = uint64_t{1} << 40;
inline constexpr uint64_t kProcessMarkerSlot = kOpenMarkerSlot + 1;

class LockHolder {
 public:
  virtual ~LockHolder() = default;
  // False for a holder that can only probe (a lock file that could only be read).
  virtual bool writable() const = 0;
  // Takes `slot` without waiting, shared or exclusive (a holder's own shared lock becomes
  // exclusive, and back).
  virtual LockTry Set(uint64_t slot, bool exclusive) = 0;
  // Waits for `slot`: until granted, or when `bound` is set until it passes (78). A wait the
  // space finds would never end answers 78 too; one it cannot make answers 2.
  virtual Status Wait(uint64_t slot, bool exclusive,
                      std::optional<std::chrono::milliseconds> bound) = 0;
  virtual void Release(uint64_t slot) = 0;
  // The caller commits its writes next and releases `slot` right after the commit (also when
  // it fails): a space may send the release with the commit. Release still follows, unless
  // KeepAfterAll says the slot stays held (the write before the commit failed).
  virtual void ReleaseWithCommit(uint64_t /*slot*/) {}
  virtual void KeepAfterAll(uint64_t /*slot*/) {}
  // True when another holder has `slot` in a mode that an exclusive request would meet.
  virtual bool HeldByOther(uint64_t slot) = 0;
  // The same slot of every holder of one file names one lock: holders of one file share the
  // process's table under this name.
  virtual std::string TableName() const = 0;
};

class LockSpace {
 public:
  virtual ~LockSpace() = default;
  // A holder of its own: 0 with `out` set; 0 with `out` empty when there is nowhere to keep
  // locks (a read-only place without a lock file), or a failure status.
  virtual Status NewHolder(std::unique_ptr<LockHolder>& out) const = 0;
  // The connection that held a server's locks was made anew: every record lock is gone, and
  // the open markers of every holder are taken again. 0, or 85 when another holder took one
  // meanwhile (the file must then be closed). Kernel locks never go: 0.
  virtual Status Remade() const { return kStatusOk; }
};

}  // namespace recmgr
