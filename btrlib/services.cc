// The record manager's service operations: engine services that name no file (transactions,
// stop, reset, version, current directory) and file services on one open file (owner names,
// statistics, extension, supplemental indexes).
#include <algorithm>
#include <vector>

#include "btrlib/btrlib.h"
#include "btrlib/internal/private_state.h"
#include "btrlib/internal/scratch_cell.h"
#include "rmcall/little_endian.h"
#include "rmcall/operations.h"

using btrlib::detail::FindOpenFile;
using btrlib::detail::Own;
using btrlib::detail::Private;

namespace {

constexpr std::size_t kDirSize = 65;
constexpr std::size_t kStatKeySize = 64;
constexpr std::size_t kBlankOwnerSize = 9;
constexpr int16_t kVersionLength = 5;

// The working values of one engine service. Its data length is never reset by the library:
// whatever the record manager writes back goes out with the next call of the same routine.
struct EngineWork {
  std::string pos;
  int16_t dataLen = 0;
  std::string key;
  int16_t keyNum = 0;
};
// One distinct type per routine, so that each keeps its own values.
template <int kOp>
struct EngineOf : EngineWork {};

// The working values of a file service that goes through BtrOp; its data cell is grown to the
// file's record length (btrlib/internal/scratch_cell.h).
struct OpServiceWork {
  int16_t found = 0;
  std::vector<uint8_t> cell;
  std::string key;
  int16_t keyNum = 0;
};
template <int kOp>
struct OpServiceOf : OpServiceWork {};

struct SetOwnerWork {
  int16_t found = 0;
  int16_t dataLen = 0;
  std::string key;
  int16_t mode = 0;
};

struct StatWork {
  int16_t found = 0;
  int16_t keyNum = 0;
};

struct AddIndexWork {
  int16_t found = 0;
  int16_t dataLen = 0;
  std::string key;
  int16_t keyNum = 0;
};

// A fresh blank position block, then the call with the given data buffer and key buffer.
void EngineCall(int16_t op, EngineWork& w, rmcall::DataView data, std::string& key,
                int16_t keyNum) {
  w.pos = btrlib::detail::BlankPosBlock();
  BTRV(op, BtrStatus, btrlib::detail::PosBlockOf(w.pos), data, w.dataLen, rmcall::KeyOf(key),
       keyNum);
}

// Engine services that hand the record manager a copy of SpecBuffer in WorkBuffer.
void EngineCallWithSpec(int16_t op, EngineWork& w, std::string& key, int16_t keyNum) {
  btrlib::detail::FillWorkBuffer(Private().SpecBuffer);
  EngineCall(op, w, btrlib::detail::WorkBufferView(), key, keyNum);
}

template <int kOp>
void SimpleEngineCall() {
  auto& w = Own<EngineOf<kOp>>();
  EngineCallWithSpec(kOp, w, w.key, w.keyNum);
}

template <int kOp>
void OpService(std::string& name, std::string& key, int16_t keyNum) {
  auto& w = Own<OpServiceOf<kOp>>();
  const DataBuffer cell = btrlib::detail::ScratchCellFor(name, w.cell, w.found);
  w.keyNum = keyNum;
  BtrOp(kOp, cell, name, key, w.keyNum);
}

int16_t AccessMode(int16_t first, int16_t second) {
  if (first == -1 && second == 0) return 0;
  if (first == 0 && second == 0) return 1;
  if (first == -1 && second == -1) return 2;
  if (first == 0 && second == -1) return 3;
  return 0;
}

// Overwrites a private copy of a secret before giving its storage up; the volatile writes keep
// the compiler from dropping stores to memory that is about to be freed.
void Wipe(std::string& secret) {
  volatile char* bytes = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) bytes[i] = '\0';
  secret.clear();
  secret.shrink_to_fit();
}

// A text length as a data length; anything past 32767 is sent as 32767 and so refused by the
// call boundary instead of wrapping round to a small length.
int16_t LengthOf(const std::string& text) {
  return static_cast<int16_t>(std::min<std::size_t>(text.size(), 32767));
}

}  // namespace

void BtrBeginTran() {
  SimpleEngineCall<rmcall::kOpBeginTran>();
}
void BtrEndTran() {
  SimpleEngineCall<rmcall::kOpEndTran>();
}
void BtrAbortTran() {
  SimpleEngineCall<rmcall::kOpAbortTran>();
}
void BtrStop() {
  SimpleEngineCall<rmcall::kOpStop>();
}

