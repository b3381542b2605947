// Numbers in the buffers a caller hands over, and in our position blocks, are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace recmgr {

// The sizeof(T) bytes of `bytes` from `at`, which the caller has checked are there.
template <class T>
T ReadLittle(std::span<const uint8_t> bytes, std::size_t at = 0) {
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

// A record position as it stands in a data buffer: four bytes.
inline constexpr std::size_t kPositionSize = sizeof(uint32_t);

}  // namespace recmgr
