/*
 * Holds the one copy of the library's state and the helpers that shape names, position blocks and
 * the work buffer for a call. FileTable and BtrStatus are plain globals, while the private state
 * and the list of reset functions are reached through functions that build them on first use.
 * ResetForTesting puts the state back to its start values and then runs the registered resets.
 */
#include "btrlib/shared_state.h"

#include <algorithm>
#include <vector>

#include "btrlib/internal/private_state.h"
#include "btrlib/testing.h"
#include "rmcall/operations.h"

FileTableBlock FileTable;
int16_t BtrStatus = 0;

namespace btrlib {
namespace detail {
namespace {

// Built on the first call, so a registration during another file's static initialisation already
// finds a list.
std::vector<void (*)()>& Resets() {
  static std::vector<void (*)()> resets;
  return resets;
}

}  // namespace

PrivateState& Private() {
  static PrivateState state;
  return state;
}

void RegisterReset(void (*reset)()) {
  Resets().push_back(reset);
}

void FillWorkBuffer(const std::string& source) {
  auto& work = Private().WorkBuffer;
  const std::size_t n = std::min(source.size(), work.size());
  std::copy_n(source.begin(), n, work.begin());
  std::fill(work.begin() + static_cast<std::ptrdiff_t>(n), work.end(), uint8_t{' '});
}

bool SpecIntoWorkBuffer(int16_t& dataLen) {
  const std::string& spec = Private().SpecBuffer;
  // A refusal leaves dataLen and the work buffer as they were.
  if (spec.size() > kWorkBufferSize) {
    BtrStatus = rmcall::kStatusDataLengthWrong;
    return false;
  }
  dataLen = static_cast<int16_t>(spec.size());
  FillWorkBuffer(spec);
  return true;
}

rmcall::DataView WorkBufferView() {
  return Private().WorkBuffer;
}

std::string BlankPosBlock() {
  return std::string(rmcall::kPosBlockSize, ' ');
}

rmcall::PosBlockView PosBlockOf(std::string& block) {
  // An empty block becomes 128 blanks in place. The view points into the string, so resizing it
  // invalidates the view.
  if (block.size() != rmcall::kPosBlockSize) block = BlankPosBlock();
  return rmcall::PosBlockView(reinterpret_cast<uint8_t*>(block.data()), rmcall::kPosBlockSize);
}

void Normalise(std::string& name) {
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const std::size_t first = name.find_first_not_of(' ');
  if (first == std::string::npos) {
    // One blank, because an empty name would equal a free slot's FileName.
    name = " ";
    return;
  }
  const std::size_t last = name.find_last_not_of(' ');
  name = name.substr(first, last - first + 1);
  name.push_back(' ');
}

std::string Folded(const std::string& text) {
  std::string folded = text;
  for (char& c : folded) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return folded;
}

}  // namespace detail

void ResetForTesting() {
  FileTable = FileTableBlock{};
  BtrStatus = 0;
  detail::Private() = detail::PrivateState{};
  for (auto reset : detail::Resets()) reset();
}

}  // namespace btrlib
