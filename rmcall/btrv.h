// The one call through which the access library reaches a record manager.
//
// A record manager is installed behind BTRV at program start. The boundary keeps every buffer's
// size with it and refuses, before the record manager sees anything, a key buffer longer than
// kMaxKeyLength (21) and a data length that is negative or larger than the data buffer (22).
// With no record manager installed every call answers 20 and changes nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "rmcall/operations.h"

namespace rmcall {

inline constexpr std::size_t kPosBlockSize = 128;
inline constexpr std::size_t kMaxKeyLength = 255;

using PosBlockView = std::span<uint8_t, kPosBlockSize>;
using DataView = std::span<uint8_t>;
using KeyView = std::span<uint8_t>;

// What a record manager implements. `dataLen` arrives checked (0 <= dataLen <= data.size());
// the record manager may set it to at most data.size(). It may write into `pos`, `data` and
// `key`, never past them. `keyNum` is the low byte of the caller's key number (-1 arrives as 255).
class RecordManager {
 public:
  virtual ~RecordManager() = default;
  virtual int16_t Call(int16_t op, PosBlockView pos, DataView data, int16_t& dataLen, KeyView key,
                       uint8_t keyNum) = 0;
};

// Installs `manager` behind BTRV; nullptr uninstalls. The boundary does not own it.
void Install(RecordManager* manager);
RecordManager* Installed();

// Views over a library text holding bytes: the key buffer is the text's current length.
inline KeyView KeyOf(std::string& text) {
  return {reinterpret_cast<uint8_t*>(text.data()), text.size()};
}

// Any trivially copyable object, such as a packed record, as a data buffer of its own size.
template <class T>
DataView BytesOf(T& object) {
  return {reinterpret_cast<uint8_t*>(&object), sizeof(T)};
}

}  // namespace rmcall

// The call itself: operation code, status word, position block, data buffer, data length,
// key buffer and key number (reduced to its low byte before the record manager sees it).
void BTRV(int16_t op, int16_t& status, rmcall::PosBlockView pos, rmcall::DataView data,
          int16_t& dataLen, rmcall::KeyView key, int16_t keyNum);
