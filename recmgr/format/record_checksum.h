// Every record of a file of format 2 carries a checksum in its row: CRC-32C over its position
// (8 bytes, little-endian) and then its bytes. A read that returns a record's bytes verifies it,
// so a damaged record answers an I/O error instead of bytes no one wrote, and a record's bytes
// found at another position do not pass either.
#pragma once

#include <cstdint>
#include <span>

namespace recmgr {

// CRC-32C (Castagnoli) of `bytes`, continuing from `crc` (0 to start).
uint32_t Crc32c(std::span<const uint8_t> bytes, uint32_t crc = 0);

// The same by table, as computed where the processor has no instruction for it (named here so
// that it is tested on every machine).
uint32_t Crc32cPortable(std::span<const uint8_t> bytes, uint32_t crc = 0);

// The checksum stored with the record at position `id`.
int64_t RecordChecksum(int64_t id, std::span<const uint8_t> record);

}  // namespace recmgr
