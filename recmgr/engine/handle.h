// One open handle: what a position block names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "recmgr/engine/open_file.h"
#include "recmgr/format/status.h"
#include "recmgr/store/locks.h"
#include "rmcall/btrv.h"

namespace recmgr {

// The path a handle's position was reached on.
inline constexpr int kNoPath = -2;        // no position at all
inline constexpr int kPhysicalPath = -1;  // reached by a step, in record-position order

// Where a handle stands: the record, the path it was reached on and the record's place there.
struct Position {
  int path = kNoPath;
  bool onRecord = false;  // the current record is there (false after its delete)
  int64_t recordId = 0;   // the current (or deleted) record's position
  std::string keyColumn;  // its key column on `path`, kept after a delete
};

struct Handle {
  uint32_t number = 0;
  std::shared_ptr<OpenFile> file;
  bool readOnly = false;       // opened in read-only mode
  bool ownerVerified = false;  // opened with the owner name (or set it)
  bool exclusive = false;      // opened exclusively (-4)
  // The server connection under the file broke and took this handle's locks, exclusive or
  // owner's open, or unanswered writes: its next call answers 100 (Engine::ProcessLosses).
  bool connectionLost = false;
  HandleLocks locks;  // this handle's record locks, released when it goes

  Position position;

  // The record as read at `lockedId` by a read with a lock bias, once the lock was held. While
  // this handle still holds that lock and the file's generation holds (this process has not
  // written), no one else can have changed or deleted it: a write of it need not read it again.
  std::string lockedRecord;
  int64_t lockedId = 0;
  uint64_t lockedGeneration = 0;
  bool hasLockedRecord = false;

  // The scan this handle's position stands on, valid while the file's generation holds and
  // the scan is still live and ours.
  ScanStatement* scan = nullptr;
  uint64_t scanGeneration = 0;

  // Writes need a handle not opened read-only, on a file the process may write: the one check
  // every write, layout change and owner change makes (46 otherwise).
  bool mayWrite() const { return !readOnly && !file->fileReadOnly(); }

  // Moves the position; the next read seeks from there rather than reading on in a scan.
  void MoveTo(Position to);
  // Makes the scan's row the current record on `path`, and the scan the one this handle stands
  // on (the next read in its direction is one step).
  void StandOnRow(ScanStatement& row, int onPath);
  // True when `candidate` is the scan the position stands on, still live and ours.
  bool StandsOn(const ScanStatement* candidate) const;
};

// Makes `record`, at `id`, the handle's current record on key `keyNum`, and hands its key
// value back in `key`.
void PlaceOnRecord(Handle& handle, uint8_t keyNum, std::span<const uint8_t> record, int64_t id,
                   rmcall::KeyView key);

// Steps `scan` to its next row, or takes the row it already stands on (`stepped`): 0, 9 past the
// end, 2 for a record the definition's `recordLength` cannot hold or one that fails its
// checksum (on a file with `checksums`), or the store's failure. The scan ends on anything
// but 0.
Status NextRow(ScanStatement& scan, bool stepped, std::size_t recordLength, bool checksums);

// Reads the handle's current record into `out`: 0, 8 when there is none, or an I/O status.
// Another handle or process may have deleted it, or an abort taken it back; the handle then
// has no current record but keeps its place. Positions are never handed out twice, so a record
// found at the position is the one the handle stood on.
inline Status ReadCurrentRecord(Handle& handle, std::string& out) {
  if (!handle.position.onRecord) return kStatusInvalidPositioning;
  if (handle.hasLockedRecord && handle.lockedId == handle.position.recordId &&
      handle.lockedGeneration == handle.file->generation() &&
      handle.locks.Holds(static_cast<uint32_t>(handle.lockedId))) {
    out = handle.lockedRecord;
    return kStatusOk;
  }
  const Status read = handle.file->ReadRecord(handle.position.recordId, out);
  if (read != kStatusInvalidRecordPosition) return read;
  handle.position.onRecord = false;
  return kStatusInvalidPositioning;
}

}  // namespace recmgr
