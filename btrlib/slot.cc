// Slot lookup, slot report and the generic operation through which most record operations
// reach the record manager.
#include "btrlib/btrlib.h"
#include "btrlib/internal/private_state.h"
#include "rmcall/operations.h"

using btrlib::detail::Own;
using btrlib::detail::Private;

void BtrFindSlot(std::string& name, int16_t& slot, int16_t& found) {
  found = 0;
  int16_t firstFree = 0;
  btrlib::detail::Normalise(name);
  for (int16_t i = 1; i <= MAX_OPEN_FILES; ++i) {
    if (FileTable.FileName[i] == name) {
      found = -1;
      slot = i;
      return;
    }
    if (firstFree == 0 && FileTable.FileName[i].empty()) firstFree = i;
  }
  slot = firstFree;
}

bool btrlib::detail::FindOpenFile(std::string& name, int16_t& found) {
  BtrFindSlot(name, Private().CurSlot, found);
  if (found != 0) return true;
  BtrStatus = rmcall::kStatusFileNotOpen;
  return false;
}

void BtrSlotInfo(int16_t& slot, std::string& name, int16_t& recLen, int16_t& lastLen) {
  int16_t& cur = Private().CurSlot;
  if (cur < 1 || cur > MAX_OPEN_FILES) {
    cur = 0;
    return;
  }
  slot = cur;
  name = FileTable.FileName[cur];
  recLen = FileTable.RecLen[cur];
  lastLen = Private().LastDataLen;
}

namespace {
struct OpWork {
  int16_t found = 0;
  int16_t length = 0;
};
}  // namespace

void BtrOp(const int16_t& op, DataBuffer data, std::string& name, std::string& key,
           const int16_t& keyNum) {
  OpWork& w = Own<OpWork>();
  if (!btrlib::detail::FindOpenFile(name, w.found)) return;
  const int16_t cur = Private().CurSlot;
  w.length = FileTable.RecLen[cur];
  // A buffer shorter than the length announced for it is refused by the call boundary (22)
  // before the record manager could write past it.
  BTRV(op, BtrStatus, btrlib::detail::PosBlockOf(FileTable.PosBlock[cur]), data, w.length,
       rmcall::KeyOf(key), keyNum);
  Private().LastDataLen = w.length;
}
