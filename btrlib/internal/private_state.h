// State private to the access library. Nothing outside btrlib/ includes this header.
//
// Every value here lives for the whole run and starts zeroed or empty, exactly as at program
// start; ResetForTesting() (btrlib/testing.h) brings all of it back to that state.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "rmcall/btrv.h"

namespace btrlib::detail {

inline constexpr std::size_t kWorkBufferSize = 768;

struct PrivateState {
  int16_t CurSlot = 0;
  int16_t LastDataLen = 0;
  std::string SpecBuffer;
  std::array<uint8_t, kWorkBufferSize> WorkBuffer{};
};

PrivateState& Private();

// Registers a function that returns some static state to its program-start value.
void RegisterReset(void (*reset)());

// Each operation's own working values (operation code, key buffer, key number, small data
// cells) live for the whole run, in a struct of the operation's own: Own<T>() is that
// one instance, started as T{} and brought back to T{} by ResetForTesting().
template <class T>
T& Own() {
  static T value{};
  static const bool registered = (RegisterReset([] { value = T{}; }), true);
  (void)registered;
  return value;
}

// Looks `name` up into CurSlot as BtrFindSlot does; when the file is not open, answers 3 in
// BtrStatus without a call and returns false.
bool FindOpenFile(std::string& name, int16_t& found);

// Fills WorkBuffer with the first min(n, 768) bytes of `source`, then blanks up to 768 bytes.
void FillWorkBuffer(const std::string& source);

// Copies SpecBuffer into WorkBuffer and its length into `dataLen`, for a call that hands the
// record manager a definition. A definition longer than WorkBuffer would reach it cut: that is
// refused with 22 in BtrStatus instead, and false returned.
bool SpecIntoWorkBuffer(int16_t& dataLen);

// The WorkBuffer as the data buffer of a call.
rmcall::DataView WorkBufferView();

// A text of 128 blanks: the fresh position block of an open, a create or an engine service.
std::string BlankPosBlock();

// The 128-byte view over a position block text; a text of another length is first made
// 128 blanks long so that the record manager is never handed less.
rmcall::PosBlockView PosBlockOf(std::string& block);

// Upper-cases a-z, strips leading and trailing blanks (0x20 only) and appends one blank.
void Normalise(std::string& name);

// Folds a-z to A-Z in a copy; nothing is trimmed.
std::string Folded(const std::string& text);

}  // namespace btrlib::detail
