// The private data cell of an operation that goes to the record manager through BtrOp without
// a buffer of the caller's. BtrOp announces the file's stored record length as the data length,
// so the cell is grown to that length for the file named: the call then reaches the record
// manager, which can never write past the cell. Nothing reads the cell's content.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "btrlib/btrlib.h"
#include "btrlib/internal/private_state.h"

namespace btrlib::detail {

inline constexpr std::size_t kMinScratchCellSize = 4;

// Looks `name` up (normalising it, setting CurSlot and `found` as BtrFindSlot does) and grows
// `cell` to hold at least the record length stored for its slot, never less than four bytes.
inline DataBuffer ScratchCellFor(std::string& name, std::vector<uint8_t>& cell, int16_t& found) {
  BtrFindSlot(name, Private().CurSlot, found);
  std::size_t wanted = kMinScratchCellSize;
  if (found != 0) {
    const int16_t recLen = FileTable.RecLen[Private().CurSlot];
    if (recLen > 0) wanted = std::max(wanted, static_cast<std::size_t>(recLen));
  }
  if (cell.size() < wanted) cell.resize(wanted, 0);
  return cell;
}

}  // namespace btrlib::detail
