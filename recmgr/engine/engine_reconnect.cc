// Server connections that break under open files (a restart, a failover, a network failure).
//
// Everything that lived on a connection goes with it: the record locks and open markers of this
// process's handles, the open transaction, the writes of a group not yet committed, the prepared
// statements. The next call makes a new connection (reading the file's link again first: it may
// name the new primary now; ServerSession::Reconnect, bounded) and puts the files on it back. A
// handle that held nothing there goes on as if nothing had happened: its place is found again by
// its key. One that held record locks, an exclusive or owner's open, or
// writes answered 0 but not committed answers 100 on its next call, once; a transaction the
// break took answers 100 to every call until the program ends it (100) or aborts it (0). The
// open markers are taken again before any other call goes on; a file whose marker another
// process took meanwhile is closed (its handles answer 3).
#include <vector>

#include "recmgr/engine/engine.h"
#include "recmgr/format/status.h"
#include "rmcall/operations.h"

namespace recmgr {
namespace {

// The operation without its lock bias or key-only offset.
int16_t BaseOp(int16_t op) {
  if (op >= rmcall::kBiasSingleWait) return static_cast<int16_t>(op % 100);
  return op;
}

bool IsTransactionOp(int16_t base) {
  return base == rmcall::kOpBeginTran || base == rmcall::kOpEndTran || base == rmcall::kOpAbortTran;
}

}  // namespace

bool Engine::ReachesLostServer(const CallArgs& args) {
  const Handle* handle = HandleOf(args.pos);
  return handle == nullptr || handle->file->store().connectionLost();
}

void Engine::ProcessLosses(bool reconnect) {
  seenConnectionEvents_ = ConnectionEventCount();
  bool transactionGone = false;
  // First what went: marked before any new connection, so that a break the program cannot yet
  // mend is still told once it is.
  for (auto& [identity, file] : files_) {
    Store& store = file->store();
    if (file->lossNoted ||
        (!store.connectionLost() && store.connectionEpoch() == file->seenEpoch)) {
      continue;
    }
    store.AbandonConnection();  // the group's or transaction's writes end (SharedTransactionEnded)
    transactionGone = transactionGone || file->heldByTransaction;
    for (auto& [number, handle] : handles_) {
      if (handle.file != file) continue;
      if (handle.locks.HoldsRecordLocks() || handle.exclusive || handle.ownerVerified ||
          (file->writesLostToConnection() && handle.mayWrite())) {
        handle.connectionLost = true;
      }
    }
    file->lossNoted = true;
  }
  if (transactionGone) {
    AbortTransaction();
    transactionLost_ = true;
  }

  // Then the files whose connection is there again (or can be made now) are put back on it.
  filesLost_ = false;
  std::vector<std::shared_ptr<OpenFile>> closing;
  for (auto& [identity, file] : files_) {
    if (!file->lossNoted) continue;
    Store& store = file->store();
    if (store.connectionLost() && (!reconnect || store.Reconnect(file->path()) != kStatusOk)) {
      filesLost_ = true;
      continue;
    }
    file->ConnectionRemade();
    for (auto& [number, handle] : handles_) {
      if (handle.file == file) handle.locks.DropRecordLocks();
    }
    if (file->lockSpace()->Remade() != kStatusOk) closing.push_back(file);
  }
  for (const std::shared_ptr<OpenFile>& file : closing) {
    std::vector<uint32_t> numbers;
    for (const auto& [number, handle] : handles_) {
      if (handle.file == file) numbers.push_back(number);
    }
    for (const uint32_t number : numbers) CloseHandle(number);
  }
  // Connections made here are counted too: they need nothing more.
  seenConnectionEvents_ = ConnectionEventCount();
}

Status Engine::CallAcrossLosses(int16_t op, CallArgs& args) {
  // A call on a local file, or on a server still there, marks what went but waits for no new
  // connection.
  const bool events = ConnectionEventCount() != seenConnectionEvents_;
  if (events || filesLost_) {
    const bool reaches = ReachesLostServer(args);
    if (events || reaches) ProcessLosses(reaches);
  }
  const int16_t base = BaseOp(op);
  if (transactionLost_) {
    if (base == rmcall::kOpEndTran || base == rmcall::kOpAbortTran ||
        base == rmcall::kOpBeginTran || base == rmcall::kOpReset || base == rmcall::kOpStop) {
      // The program knows now: the handles' own marks told the same.
      transactionLost_ = false;
      for (auto& [number, handle] : handles_) handle.connectionLost = false;
      if (base == rmcall::kOpEndTran) return kStatusConnectionRemade;
      if (base == rmcall::kOpAbortTran) return kStatusOk;
    } else if (base != rmcall::kOpClose) {
      return kStatusConnectionRemade;
    }
  }
  // A handle is told of its loss once its connection is there again (until then its calls fail
  // as any call on an unreachable server does). Only ProcessLosses marks handles, and it has
  // looked at the events whenever it ran: a process that never met one skips the lookup (every
  // call on a local file).
  if (Handle* handle = seenConnectionEvents_ == 0 ? nullptr : HandleOf(args.pos);
      handle != nullptr && handle->connectionLost && !handle->file->store().connectionLost()) {
    handle->connectionLost = false;
    if (base != rmcall::kOpClose) return kStatusConnectionRemade;
    static_cast<void>(Dispatch(op, args));  // closed all the same
    return kStatusConnectionRemade;
  }

  const uint64_t before = ConnectionEventCount();
  Status status = Dispatch(op, args);
  if (ConnectionEventCount() == before) return status;

  // The call met a broken connection (or made one anew).
  ProcessLosses(true);
  if (transactionLost_ && !IsTransactionOp(base)) return kStatusConnectionRemade;
  Handle* handle = HandleOf(args.pos);
  if (handle != nullptr && handle->connectionLost && !handle->file->store().connectionLost()) {
    handle->connectionLost = false;
    return kStatusConnectionRemade;
  }
  if (status == kStatusOk || status == kStatusConnectionRemade || status == kStatusCommitUnknown ||
      IsTransactionOp(base) || base == rmcall::kOpClose || filesLost_) {
    return status;
  }
  // Nothing of the handle's went with the connection, and it failed on the old one: once more
  // on the new.
  const uint64_t again = ConnectionEventCount();
  status = Dispatch(op, args);
  if (ConnectionEventCount() != again) {
    ProcessLosses(false);
    handle = HandleOf(args.pos);
    if (handle != nullptr && handle->connectionLost) {
      handle->connectionLost = false;
      return kStatusConnectionRemade;
    }
  }
  return status;
}

}  // namespace recmgr
