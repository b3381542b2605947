// Our record manager: the object installed behind BTRV.
//
// One mutex (mutex_) guards everything below it, since the background flusher shares the open
// files and their stores' connections with the program's calls. A call holds it from start to end,
// through a blocking record-lock wait too: before such a wait every open group is committed
// (FlushBeforeWait), so the flusher has nothing to commit meanwhile (inside a transaction that has
// written the wait is bounded instead), and letting it go would let another thread close the
// handle, its file or its lock table under the waiting call (docs/locks-and-transactions.md).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "recmgr/engine/handle.h"
#include "recmgr/engine/open_file.h"
#include "recmgr/engine/thread_annotations.h"
#include "rmcall/btrv.h"

namespace recmgr {

// Everything one call brings, as the boundary hands it over.
struct CallArgs {
  rmcall::PosBlockView pos;
  rmcall::DataView data;
  int16_t& dataLen;
  rmcall::KeyView key;
  uint8_t keyNum;
};

class Engine : public rmcall::RecordManager {
 public:
  Engine();
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  int16_t Call(int16_t op, rmcall::PosBlockView pos, rmcall::DataView data, int16_t& dataLen,
               rmcall::KeyView key, uint8_t keyNum) override RECMGR_EXCLUDES(mutex_);

  // Commits every open group and closes every file (process exit, reset, stop); answers the
  // first failed or lost commit's status, as a close would.
  Status CloseEverything() RECMGR_REQUIRES(mutex_);
  bool stopped() const RECMGR_REQUIRES(mutex_) { return stopped_; }

 private:
  Status Dispatch(int16_t op, CallArgs& args) RECMGR_REQUIRES(mutex_);
  // The handle the position block names, or nullptr (status 3).
  Handle* HandleOf(rmcall::PosBlockView pos) RECMGR_REQUIRES(mutex_);
  // HandleOf, plus a status the flusher left for the handle's file.
  Status Resolve(rmcall::PosBlockView pos, Handle*& handle) RECMGR_REQUIRES(mutex_);
  void WriteBlock(rmcall::PosBlockView pos, uint32_t number) const RECMGR_REQUIRES(mutex_);

  // Files and handles (engine_files.cc).
  Status OpenOp(CallArgs& args) RECMGR_REQUIRES(mutex_);
  Status CloseOp(CallArgs& args) RECMGR_REQUIRES(mutex_);
  Status CreateOp(CallArgs& args) RECMGR_REQUIRES(mutex_);
  Status StatOp(CallArgs& args) RECMGR_REQUIRES(mutex_);
  Status ExtendOp(CallArgs& args) RECMGR_REQUIRES(mutex_);
  Status SetDirectoryOp(CallArgs& args) RECMGR_REQUIRES(mutex_);
  Status GetDirectoryOp(CallArgs& args) RECMGR_REQUIRES(mutex_);
  Status VersionOp(CallArgs& args) RECMGR_REQUIRES(mutex_);
  Status ResetOp() RECMGR_REQUIRES(mutex_);
  Status StopOp() RECMGR_REQUIRES(mutex_);
  void CloseHandle(uint32_t number) RECMGR_REQUIRES(mutex_);
  // How many handles of this process have `file` open (the file closes with the last).
  std::size_t HandleCountOf(const OpenFile& file) const RECMGR_REQUIRES(mutex_);

  // Reads (engine_reads.cc).
  Status KeyedGet(int16_t op, bool keyOnly, CallArgs& args) RECMGR_REQUIRES(mutex_);
  Status StepOp(int16_t op, CallArgs& args) RECMGR_REQUIRES(mutex_);
  Status GetPositionOp(CallArgs& args) RECMGR_REQUIRES(mutex_);
  Status GetDirectOp(CallArgs& args) RECMGR_REQUIRES(mutex_);
  // Takes the scan's next row (or the row it already stands on, `stepped`) as the handle's
  // current record on `path`.
  Status ReadFromScan(Handle& handle, ScanStatement& scan, bool stepped, int path, bool keyOnly,
                      CallArgs& args) RECMGR_REQUIRES(mutex_);

  // Writes (engine_writes.cc).
  Status InsertOp(CallArgs& args) RECMGR_REQUIRES(mutex_);
  Status UpdateOp(CallArgs& args) RECMGR_REQUIRES(mutex_);
  Status DeleteOp(CallArgs& args) RECMGR_REQUIRES(mutex_);
  // What an update and a delete share, in this order: the handle's current record is read
  // (`current`), `precheck`ed, not locked by another handle, `check`ed against what is there;
  // then the file's write lock is taken and the record held (and, when `checkAgainWhenHeld`,
  // read and `check`ed again), `change` writes it, and the write ends (commit or keep).
  struct RecordChange {
    std::function<Status()> precheck;
    std::function<Status(std::span<const uint8_t> current)> check;
    bool checkAgainWhenHeld = false;
    std::function<Status(int64_t id)> change;
  };
  Status ChangeCurrentRecord(Handle& handle, const RecordChange& what) RECMGR_REQUIRES(mutex_);
  // Opens the file's group, or inside a transaction joins the file to it (engine_transactions.cc).
  Status StartWrite(const std::shared_ptr<OpenFile>& file) RECMGR_REQUIRES(mutex_);
  // StartWrite for an insert, which may begin or end a load that puts indexes off.
  Status StartInsert(Handle& handle) RECMGR_REQUIRES(mutex_);

