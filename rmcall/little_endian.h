// Numbers in the buffers a caller hands over (definitions, stat, positions, extended buffers, the
// position block) are little-endian, whatever the machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace rmcall {

// Bytes read from a caller's buffer. A buffer written into is a DataView (rmcall/btrv.h), or any
// std::span<uint8_t>.
using ByteView = std::span<const uint8_t>;

// The sizeof(T) bytes of `bytes` from `at`, which the caller has checked are there.
template <class T>
T ReadLittle(ByteView bytes, std::size_t at = 0) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |= static_cast<T>(T{bytes[at + i]} << (8 * i));
  }
  return value;
}

template <class T>
void WriteLittle(std::span<uint8_t> bytes, std::size_t at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

}  // namespace rmcall
