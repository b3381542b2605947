/*
 * Keeps a handle's position and its tie to a live scan in step. NextRow vets a row, StandOnRow
 * makes it the handle's position and claims the scan, and StandsOn later tells whether that claim
 * still holds. The other two set a position with no scan behind it.
 */
#include "recmgr/handle.h"

#include <cstring>

#include "recmgr/key_codec.h"
#include "recmgr/key_column.h"
#include "recmgr/record_checksum.h"

namespace recmgr {

// With the scan cleared, StandsOn is false until StandOnRow claims one again.
void Handle::MoveTo(Position to) {
  path = to.path;
  onRecord = to.onRecord;
  recordId = to.recordId;
  keyColumn = std::move(to.keyColumn);
  scan = nullptr;
}

// Another handle may have claimed the scan, or the file's generation moved on; either ends the
// claim.
bool Handle::StandsOn(const ScanStatement* candidate) const {
  return candidate != nullptr && scan == candidate && candidate->live &&
         candidate->owner == number && scanGeneration == file->generation();
}

void PlaceOnRecord(Handle& handle, uint8_t keyNum, std::span<const uint8_t> record, int64_t id,
                   rmcall::KeyView key) {
  const FileDef& def = handle.file->def();
  CopyKeyValue(def.keys[keyNum], record, key);
  // The handle's own column string is reused: no allocation per write.
  std::string column = std::move(handle.keyColumn);
  column.clear();
  AppendKeyColumn(def, def.keys[keyNum], record, id, column);
  handle.MoveTo({keyNum, true, id, std::move(column)});
}

Status NextRow(ScanStatement& scan, bool stepped, std::size_t recordLength) {
  // `stepped` means the scan is already on its row, which another step would skip.
  const int rc = stepped ? SQLITE_ROW : scan.stmt.Step();
  Status status = kStatusOk;
  if (rc != SQLITE_ROW) {
    status = rc == SQLITE_DONE ? kStatusEndOfFile : StatusOfSqlite(rc);
  } else if (scan.stmt.ColumnBlob(1).size() != recordLength) {
    status = kStatusIoError;  // a record the definition cannot hold: the file is damaged
  } else if (scan.checksums &&
             !ChecksumMatches(scan.stmt, 3, scan.stmt.ColumnInt(0), scan.stmt.ColumnBlob(1))) {
    status = kStatusIoError;  // a damaged record is never handed out
  }
  if (status != kStatusOk) {
    // Ends the scan for whichever handle stood on it.
    scan.stmt.Reset();
    scan.live = false;
  }
  return status;
}

void StandOnRow(Handle& handle, ScanStatement& scan, int path) {
  const std::span<const uint8_t> column = scan.stmt.ColumnBlob(2);
  handle.path = path;
  handle.onRecord = true;
  handle.recordId = scan.stmt.ColumnInt(0);
  // Copied because SQLite's column memory lasts only until the next step or reset.
  handle.keyColumn.assign(column.begin(), column.end());
  scan.owner = handle.number;
  scan.live = true;
  scan.lastUse = Clock::now();
  handle.scan = &scan;
  handle.scanGeneration = handle.file->generation();
}

}  // namespace recmgr
