// One open handle: what a position block names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "recmgr/locks.h"
#include "recmgr/open_file.h"
#include "recmgr/status.h"

namespace recmgr {

// The path a handle's position was reached on.
inline constexpr int kNoPath = -2;     // no position at all
inline constexpr int kPhysicalPath = -1;  // reached by a step, in record-position order

struct Handle {
  uint32_t number = 0;
  std::shared_ptr<OpenFile> file;
  bool readOnly = false;  // opened in read-only mode
  bool ownerVerified = false;  // opened with the owner name (or set it)
  HandleLocks locks;           // this handle's record locks, released when it goes

  int path = kNoPath;
  bool onRecord = false;    // the current record is there (false after its delete)
  int64_t recordId = 0;     // the current (or deleted) record's position
  std::string keyColumn;    // its key column on `path`, kept after a delete

  // The scan this handle's position stands on, valid while the file's generation holds and
  // the scan is still live and ours.
  ScanStatement* scan = nullptr;
  uint64_t scanGeneration = 0;
};

// Reads the handle's current record into `out`: 0, 8 when there is none, or an I/O status.
// Another handle or process may have deleted it, or an abort taken it back; the handle then
// has no current record but keeps its place. Positions are never handed out twice, so a record
// found at the position is the one the handle stood on.
inline int16_t ReadCurrentRecord(Handle& handle, std::string& out) {
  if (!handle.onRecord) return kStatusInvalidPositioning;
  const int16_t read = handle.file->ReadRecord(handle.recordId, out);
  if (read != kStatusInvalidRecordPosition) return read;
  handle.onRecord = false;
  return kStatusInvalidPositioning;
}

}  // namespace recmgr
