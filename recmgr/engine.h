// Our record manager: the object installed behind BTRV. One mutex guards everything, since the
// background flusher shares the SQLite connections with the program's calls.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "recmgr/handle.h"
#include "recmgr/open_file.h"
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
               rmcall::KeyView key, uint8_t keyNum) override;

  // Commits every open group and closes every file (process exit, reset, stop); answers the
  // first failed or lost commit's status, as a close would.
  int16_t CloseEverything();
  bool stopped() const { return stopped_; }

 private:
  int16_t Dispatch(int16_t op, CallArgs& args);
  // The handle the position block names, or nullptr (status 3).
  Handle* HandleOf(rmcall::PosBlockView pos);
  // HandleOf, plus a status the flusher left for the handle's file.
  int16_t Resolve(rmcall::PosBlockView pos, Handle*& handle);
  void WriteBlock(rmcall::PosBlockView pos, uint32_t number) const;

  // Files and handles (engine_files.cc).
  int16_t OpenOp(CallArgs& args);
  int16_t CloseOp(CallArgs& args);
  int16_t CreateOp(CallArgs& args);
  int16_t StatOp(CallArgs& args);
  int16_t ExtendOp(CallArgs& args);
  int16_t SetDirectoryOp(CallArgs& args);
  int16_t GetDirectoryOp(CallArgs& args);
  int16_t VersionOp(CallArgs& args);
  int16_t ResetOp();
  int16_t StopOp();
  void CloseHandle(uint32_t number);

  // Reads (engine_reads.cc).
  int16_t KeyedGet(int16_t op, bool keyOnly, CallArgs& args);
  int16_t StepOp(int16_t op, CallArgs& args);
  int16_t GetPositionOp(CallArgs& args);
  int16_t GetDirectOp(CallArgs& args);
  // Takes the scan's next row (or the row it already stands on, `stepped`) as the handle's
  // current record on `path`.
  int16_t ReadFromScan(Handle& handle, ScanStatement& scan, bool stepped, int path, bool keyOnly,
                       CallArgs& args);

  // Writes (engine_writes.cc).
  int16_t InsertOp(CallArgs& args);
  int16_t UpdateOp(CallArgs& args);
  int16_t DeleteOp(CallArgs& args);
  // Opens the file's group, or inside a transaction joins the file to it (engine_transactions.cc).
  int16_t StartWrite(const std::shared_ptr<OpenFile>& file);
  // StartWrite for an insert, which may begin or end a load that puts indexes off.
  int16_t StartInsert(Handle& handle);

  // Record locks (engine_locks.cc): a read or step with a lock bias, and unlock.
  int16_t BiasedOp(int16_t op, CallArgs& args);
  int16_t UnlockOp(CallArgs& args);
  // Commits every open group and ends every read, before this process waits for a lock.
  int16_t FlushBeforeWait();

  // Transactions (engine_transactions.cc).
  int16_t BeginTransactionOp();
  int16_t EndTransactionOp();
  int16_t AbortTransactionOp();
  void AbortTransaction();
  bool writesInTransaction() const { return inTransaction_ && !transactionFiles_.empty(); }

  // Owner names (engine_owner.cc).
  int16_t CheckOwnerAtOpen(Handle& handle, const CallArgs& args);
  int16_t SetOwnerOp(CallArgs& args);
  int16_t ClearOwnerOp(CallArgs& args);

  // Supplemental indexes (engine_supplemental.cc).
  int16_t AddIndexOp(CallArgs& args);
  int16_t DropIndexOp(CallArgs& args);
  // After a layout change: no handle of `file` may keep a scan of the old layout.
  void ForgetScans(const OpenFile& file);

  // Extended operations (engine_extended.cc). `lock` is the bias's lock, if any.
  struct LockRequest {
    LockKind kind = LockKind::kSingle;
    bool wait = false;
  };
  int16_t ExtendedReadOp(int16_t op, const LockRequest* lock, CallArgs& args);
  int16_t InsertExtendedOp(CallArgs& args);

  void FlusherLoop();
  // True when a write group is due to commit before the flusher next looks.
  bool GroupDueBeforeFlusher() const;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread flusher_;
  bool quitting_ = false;
  bool flusherIdle_ = false;
  Clock::time_point flusherDeadline_ = Clock::time_point::max();  // when the flusher looks next
  bool stopped_ = false;

  const uint64_t nonce_;
  uint32_t nextHandle_ = 1;
  std::map<uint32_t, Handle> handles_;
  std::map<FileIdentity, std::shared_ptr<OpenFile>> files_;
  std::set<FileIdentity> created_;  // files this process created: a first load may defer indexes

  bool inTransaction_ = false;
  std::vector<std::shared_ptr<OpenFile>> transactionFiles_;  // written in the transaction
};

}  // namespace recmgr
