#include "recmgr/format/record_checksum.h"

#include <array>

namespace recmgr {
namespace {

constexpr uint32_t kCastagnoli = 0x82F63B78;  // the reflected polynomial

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? kCastagnoli : 0);
    table[byte] = crc;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

uint32_t Crc32cTable(std::span<const uint8_t> bytes, uint32_t crc) {
  for (const uint8_t byte : bytes) crc = kTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
// The processor's own instruction where it has one: the same polynomial, eight bytes a step.
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(std::span<const uint8_t> bytes,
                                                          uint32_t crc) {
  const uint8_t* at = bytes.data();
  std::size_t left = bytes.size();
  uint64_t wide = crc;
  for (; left >= 8; left -= 8, at += 8) {
    uint64_t word = 0;
    __builtin_memcpy(&word, at, 8);
    wide = __builtin_ia32_crc32di(wide, word);
  }
  auto narrow = static_cast<uint32_t>(wide);
  for (; left > 0; --left, ++at) narrow = __builtin_ia32_crc32qi(narrow, *at);
  return narrow;
}

__attribute__((target("sse4.2"))) uint32_t Crc32cWord(uint32_t crc, uint64_t word) {
  return static_cast<uint32_t>(__builtin_ia32_crc32di(crc, word));
}

bool HasHardware() {
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("sse4.2") != 0);
  return has;
}
#endif

}  // namespace

uint32_t Crc32c(std::span<const uint8_t> bytes, uint32_t crc) {
  crc = ~crc;
#if defined(__x86_64__)
  crc = HasHardware() ? Crc32cHardware(bytes, crc) : Crc32cTable(bytes, crc);
#else
  crc = Crc32cTable(bytes, crc);
#endif
  return ~crc;
}

int64_t RecordChecksum(int64_t id, std::span<const uint8_t> record) {
  const auto bits = static_cast<uint64_t>(id);
#if defined(__x86_64__)
  // The position is one word for the instruction: its 8 little-endian bytes in one step, and
  // the record after it, in one pass.
  if (HasHardware()) return ~Crc32cHardware(record, Crc32cWord(~0u, bits));
#endif
  std::array<uint8_t, 8> position{};
  for (std::size_t i = 0; i < position.size(); ++i)
    position[i] = static_cast<uint8_t>(bits >> (8 * i));
  return Crc32cPortable(record, Crc32cPortable(position));
}

uint32_t Crc32cPortable(std::span<const uint8_t> bytes, uint32_t crc) {
  return ~Crc32cTable(bytes, ~crc);
}

}  // namespace recmgr