void BtrSetDir(std::string& path) {
  btrlib::detail::Normalise(path);
  EngineCallWithSpec(rmcall::kOpSetDir, Own<EngineOf<rmcall::kOpSetDir>>(), path, 0);
}

void BtrGetDir(const int16_t& drive, std::string& dir) {
  dir.assign(kDirSize, ' ');
  EngineCallWithSpec(rmcall::kOpGetDir, Own<EngineOf<rmcall::kOpGetDir>>(), dir, drive);
}

void BtrReset(const int16_t& keyNum, const int16_t& connection) {
  auto& w = Own<EngineOf<rmcall::kOpReset>>();
  w.key.assign(2, '\0');
  rmcall::WriteLittle(rmcall::KeyOf(w.key), 0, static_cast<uint16_t>(connection));
  // WorkBuffer goes out with whatever it holds.
  EngineCall(rmcall::kOpReset, w, btrlib::detail::WorkBufferView(), w.key, keyNum);
}

void BtrVersion(DataBuffer buffer) {
  auto& w = Own<EngineOf<rmcall::kOpVersion>>();
  w.dataLen = kVersionLength;
  EngineCall(rmcall::kOpVersion, w, buffer, w.key, w.keyNum);
}

void BtrClearOwner(std::string& name) {
  auto& w = Own<OpServiceOf<rmcall::kOpClearOwner>>();
  OpService<rmcall::kOpClearOwner>(name, w.key, 0);
}

void BtrDropIndex(std::string& name, const int16_t& keyNum) {
  auto& w = Own<OpServiceOf<rmcall::kOpDropIndex>>();
  OpService<rmcall::kOpDropIndex>(name, w.key, keyNum);
}

void BtrExtend(std::string& name, const int16_t& keyNum, std::string& extPath) {
  // The path is normalised even when the file turns out not to be open.
  btrlib::detail::Normalise(extPath);
  OpService<rmcall::kOpExtend>(name, extPath, keyNum);
}

void BtrSetOwner(std::string& name, const int16_t& firstFlag, const int16_t& secondFlag,
                 std::string& owner) {
  SetOwnerWork& w = Own<SetOwnerWork>();
  if (!FindOpenFile(name, w.found)) return;
  const int16_t cur = Private().CurSlot;
  w.mode = AccessMode(firstFlag, secondFlag);
  owner.erase(owner.find_last_not_of(' ') + 1);  // npos + 1 == 0: all blanks go
  owner.erase(0, owner.find_first_not_of(' '));
  if (owner.empty()) {
    owner.assign(kBlankOwnerSize, ' ');
  } else if (owner.back() != '\0') {
    owner.push_back('\0');
  }
  w.key = owner;
  w.dataLen = LengthOf(owner);
  btrlib::detail::FillWorkBuffer(owner);
  BTRV(rmcall::kOpSetOwner, BtrStatus, btrlib::detail::PosBlockOf(FileTable.PosBlock[cur]),
       btrlib::detail::WorkBufferView(), w.dataLen, rmcall::KeyOf(w.key), w.mode);
  // The owner name is a secret: no copy of it stays behind in the library's own values.
  Wipe(w.key);
}

void BtrStat(std::string& name, DataBuffer buffer, int16_t& dataLen, std::string& key) {
  StatWork& w = Own<StatWork>();
  if (!FindOpenFile(name, w.found)) return;
  const int16_t cur = Private().CurSlot;
  key.assign(kStatKeySize, ' ');
  BTRV(rmcall::kOpStat, BtrStatus, btrlib::detail::PosBlockOf(FileTable.PosBlock[cur]), buffer,
       dataLen, rmcall::KeyOf(key), w.keyNum);
}

void BtrAddIndex(std::string& name) {
  AddIndexWork& w = Own<AddIndexWork>();
  if (!FindOpenFile(name, w.found)) return;
  const int16_t cur = Private().CurSlot;
  if (btrlib::detail::SpecIntoWorkBuffer(w.dataLen)) {
    BTRV(rmcall::kOpAddIndex, BtrStatus, btrlib::detail::PosBlockOf(FileTable.PosBlock[cur]),
         btrlib::detail::WorkBufferView(), w.dataLen, rmcall::KeyOf(w.key), w.keyNum);
  }
  // Used up whatever the outcome, once the file is found open.
  Private().SpecBuffer.clear();
}