  // Record locks (engine_locks.cc): a read or step with a lock bias, and unlock.
  Status BiasedOp(int16_t op, CallArgs& args) RECMGR_REQUIRES(mutex_);
  Status UnlockOp(CallArgs& args) RECMGR_REQUIRES(mutex_);
  // Commits every open group and ends every read, before this process waits for a lock.
  Status FlushBeforeWait() RECMGR_REQUIRES(mutex_);

  // Transactions (engine_transactions.cc).
  Status BeginTransactionOp() RECMGR_REQUIRES(mutex_);
  Status EndTransactionOp() RECMGR_REQUIRES(mutex_);
  Status AbortTransactionOp() RECMGR_REQUIRES(mutex_);
  void AbortTransaction() RECMGR_REQUIRES(mutex_);
  bool writesInTransaction() const RECMGR_REQUIRES(mutex_) {
    return inTransaction_ && !transactionFiles_.empty();
  }

  // Owner names (engine_owner.cc).
  Status CheckOwnerAtOpen(Handle& handle, const CallArgs& args) RECMGR_REQUIRES(mutex_);
  Status SetOwnerOp(CallArgs& args) RECMGR_REQUIRES(mutex_);
  Status ClearOwnerOp(CallArgs& args) RECMGR_REQUIRES(mutex_);

  // Supplemental indexes (engine_supplemental.cc).
  Status AddIndexOp(CallArgs& args) RECMGR_REQUIRES(mutex_);
  Status DropIndexOp(CallArgs& args) RECMGR_REQUIRES(mutex_);
  // After a layout change: no handle of `file` may keep a scan of the old layout.
  void ForgetScans(const OpenFile& file) RECMGR_REQUIRES(mutex_);

  // Extended operations (engine_extended.cc). `lock` is the bias's lock, if any.
  struct LockRequest {
    LockKind kind = LockKind::kSingle;
    bool wait = false;
  };
  Status ExtendedReadOp(int16_t op, const LockRequest* lock, CallArgs& args)
      RECMGR_REQUIRES(mutex_);
  Status InsertExtendedOp(CallArgs& args) RECMGR_REQUIRES(mutex_);

  // Server connections that broke (engine_reconnect.cc). The call around Dispatch: a handle
  // that lost something with a connection answers 100 on its next call; a call that met the
  // break is made once more on the new connection when its handle lost nothing.
  Status CallAcrossLosses(int16_t op, CallArgs& args) RECMGR_REQUIRES(mutex_);
  // Marks what went with every broken connection, makes connections anew (with `reconnect`:
  // the call may wait for it), and puts the files on them back: their markers taken again,
  // their record locks gone; a file whose markers another took meanwhile is closed.
  void ProcessLosses(bool reconnect) RECMGR_REQUIRES(mutex_);
  // Whether the call reaches a broken connection (its handle's file's, or any, for a call
  // without a handle): only then does it wait for a new one.
  bool ReachesLostServer(const CallArgs& args) RECMGR_REQUIRES(mutex_);

  void FlusherLoop() RECMGR_EXCLUDES(mutex_);
  // True when a write group is due to commit before the flusher next looks.
  bool GroupDueBeforeFlusher() const RECMGR_REQUIRES(mutex_);

  Mutex mutex_;  // guards every member below, and every OpenFile and Handle they hold
  std::condition_variable_any wake_;
  std::thread flusher_;
  bool quitting_ RECMGR_GUARDED_BY(mutex_) = false;
  bool flusherIdle_ RECMGR_GUARDED_BY(mutex_) = false;
  Clock::time_point flusherDeadline_ RECMGR_GUARDED_BY(mutex_) =
      Clock::time_point::max();  // when the flusher looks next
  bool stopped_ RECMGR_GUARDED_BY(mutex_) = false;

  const uint64_t nonce_;
  uint32_t nextHandle_ RECMGR_GUARDED_BY(mutex_) = 1;
  std::map<uint32_t, Handle> handles_ RECMGR_GUARDED_BY(mutex_);
  // The handle HandleOf found last (a program mostly calls on one handle after another): a map
  // node stays where it is until it is erased, and every erase forgets it.
  Handle* lastHandle_ RECMGR_GUARDED_BY(mutex_) = nullptr;
  std::map<FileIdentity, std::shared_ptr<OpenFile>> files_ RECMGR_GUARDED_BY(mutex_);
  std::set<FileIdentity> created_
      RECMGR_GUARDED_BY(mutex_);  // files this process created: a first load may defer indexes

  bool inTransaction_ RECMGR_GUARDED_BY(mutex_) = false;
  std::vector<std::shared_ptr<OpenFile>> transactionFiles_
      RECMGR_GUARDED_BY(mutex_);  // written in the transaction
  // A broken connection took the transaction: calls answer 100 until it is ended or aborted.
  bool transactionLost_ RECMGR_GUARDED_BY(mutex_) = false;
  uint64_t seenConnectionEvents_ RECMGR_GUARDED_BY(mutex_) =
      0;  // ConnectionEventCount when ProcessLosses last looked
  bool filesLost_ RECMGR_GUARDED_BY(mutex_) = false;  // some file's connection is still broken
};

}  // namespace recmgr
