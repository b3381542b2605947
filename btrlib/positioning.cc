// Reaching records by position, stepping through a file without a key path, and releasing
// record locks.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "btrlib/btrlib.h"
#include "btrlib/internal/private_state.h"
#include "btrlib/internal/scratch_cell.h"
#include "rmcall/operations.h"

using btrlib::detail::FindOpenFile;
using btrlib::detail::Own;
using btrlib::detail::PosBlockOf;
using btrlib::detail::Private;

namespace {

struct GetPositionWork {
  int16_t code = 0;
  int16_t keyNum = 0;  // always 0
  std::string key;     // always empty
};

// BtrGetDirect and BtrReread call the record manager themselves, with a copy of the stored
// record length as data length.
struct DirectWork {
  int16_t code = 0;
  int16_t found = 0;
  int16_t length = 0;
};
struct GetDirectWork : DirectWork {};
struct RereadWork : DirectWork {};

// One call on the file in CurSlot with a fresh copy of its record length as data length.
void CallWithRecordLength(DirectWork& w, DataBuffer data, std::string& key, int16_t keyNum) {
  const int16_t cur = Private().CurSlot;
  w.length = FileTable.RecLen[cur];
  BTRV(w.code, BtrStatus, PosBlockOf(FileTable.PosBlock[cur]), data, w.length, rmcall::KeyOf(key),
       keyNum);
}

// The step routines are one operation; each member differs only in its code before the bias.
enum class Step { kFirst, kLast, kNext, kDirect, kPrev, kNextExt, kPrevExt };

constexpr std::array<int16_t, 7> kStepCodes = {
    rmcall::kOpStepFirst,             // kFirst
    rmcall::kOpStepLast,              // kLast
    rmcall::kOpStepNext,              // kNext
    rmcall::kOpStepNext,              // kDirect: a second entry to the same operation
    rmcall::kOpStepPrevious,          // kPrev
    rmcall::kOpStepNextExtended,      // kNextExt
    rmcall::kOpStepPreviousExtended,  // kPrevExt
};

struct StepWork {
  int16_t code = 0;
  int16_t keyNum = 0;  // steps follow no key path: always 0
};

void StepRecord(Step member, std::string& name, DataBuffer data, std::string& key,
                const std::string& lock) {
  StepWork& w = Own<StepWork>();
  w.code = kStepCodes[static_cast<std::size_t>(member)];
  BtrLockBias(lock, w.code);
  BtrOp(w.code, data, name, key, w.keyNum);
}

// The unlock routines are one operation; the key number says which locks are released.
struct UnlockWork {
  int16_t code = 0;
  int16_t keyNum = 0;
  int16_t found = 0;
  std::vector<uint8_t> cell;  // data buffer when the caller gives none; content never used
  std::string key;            // always empty
};

// `callerData` is the buffer holding the record position when one lock is released; the other
// unlocks pass the private cell.
void ReleaseLocks(std::string& name, int16_t keyNum, std::optional<DataBuffer> callerData) {
  UnlockWork& w = Own<UnlockWork>();
  w.code = rmcall::kOpUnlock;
  w.keyNum = keyNum;
  const DataBuffer data =
      callerData ? *callerData : btrlib::detail::ScratchCellFor(name, w.cell, w.found);
  BtrOp(w.code, data, name, w.key, w.keyNum);
}

}  // namespace

void BtrGetPosition(std::string& name, DataBuffer data) {
  GetPositionWork& w = Own<GetPositionWork>();
  w.code = rmcall::kOpGetPosition;
  BtrOp(w.code, data, name, w.key, w.keyNum);
}

void BtrGetDirect(std::string& name, const int16_t& keyNum, DataBuffer data, std::string& key,
                  const std::string& lock) {
  GetDirectWork& w = Own<GetDirectWork>();
  if (!FindOpenFile(name, w.found)) return;
  w.code = rmcall::kOpGetDirect;
  BtrLockBias(lock, w.code);
  CallWithRecordLength(w, data, key, keyNum);
  Private().LastDataLen = w.length;
}

void BtrReread(std::string& name, const int16_t& keyNum, DataBuffer data, std::string& key,
               const std::string& lock) {
  RereadWork& w = Own<RereadWork>();
  if (!FindOpenFile(name, w.found)) return;
  w.code = rmcall::kOpGetPosition;
  CallWithRecordLength(w, data, key, keyNum);
  if (BtrStatus != 0) return;
  // The position now at the start of data names the record to read back over it.
  w.code = rmcall::kOpGetDirect;
  BtrLockBias(lock, w.code);
  CallWithRecordLength(w, data, key, keyNum);
  Private().LastDataLen = w.length;
}

void BtrStepFirst(std::string& name, DataBuffer data, std::string& key, const std::string& lock) {
  StepRecord(Step::kFirst, name, data, key, lock);
}
void BtrStepLast(std::string& name, DataBuffer data, std::string& key, const std::string& lock) {
  StepRecord(Step::kLast, name, data, key, lock);
}
void BtrStepNext(std::string& name, DataBuffer data, std::string& key, const std::string& lock) {
  StepRecord(Step::kNext, name, data, key, lock);
}
void BtrStepDirect(std::string& name, DataBuffer data, std::string& key, const std::string& lock) {
  StepRecord(Step::kDirect, name, data, key, lock);
}
void BtrStepPrev(std::string& name, DataBuffer data, std::string& key, const std::string& lock) {
  StepRecord(Step::kPrev, name, data, key, lock);
}
void BtrStepNextExt(std::string& name, DataBuffer data, std::string& key, const std::string& lock) {
  StepRecord(Step::kNextExt, name, data, key, lock);
}
void BtrStepPrevExt(std::string& name, DataBuffer data, std::string& key, const std::string& lock) {
  StepRecord(Step::kPrevExt, name, data, key, lock);
}

void BtrUnlock(std::string& name) {
  ReleaseLocks(name, rmcall::kUnlockSingle, std::nullopt);
}
void BtrUnlockAll(std::string& name) {
  ReleaseLocks(name, rmcall::kUnlockAllMultiple, std::nullopt);
}
void BtrUnlockRecord(std::string& name, DataBuffer data) {
  ReleaseLocks(name, rmcall::kUnlockOneMultiple, data);
}
