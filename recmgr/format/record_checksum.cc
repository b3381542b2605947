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
// What `zeros` zero bytes do to a CRC register: a linear map of its bits, looked up a byte at a
// time. It joins CRCs taken apart: the register after A then B is the one after A moved on by
// B's length in zeros, xor the register after B alone from 0.
class ZerosShift {
 public:
  explicit ZerosShift(std::size_t zeros) {
    std::array<uint32_t, 32> ofBit{};
    for (std::size_t bit = 0; bit < ofBit.size(); ++bit) {
      uint32_t crc = uint32_t{1} << bit;
      for (std::size_t i = 0; i < zeros; ++i) crc = kTable[crc & 0xFF] ^ (crc >> 8);
      ofBit[bit] = crc;
    }
    for (std::size_t part = 0; part < table_.size(); ++part) {
      for (std::size_t byte = 0; byte < 256; ++byte) {
        uint32_t moved = 0;
        for (std::size_t bit = 0; bit < 8; ++bit) {
          if (((byte >> bit) & 1) != 0) moved ^= ofBit[part * 8 + bit];
        }
        table_[part][byte] = moved;
      }
    }
  }
  uint32_t operator()(uint32_t crc) const {
    return table_[0][crc & 0xFF] ^ table_[1][(crc >> 8) & 0xFF] ^ table_[2][(crc >> 16) & 0xFF] ^
           table_[3][crc >> 24];
  }

 private:
  std::array<std::array<uint32_t, 256>, 4> table_{};
};

// The instruction takes three cycles before its result can go on: three runs of this many
// bytes, taken side by side and joined, go about three times as fast as one.
constexpr std::size_t kLane = 64;

__attribute__((target("sse4.2"))) uint64_t Crc32cAt(uint64_t crc, const uint8_t* at) {
  uint64_t word = 0;
  __builtin_memcpy(&word, at, 8);
  return __builtin_ia32_crc32di(crc, word);
}

// The processor's own instruction where it has one: the same polynomial, eight bytes a step.
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(std::span<const uint8_t> bytes,
                                                          uint32_t crc) {
  const uint8_t* at = bytes.data();
  std::size_t left = bytes.size();
  uint64_t wide = crc;
  if (left >= 3 * kLane) {
    static const ZerosShift kByOneLane(kLane);
    static const ZerosShift kByTwoLanes(2 * kLane);
    for (; left >= 3 * kLane; left -= 3 * kLane, at += 3 * kLane) {
      uint64_t first = wide;
      uint64_t second = 0;
      uint64_t third = 0;
      for (std::size_t i = 0; i < kLane; i += 8) {
        first = Crc32cAt(first, at + i);
        second = Crc32cAt(second, at + kLane + i);
        third = Crc32cAt(third, at + 2 * kLane + i);
      }
      wide = kByTwoLanes(static_cast<uint32_t>(first)) ^ kByOneLane(static_cast<uint32_t>(second)) ^
             static_cast<uint32_t>(third);
    }
  }
  for (; left >= 8; left -= 8, at += 8) wide = Crc32cAt(wide, at);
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
