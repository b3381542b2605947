// Keyed gets, steps, get position and get direct.
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "recmgr/engine/engine.h"
#include "recmgr/format/key_codec.h"
#include "recmgr/format/key_column.h"
#include "recmgr/format/row_check.h"
#include "recmgr/format/status.h"
#include "rmcall/little_endian.h"
#include "rmcall/operations.h"

namespace recmgr {
namespace {

void WriteKeyValue(const KeyDef& key, std::span<const uint8_t> record, rmcall::KeyView out) {
  CopyKeyValue(key, record, out);
}

// Whether every key column of the row a key's read stands on is the key of the record's bytes
// (row_check.h). A row the scan's reading ahead found sound was checked so already.
bool RowKeyColumnsMatch(const FileDef& def, std::size_t path, const StoreScan& row,
                        std::span<const uint8_t> record) {
  if (row.checkedSound()) return true;
  return KeyColumnsMatch(def, path, row.id(), record, row.keyColumn(), row.keyColumnCount(),
                         [&](std::size_t k) { return row.keyColumnOf(k); });
}

}  // namespace

// Shared last step of the keyed gets and the steps. With stepped true the scan already stands on
// the wanted row; a negative path means a read in physical order, with no key. The caller's
// buffers and the handle's position change only after the row has passed its checks, so a failed
// read leaves both as they were.
Status Engine::ReadFromScan(Handle& handle, ScanStatement& scan, bool stepped, int path,
                            bool keyOnly, CallArgs& args) {
  const FileDef& def = handle.file->def();
  if (const Status status = NextRow(scan, stepped, def.recordLength, handle.file->checksums());
      status != kStatusOk) {
    return status;
  }
  const std::span<const uint8_t> record = scan.row().data();
  // A key's read also has every key column of the record at hand.
  if (path >= 0 && !RowKeyColumnsMatch(def, static_cast<std::size_t>(path), scan.row(), record)) {
    scan.Release();
    return kStatusIoError;
  }
  if (!keyOnly) {
    // No length check here: KeyedGet and StepOp compare dataLen with the record length before they
    // call, and a key-only get skips the copy.
    std::memcpy(args.data.data(), record.data(), record.size());
    args.dataLen = static_cast<int16_t>(record.size());
  }
  if (path >= 0) WriteKeyValue(def.keys[static_cast<std::size_t>(path)], record, args.key);
  handle.StandOnRow(scan, path);
  return kStatusOk;
}

// Turns the operation into a kind of scan plus a bound, restarts the key's scan there and lets
// ReadFromScan deliver the row. Get next and get previous leave early when the handle's scan can
// simply go on. Get equal has its own ending, since it must compare the row found with the value
// asked for.
Status Engine::KeyedGet(int16_t op, bool keyOnly, CallArgs& args) {
  Handle* handle = nullptr;
  if (const Status status = Resolve(args.pos, handle); status != kStatusOk) return status;
  OpenFile& file = *handle->file;
  const FileDef& def = file.def();
  if (args.keyNum >= def.keys.size()) return kStatusInvalidKeyNumber;
  const std::size_t key = args.keyNum;
  const int path = static_cast<int>(key);
  const KeyDef& keyDef = def.keys[key];
  // A key-only get returns no record, so its data buffer may be of any length.
  if (!keyOnly && static_cast<std::size_t>(args.dataLen) < def.recordLength) {
    return kStatusDataLengthWrong;
  }
  if (args.key.size() < keyDef.length) return kStatusKeyBufferTooShort;
  const std::span<const uint8_t> given = args.key.first(keyDef.length);
  if (const Status status = file.ReadyToReadThrough(key); status != kStatusOk) return status;

  KeyScan which = KeyScan::kFirst;
  std::string bound;
  bool hasBound = true;
  switch (op) {
    case rmcall::kOpGetNext:
    case rmcall::kOpGetPrevious: {
      // Next and previous need a position made through this same key: a position without a key, or
      // one on another key, has no neighbour in this order.
      if (handle->position.path < 0) return kStatusInvalidPositioning;
      if (handle->position.path != path) return kStatusDifferentKeyNumber;
      which = op == rmcall::kOpGetNext ? KeyScan::kAbove : KeyScan::kBelow;
      ScanStatement* held = handle->scan;
      // The scan can go on only if it still stands on the handle's row and runs the right way.
      // After a get next, a get previous fails this test and restarts from the position's key
      // column instead.
      if (handle->StandsOn(held) && held->ascending() == (op == rmcall::kOpGetNext)) {
        return ReadFromScan(*handle, *held, false, path, keyOnly, args);
      }
      // Together with kAbove or kBelow, which leave out the bound itself, this keeps the current
      // row from being returned twice.
      bound = handle->position.keyColumn;
      break;
    }
    case rmcall::kOpGetEqual:
    case rmcall::kOpGetGreaterOrEqual:
      which = KeyScan::kAtLeast;
      // The last argument chooses the end of a run of equal values. With two records of value 5,
      // greater-or-equal and less need the bound before both (false), while greater and
      // less-or-equal need it after both (true).
      bound = file.SearchBound(key, given, false);
      break;
    case rmcall::kOpGetGreater:
      which = KeyScan::kAbove;
      bound = file.SearchBound(key, given, true);
      break;
    case rmcall::kOpGetLess:
      which = KeyScan::kBelow;
      bound = file.SearchBound(key, given, false);
      break;
    case rmcall::kOpGetLessOrEqual:
      which = KeyScan::kAtMost;
      bound = file.SearchBound(key, given, true);
      break;
    case rmcall::kOpGetFirst:
      which = KeyScan::kFirst;
      hasBound = false;
      break;
    default:  // get last
      which = KeyScan::kLast;
      hasBound = false;
      break;
  }

  Status opened = kStatusOk;
  ScanStatement* scan = file.KeyScanStatement(key, which, opened);
  if (scan == nullptr) return opened;
  if (hasBound) {
    scan->RestartAt(std::string_view(bound));
  } else {
    scan->Release();
  }

  if (op == rmcall::kOpGetEqual) {
    // The first record at or after the value, taken only when it carries the value.
    const Status stepped = scan->Step();
    if (stepped == kStatusOk) {
      const std::span<const uint8_t> column = scan->row().keyColumn();
      // With duplicates allowed the bound ends in an id suffix, which is no part of the value and
      // must stay out of the comparison.
      const std::size_t valueSize = bound.size() - (keyDef.duplicates ? kIdSuffixSize : 0);
      const bool equal =
          column.size() >= valueSize && std::memcmp(column.data(), bound.data(), valueSize) == 0;
      // Passes stepped as true because the row is already fetched; another step would go past it.
      if (equal) return ReadFromScan(*handle, *scan, true, path, keyOnly, args);
    }
    // End of file here means no value at or after the one asked for, so it becomes key not found.
    // Other failures are passed on.
    scan->Release();
    if (stepped != kStatusOk && stepped != kStatusEndOfFile) return stepped;
    return kStatusKeyNotFound;
  }
  return ReadFromScan(*handle, *scan, false, path, keyOnly, args);
}

// Walks the records by id rather than by key. Next and previous work from a position made by a
// keyed get too, as only the record id matters.
Status Engine::StepOp(int16_t op, CallArgs& args) {
  Handle* handle = nullptr;
  if (const Status status = Resolve(args.pos, handle); status != kStatusOk) return status;
  OpenFile& file = *handle->file;
  if (static_cast<std::size_t>(args.dataLen) < file.def().recordLength)
    return kStatusDataLengthWrong;

  const bool ascending = op == rmcall::kOpStepFirst || op == rmcall::kOpStepNext;
  Status opened = kStatusOk;
  ScanStatement* scan = file.IdScanStatement(ascending, opened);
  if (scan == nullptr) return opened;

  int64_t start = 0;
  if (op == rmcall::kOpStepFirst) {
    start = std::numeric_limits<int64_t>::min();
  } else if (op == rmcall::kOpStepLast) {
    start = std::numeric_limits<int64_t>::max();
  } else {
    if (handle->position.path == kNoPath) return kStatusInvalidPositioning;
    // No test of direction is needed, unlike in KeyedGet: the scan was fetched for this direction
    // already.
    if (handle->StandsOn(scan)) {
      return ReadFromScan(*handle, *scan, false, kPhysicalPath, false, args);
    }
    // The start is moved by one to leave out the current record: from id 7, step next starts at 8
    // and step previous at 6.
    start = ascending ? handle->position.recordId + 1 : handle->position.recordId - 1;
  }
  scan->RestartAt(start);
  return ReadFromScan(*handle, *scan, false, kPhysicalPath, false, args);
}

// Reads the current record first, so a position is handed out only for a record that can still be
// read.
Status Engine::GetPositionOp(CallArgs& args) {
  Handle* handle = nullptr;
  if (const Status status = Resolve(args.pos, handle); status != kStatusOk) return status;
  std::string record;
  if (const Status status = ReadCurrentRecord(*handle, record); status != kStatusOk) {
    return status;
  }
  if (static_cast<std::size_t>(args.dataLen) < kPositionSize) return kStatusDataLengthWrong;
  const auto position = static_cast<uint32_t>(handle->position.recordId);
  // The id travels as four little-endian bytes, which GetDirectOp reads back: id 258 becomes 2, 1,
  // 0, 0.
  rmcall::WriteLittle<uint32_t>(args.data, 0, position);
  args.dataLen = static_cast<int16_t>(kPositionSize);
  return kStatusOk;
}

// The data buffer carries the position in and the record out, so it must be long enough for both.
Status Engine::GetDirectOp(CallArgs& args) {
  Handle* handle = nullptr;
  if (const Status status = Resolve(args.pos, handle); status != kStatusOk) return status;
  OpenFile& file = *handle->file;
  const FileDef& def = file.def();
  const auto dataLen = static_cast<std::size_t>(args.dataLen);
  if (dataLen < kPositionSize || dataLen < def.recordLength) return kStatusDataLengthWrong;
  if (args.keyNum >= def.keys.size()) return kStatusInvalidKeyNumber;
  const KeyDef& keyDef = def.keys[args.keyNum];
  if (args.key.size() < keyDef.length) return kStatusKeyBufferTooShort;

  // Has to be read before the record is copied over the same bytes.
  const auto position = rmcall::ReadLittle<uint32_t>(args.data);
  std::string record;
  if (const Status status = file.ReadRecord(position, record); status != kStatusOk) {
    return status;
  }
  // Besides catching a damaged record, this keeps the copy within the buffer, as dataLen was
  // checked against recordLength only.
  if (record.size() != def.recordLength) return kStatusIoError;
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(record.data()),
                                       record.size());
  std::memcpy(args.data.data(), bytes.data(), bytes.size());
  args.dataLen = static_cast<int16_t>(bytes.size());
  // The handle now stands on this record under keyNum, not in physical order.
  PlaceOnRecord(*handle, args.keyNum, bytes, position, args.key);
  return kStatusOk;
}

}  // namespace recmgr
