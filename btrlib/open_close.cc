// Opening files into slots of the open-file table, closing them one by one or all at once, and
// creating files from the definition in SpecBuffer.
#include <array>
#include <vector>

#include "btrlib/btrlib.h"
#include "btrlib/internal/private_state.h"
#include "rmcall/definition_layout.h"
#include "rmcall/little_endian.h"
#include "rmcall/operations.h"

using btrlib::detail::FindOpenFile;
using btrlib::detail::Own;
using btrlib::detail::Private;

namespace {

struct OpenWork {
  int16_t found = 0;
  std::string key;
  // The file's definition, read after the open to compare record lengths, and the close that
  // takes an open of another length back.
  std::vector<uint8_t> stat;
  int16_t statLen = 0;
  std::string statKey;
  std::array<uint8_t, 4> closeData{};
  int16_t closeLen = 0;
};

// Room for any file's definition, and the key buffer stat hands an extension name back in.
constexpr int16_t kStatBufferSize = 32767;
constexpr std::size_t kStatKeySize = 64;

struct CloseWork {
  int16_t found = 0;
  std::array<uint8_t, 4> data{};
  int16_t dataLen = 0;
  std::string key;
  int16_t keyNum = 0;
};

struct CloseAllWork {
  int16_t failures = 0;
};

struct CreateWork {
  int16_t found = 0;
  std::string pos;
  std::string key;
  int16_t dataLen = 0;
  int16_t keyNum = 0;
};
struct CreateNewWork : CreateWork {};

// Blanks (0x20) off both ends; the owner's name is trimmed in the caller's variable.
void TrimBlanks(std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  text.erase(text.find_last_not_of(' ') + 1);
  text.erase(0, first);
}

// Both creates: the definition goes to the record manager through WorkBuffer and is used up,
// whatever the outcome.
void Create(CreateWork& w, std::string& name) {
  w.pos = btrlib::detail::BlankPosBlock();
  // Only the normalisation counts: a create goes ahead whether or not the file is open.
  BtrFindSlot(name, Private().CurSlot, w.found);
  w.key = name;
  if (btrlib::detail::SpecIntoWorkBuffer(w.dataLen)) {
    BTRV(rmcall::kOpCreate, BtrStatus, btrlib::detail::PosBlockOf(w.pos),
         btrlib::detail::WorkBufferView(), w.dataLen, rmcall::KeyOf(w.key), w.keyNum);
  }
  Private().SpecBuffer.clear();
}

// An open that gives a record length (not 0) is kept only when the file's records have that
// length: every read of the file tells the record manager that the caller's buffer is that long,
// and a program whose buffer is of another layout would get records that do not fit it without
// a word. The file's definition alone is asked for (no counts, so it costs nothing on a large
// file); on another length the file is closed again, its slot freed, and the open answers
// kStatusRecordLengthDiffers. A record manager whose statistics cannot be read, or that gives
// no record length, is taken at its word.
void KeepOnlyOfRecordLength(OpenWork& w, int16_t cur, int16_t recLen) {
  if (recLen == 0) return;
  w.stat.assign(static_cast<std::size_t>(kStatBufferSize), 0);
  w.statLen = kStatBufferSize;
  w.statKey.assign(kStatKeySize, ' ');
  int16_t status = 0;
  BTRV(rmcall::kOpStat, status, btrlib::detail::PosBlockOf(FileTable.PosBlock[cur]), w.stat,
       w.statLen, rmcall::KeyOf(w.statKey), rmcall::kStatDefinitionOnly);
  if (status != 0 || w.statLen < 2) return;
  const auto fileRecLen = rmcall::ReadLittle<uint16_t>(w.stat, rmcall::kRecordLengthAt);
  if (fileRecLen == 0 || fileRecLen == static_cast<uint16_t>(recLen)) return;
  w.closeLen = 0;
  BTRV(rmcall::kOpClose, status, btrlib::detail::PosBlockOf(FileTable.PosBlock[cur]), w.closeData,
       w.closeLen, rmcall::KeyOf(w.statKey), 0);
  FileTable.FileName[cur].clear();
  BtrStatus = rmcall::kStatusRecordLengthDiffers;
}

}  // namespace

void BtrOpen(std::string& name, const int16_t& mode, DataBuffer /*record: not used*/,
             const int16_t& recLen, int16_t& dataLen, std::string& owner) {
  OpenWork& w = Own<OpenWork>();
  int16_t& cur = Private().CurSlot;
  BtrFindSlot(name, cur, w.found);
  if (w.found != 0) {
    BtrStatus = 0;
  } else if (cur == 0) {
    // Every slot is in use: refused before anything is touched.
    BtrStatus = rmcall::kStatusFileTableFull;
  } else {
    FileTable.PosBlock[cur] = btrlib::detail::BlankPosBlock();
    FileTable.FileName[cur] = name;
    w.key = name;
    TrimBlanks(owner);
    if (!owner.empty() && owner.back() != '\0') owner.push_back('\0');
    btrlib::detail::FillWorkBuffer(owner);
    BTRV(rmcall::kOpOpen, BtrStatus, btrlib::detail::PosBlockOf(FileTable.PosBlock[cur]),
         btrlib::detail::WorkBufferView(), dataLen, rmcall::KeyOf(w.key), mode);
    if (BtrStatus == 0) {
      FileTable.RecLen[cur] = recLen;
      KeepOnlyOfRecordLength(w, cur, recLen);
    } else {
      FileTable.FileName[cur].clear();
    }
  }
  Private().SpecBuffer.clear();
}

void BtrClose(std::string& name) {
  CloseWork& w = Own<CloseWork>();
  if (!FindOpenFile(name, w.found)) return;
  const int16_t cur = Private().CurSlot;
  BTRV(rmcall::kOpClose, BtrStatus, btrlib::detail::PosBlockOf(FileTable.PosBlock[cur]), w.data,
       w.dataLen, rmcall::KeyOf(w.key), w.keyNum);
  if (BtrStatus == 0) {
    FileTable.FileName[cur].clear();
    FileTable.PosBlock[cur].clear();
  }
}

void BtrCloseAll() {
  CloseAllWork& w = Own<CloseAllWork>();
  w.failures = 0;
  for (int16_t i = 1; i <= MAX_OPEN_FILES; ++i) {
    if (FileTable.FileName[i].empty()) continue;
    // The slot's own name: already normalised, so the lookup finds slot i.
    BtrClose(FileTable.FileName[i]);
    if (BtrStatus != 0) ++w.failures;
  }
  BtrStatus = w.failures;
}

void BtrCreate(std::string& name) {
  Create(Own<CreateWork>(), name);
}

void BtrCreateNew(std::string& name) {
  CreateNewWork& w = Own<CreateNewWork>();
  // Key number -1 asks the record manager to keep an existing file of that name.
  w.keyNum = -1;
  Create(w, name);
}
