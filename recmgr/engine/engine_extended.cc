// Extended operations on the cursor: get/step next/previous extended and insert extended.
#include <cstring>
#include <optional>

#include "recmgr/engine/engine.h"
#include "recmgr/format/extended.h"
#include "recmgr/format/key_codec.h"
#include "recmgr/format/status.h"
#include "rmcall/operations.h"

namespace recmgr {
namespace {

struct Place {
  Position position;
  std::string keyValue;  // of the record there, for the key buffer
};

}  // namespace

Status Engine::ExtendedReadOp(int16_t op, const LockRequest* lock, CallArgs& args) {
  Handle* handle = nullptr;
  if (const Status status = Resolve(args.pos, handle); status != kStatusOk) return status;
  OpenFile& file = *handle->file;
  const FileDef& def = file.def();
  const bool keyed = op == rmcall::kOpGetNextExtended || op == rmcall::kOpGetPreviousExtended;
  const bool forward = op == rmcall::kOpGetNextExtended || op == rmcall::kOpStepNextExtended;
  const KeyDef* keyDef = nullptr;
  if (keyed) {
    if (args.keyNum >= def.keys.size()) return kStatusInvalidKeyNumber;
    keyDef = &def.keys[args.keyNum];
    if (args.key.size() < keyDef->length) return kStatusKeyBufferTooShort;
    if (handle->position.path < 0) return kStatusInvalidPositioning;
    if (handle->position.path != args.keyNum) return kStatusDifferentKeyNumber;
    if (const Status status = file.ReadyToReadThrough(args.keyNum); status != kStatusOk) {
      return status;
    }
  } else if (handle->position.path == kNoPath) {
    return kStatusInvalidPositioning;
  }
  const std::span<uint8_t> buffer = args.data.first(static_cast<std::size_t>(args.dataLen));
  extended::Descriptor descriptor;
  if (const Status status = extended::ParseDescriptor(buffer, def.recordLength, descriptor);
      status != kStatusOk) {
    return status;
  }

  // A lock is granted only on the record as committed now: a read left open from an earlier
  // call would see the file as it was then, so a locking call reads on in a scan of its own.
  if (lock != nullptr) file.ResetScans();

  // The scan that reads on from the current record: the one the handle stands on, or a new one.
  Status opened = kStatusOk;
  ScanStatement* scan = nullptr;
  const int path = keyed ? static_cast<int>(args.keyNum) : kPhysicalPath;
  if (keyed) {
    scan = handle->scan;
    if (!handle->StandsOn(scan) || scan->ascending() != forward) {
      scan =
          file.KeyScanStatement(args.keyNum, forward ? KeyScan::kAbove : KeyScan::kBelow, opened);
      if (scan == nullptr) return opened;
      scan->RestartAt(std::string_view(handle->position.keyColumn));
    }
  } else {
    scan = file.IdScanStatement(forward, opened);
    if (scan == nullptr) return opened;
    if (!handle->StandsOn(scan)) {
      scan->RestartAt(forward ? handle->position.recordId + 1 : handle->position.recordId - 1);
    }
  }

  Place current{handle->position, {}};
  Place previous = current;
  const auto fetch = [&](extended::ScanRecord& out) -> Status {
    if (const Status status = NextRow(*scan, false, def.recordLength, file.checksums());
        status != kStatusOk) {
      return status;
    }
    const std::span<const uint8_t> record = scan->row().data();
    handle->StandOnRow(*scan, path);
    previous = std::move(current);
    current = Place{handle->position, {}};
    if (keyDef != nullptr) current.keyValue = KeyValue(*keyDef, record);
    out.bytes = record;
    out.position = static_cast<uint32_t>(current.position.recordId);
    return kStatusOk;
  };
  // Inside a scan a lock is never waited for: a record locked by another ends the call with 84
  // (78 for a waiting request on a lock of this process) and the records before it.
  extended::OnMatch onMatch;
  if (lock != nullptr) {
    onMatch = [&](const extended::ScanRecord& record) -> Status {
      const Status status = handle->locks.Lock(record.position, lock->kind, LockWait{});
      if (status == kStatusRecordLocked && lock->wait &&
          handle->locks.LockedInProcess(record.position)) {
        return kStatusDeadlock;
      }
      return status;
    };
  }
  const extended::ScanOutcome outcome = extended::RunScan(descriptor, fetch, buffer, onMatch);
  if (outcome.lastNotTaken) {
    // The record that was not taken is offered again by the next call.
    current = std::move(previous);
    handle->MoveTo(current.position);
  }
  if (keyDef != nullptr && !current.keyValue.empty()) {
    std::memcpy(args.key.data(), current.keyValue.data(), current.keyValue.size());
  }
  args.dataLen = static_cast<int16_t>(outcome.length);
  return outcome.status;
}

Status Engine::InsertExtendedOp(CallArgs& args) {
  Handle* handle = nullptr;
  if (const Status status = Resolve(args.pos, handle); status != kStatusOk) return status;
  OpenFile& file = *handle->file;
  const FileDef& def = file.def();
  if (!handle->mayWrite()) return kStatusAccessDenied;
  if (args.keyNum >= def.keys.size()) return kStatusInvalidKeyNumber;
  const KeyDef& keyDef = def.keys[args.keyNum];
  if (args.key.size() < keyDef.length) return kStatusKeyBufferTooShort;
  const std::span<uint8_t> buffer = args.data.first(static_cast<std::size_t>(args.dataLen));
  std::vector<std::vector<uint8_t>> records;
  if (const Status status = extended::ParseInsertBatch(buffer, def.recordLength, records);
      status != kStatusOk) {
    return status;
  }

  if (const Status status = StartWrite(handle->file); status != kStatusOk) return status;
  if (const Status status = file.BeginBatch(); status != kStatusOk) return status;
  std::vector<uint32_t> positions;
  for (const std::vector<uint8_t>& record : records) {
    int64_t id = 0;
    if (const Status status = file.InsertRecord(record, id); status != kStatusOk) {
      file.RollbackBatch();  // all or nothing
      return status;
    }
    positions.push_back(static_cast<uint32_t>(id));
  }
  if (const Status status = file.CommitBatch(); status != kStatusOk) {
    file.RollbackBatch();
    return status;
  }
  if (!records.empty()) {
    // The last record inserted is the current one, on the key given.
    PlaceOnRecord(*handle, args.keyNum, records.back(), positions.back(), args.key);
  }
  args.dataLen = static_cast<int16_t>(extended::WriteInsertResult(buffer, positions));
  return file.EndWrite();
}

}  // namespace recmgr
