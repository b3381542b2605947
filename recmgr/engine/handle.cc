#include "recmgr/engine/handle.h"

#include <cstring>

#include "recmgr/format/key_codec.h"
#include "recmgr/format/key_column.h"
#include "recmgr/format/row_check.h"

namespace recmgr {

void Handle::MoveTo(Position to) {
  position = std::move(to);
  scan = nullptr;
}

bool Handle::StandsOn(const ScanStatement* candidate) const {
  // The generation first: a scan of an older layout may be gone, and is not looked at.
  return scanGeneration == file->generation() && candidate != nullptr && scan == candidate &&
         candidate->live() && candidate->owner() == number;
}

void PlaceOnRecord(Handle& handle, uint8_t keyNum, std::span<const uint8_t> record, int64_t id,
                   rmcall::KeyView key) {
  const FileDef& def = handle.file->def();
  CopyKeyValue(def.keys[keyNum], record, key);
  // The handle's own column string is reused: no allocation per write.
  std::string column = std::move(handle.position.keyColumn);
  column.clear();
  AppendKeyColumn(def, def.keys[keyNum], record, id, column);
  handle.MoveTo({keyNum, true, id, std::move(column)});
}

Status NextRow(ScanStatement& scan, bool stepped, std::size_t recordLength, bool checksums) {
  Status status = stepped ? kStatusOk : scan.Step();
  const StoreScan& row = scan.row();
  if (status != kStatusOk) {
    // the end, or the store's failure
  } else if (!row.checkedSound() && !RecordIsSound(recordLength, checksums, row.id(), row.data(),
                                                   row.hasChecksum(), row.checksum())) {
    status = kStatusIoError;  // a damaged record is never handed out
  }
  if (status != kStatusOk) scan.Release();
  return status;
}

void Handle::StandOnRow(ScanStatement& row, int onPath) {
  const std::span<const uint8_t> column = row.row().keyColumn();
  position.path = onPath;
  position.onRecord = true;
  position.recordId = row.row().id();
  // From a pointer and a size: assigning from span iterators would build a temporary string.
  position.keyColumn.assign(reinterpret_cast<const char*>(column.data()), column.size());
  row.StandOn(number);
  scan = &row;
  scanGeneration = file->generation();
}

}  // namespace recmgr
