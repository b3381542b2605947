/*
 * A record passes on its exact length and, where the file has checksums, on a stored checksum
 * matching the recomputed one.
 */
#include "recmgr/format/row_check.h"

#include "recmgr/format/record_checksum.h"

namespace recmgr {

bool RecordIsSound(std::size_t recordLength, bool checksums, int64_t id,
                   std::span<const uint8_t> record, bool hasChecksum, int64_t checksum) {
  if (record.size() != recordLength) return false;
  return !checksums || (hasChecksum && checksum == RecordChecksum(id, record));
}

}  // namespace recmgr
