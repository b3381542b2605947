// Record writes: insert, insert extended, update and delete, and the writes that read the
// record back under a lock option.
#include <string>
#include <vector>

#include "btrlib/btrlib.h"
#include "btrlib/internal/private_state.h"
#include "btrlib/internal/scratch_cell.h"
#include "rmcall/operations.h"

using btrlib::detail::FindOpenFile;
using btrlib::detail::Own;
using btrlib::detail::Private;

namespace {

struct WriteWork {
  int16_t code = 0;
  int16_t found = 0;
};

struct DeleteWork {
  int16_t code = 0;
  int16_t found = 0;
  std::vector<uint8_t> cell;  // the delete's data buffer; its content is never used
  std::string key;            // the delete's key buffer, always empty
};

struct UpdateRegetWork {
  std::string getEqual = "EQ";
};

// One write with the caller's own data-length variable: the caller says in it how much of the
// buffer is the record, and the record manager hands the length back into it.
void WriteRecord(int16_t code, std::string& name, const int16_t& keyNum, DataBuffer data,
                 std::string& key, int16_t& dataLen) {
  WriteWork& w = Own<WriteWork>();
  w.code = code;
  if (!FindOpenFile(name, w.found)) return;
  const int16_t cur = Private().CurSlot;
  BTRV(w.code, BtrStatus, btrlib::detail::PosBlockOf(FileTable.PosBlock[cur]), data, dataLen,
       rmcall::KeyOf(key), keyNum);
}

}  // namespace

void BtrInsert(std::string& name, const int16_t& keyNum, DataBuffer data, std::string& key,
               int16_t& dataLen) {
  WriteRecord(rmcall::kOpInsert, name, keyNum, data, key, dataLen);
}

void BtrInsertExt(std::string& name, const int16_t& keyNum, DataBuffer data, std::string& key,
                  int16_t& dataLen) {
  WriteRecord(rmcall::kOpInsertExtended, name, keyNum, data, key, dataLen);
}

void BtrUpdate(std::string& name, const int16_t& keyNum, DataBuffer data, std::string& key,
               int16_t& dataLen) {
  WriteRecord(rmcall::kOpUpdate, name, keyNum, data, key, dataLen);
}

void BtrDelete(std::string& name, const int16_t& keyNum) {
  DeleteWork& w = Own<DeleteWork>();
  w.code = rmcall::kOpDelete;
  const DataBuffer cell = btrlib::detail::ScratchCellFor(name, w.cell, w.found);
  BtrOp(w.code, cell, name, w.key, keyNum);
}

void BtrInsertReread(std::string& name, const int16_t& keyNum, DataBuffer data, std::string& key,
                     int16_t& dataLen, const std::string& lock) {
  BtrInsert(name, keyNum, data, key, dataLen);
  if (BtrStatus != 0) return;
  BtrReread(name, keyNum, data, key, lock);
}

void BtrInsertExtReread(std::string& name, const int16_t& keyNum, DataBuffer data, std::string& key,
                        int16_t& dataLen, const std::string& lock) {
  BtrInsertExt(name, keyNum, data, key, dataLen);
  if (BtrStatus != 0) return;
  BtrReread(name, keyNum, data, key, lock);
}

void BtrUpdateReget(std::string& name, const int16_t& keyNum, DataBuffer data, std::string& key,
                    int16_t& dataLen, const std::string& lock) {
  UpdateRegetWork& w = Own<UpdateRegetWork>();
  BtrUpdate(name, keyNum, data, key, dataLen);
  if (BtrStatus != 0) return;
  BtrGet(name, keyNum, data, key, lock, w.getEqual);
}
