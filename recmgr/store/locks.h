// Record locks and the open-mode marker of one handle, in the file's lock space (lock_space.h).
//
// For a local file the locks live on a companion lock file `<database>-lck`, one byte per record
// position (offset = position), as Linux open-file-description locks. Each handle opens the lock
// file itself, so every handle has its own open file description: two handles of one process
// conflict as two processes do, and the kernel drops a killed process's locks with its
// descriptors. The database file itself is never opened here: closing any descriptor of a file
// drops every classic POSIX lock the process holds on it, and those are SQLite's. A server
// file's locks are the server's advisory locks, which die with the connection.
//
// Beside the kernel locks, a process-wide table records which handle of this process holds which
// position, so that a wait on a lock this process holds answers 78 at once (it could never be
// granted while this one thread waits) instead of blocking forever.
//
// Every handle also holds a shared lock on one marker byte far past any record position while it
// is open; an exclusive open takes that byte exclusively, so it is refused while any other handle
// has the file open, and others are refused while it is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "recmgr/format/status.h"
#include "recmgr/store/lock_space.h"

namespace recmgr {

enum class LockKind { kSingle, kMultiple };

// How a lock request waits for a lock held by another process.
struct LockWait {
  bool wait = false;
  // When set, a wait gives up after this long and answers 78 (used inside a transaction that
  // holds a database write lock, where an unbounded wait could deadlock with the holder).
  std::optional<std::chrono::milliseconds> bound;
};

class LockTable;  // the process-wide table of one lock file

class HandleLocks {
 public:
  HandleLocks() = default;
  HandleLocks(const HandleLocks&) = delete;
  HandleLocks& operator=(const HandleLocks&) = delete;
  ~HandleLocks();  // releases everything

  // Opens a holder in `space` for this handle and takes the open marker: shared, or exclusive
  // for an exclusive open. Answers 0, 85 when the marker conflicts with another handle
  // (of this or another process), 46 for an exclusive open on a lock file that cannot be written,
  // 2 when the lock file cannot be opened at all. A lock file that can only be read still allows
  // the file to be opened and read; record lock requests then answer 2.
  Status Open(std::shared_ptr<const LockSpace> space, bool exclusive);

  // Locks the record at `position` for this handle. A single lock replaces the handle's previous
  // single lock. Answers 0; 84 when another handle holds it and the request does not wait; 78
  // when a waiting request names a lock held by another handle of this process, or a bounded wait
  // runs out; 2 when the lock file cannot be locked.
  Status Lock(uint32_t position, LockKind kind, LockWait wait);

  // Releases the single lock; a handle without one has nothing to release.
  void UnlockSingle();
  // Releases the multiple lock on `position`, if the handle holds one.
  void UnlockMultiple(uint32_t position);
  // Releases every multiple lock of the handle.
  void UnlockAllMultiple();
  // After an update or delete of `position`: the single lock on it, if any, goes (true).
  bool ReleaseSingleOn(uint32_t position);
  // Before the change and commit that ReleaseSingleOn(position) follows: the lock may go with
  // the commit. KeepSingleAfterAll: the change failed, the lock stays.
  void ReleaseSingleWithCommit(uint32_t position);
  void KeepSingleAfterAll(uint32_t position);
  // The same inside a transaction: the handle no longer has a single lock, but the record stays
  // locked until ReleaseKept (the transaction's end), so that no one reads or overwrites it
  // before its change is committed or rolled back.
  bool KeepSingleOn(uint32_t position);
  void ReleaseKept();
  // Holds the record at `position` for an update or delete by this handle, so that no one else
  // locks it, and reads it as committed, while the change is not: 0, 84 when another handle of
  // this or another process locks it, 2 when the lock file cannot be locked. Inside a
  // transaction (`untilEnd`) the record stays held until ReleaseKept, also once the handle
  // unlocks it; otherwise ReleaseWriteHold lets go of a hold this call took. A record another
  // handle of this process holds only for a write needs no hold of its own: that handle's
  // covers the same transaction.
  Status HoldForWrite(uint32_t position, bool untilEnd);
  void ReleaseWriteHold(uint32_t position);
  // Releases every record lock and the open marker, and closes the lock file.
  void Close();
  // Whether the handle holds any record lock (also one kept until its transaction ends).
  bool HoldsRecordLocks() const { return single_ || !multiple_.empty() || !kept_.empty(); }
  // Forgets every record lock, keeping the open marker: the server's connection that held them
  // is gone, and they with it.
  void DropRecordLocks();

  // True when a handle other than this one, in this process or another, locks `position`: an
  // update or delete of it is then refused.
  bool LockedByOther(uint32_t position) const;
  // True when another handle of this process locks `position`: waiting for it would never end.
  bool LockedInProcess(uint32_t position) const;
  // True when the handle locks `position`, or keeps it locked until its transaction ends.
  bool Holds(uint32_t position) const;
  // True when the handle keeps `position` locked until its transaction ends.
  bool Keeps(uint32_t position) const { return kept_.count(position) != 0; }
  // True when another process has the file open (it holds the process marker).
  bool OpenInOtherProcess() const;

  // A change of the file's layout (a key added or dropped) needs every other process away from
  // the file: 0 and other processes' opens wait until EndLayoutChange, or 85 while another
  // process has the file open. Handles of this process share the layout and need not go.
  Status BeginLayoutChange();
  void EndLayoutChange();

  bool IsOpen() const { return holder_ != nullptr; }
  std::optional<uint32_t> single() const { return single_; }
  const std::set<uint32_t>& multiple() const { return multiple_; }

 private:
  // True when the handle holds `position` only because it wrote the record without a lock.
  bool HeldOnlyForWrite(uint32_t position) const;
  // Drops the kernel lock and the table entry unless the handle still needs the byte.
  void ReleaseIfUnused(uint32_t position);

  std::unique_ptr<LockHolder> holder_;
  bool writable_ = false;
  std::shared_ptr<LockTable> table_;
  std::optional<uint32_t> single_;
  std::set<uint32_t> multiple_;
  std::set<uint32_t> kept_;       // given up inside a transaction, held until it ends
  std::set<uint32_t> writeHeld_;  // in kept_ only because this handle wrote them unlocked
};

// True when any handle, of this process or another, has the file of `space` open: some holder
// has its open marker. A local file without a lock file is open nowhere.
bool OpenByAnyHandle(const LockSpace& space);

}  // namespace recmgr
