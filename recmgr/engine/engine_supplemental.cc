// Supplemental indexes: a key added to a file that has records, or dropped again.
//
// Both change the file's layout (a column and an index of the records table, the keys table,
// the stored definition) in one write transaction of the store, and only while no other process has
// the file open: another process's prepared statements would go on writing the old columns.
#include <charconv>
#include <string>

#include "recmgr/engine/engine.h"
#include "recmgr/format/file_format.h"
#include "recmgr/format/key_column.h"
#include "recmgr/format/record_checksum.h"
#include "recmgr/format/status.h"

namespace recmgr {
namespace {

constexpr int kFillChunk = 512;

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Runs `work` inside one write transaction of `file`'s connection: committed when it answers 0,
// rolled back otherwise.
template <class Work>
Status InLayoutTransaction(OpenFile& file, Work&& work) {
  if (file.lostCommit() != kStatusOk) return file.lostCommit();
  // The layout change reads and writes the key indexes: any a load put off are built first (no
  // other process has the file open now).
  if (const Status status = file.FinishLoad(true); status != kStatusOk) return status;
  file.ResetScans();  // the table cannot change shape under an open read
  if (const Status status = file.BeginTransaction(); status != kStatusOk) return status;
  Status status = work();
  if (status == kStatusOk) {
    status = file.CommitTransaction();
    if (status == kStatusOk) file.NoteCommit();
  }
  if (status != kStatusOk) file.RollbackTransaction();
  return status;
}

// Fills the new key column of every record, a chunk of records at a time. A record that fails
// its checksum stops it (2): its key would be built from damaged bytes.
Status FillColumn(Store& store, const FileDef& def, const KeyDef& key, int64_t serial,
                  bool checksums) {
  int64_t after = 0;
  std::vector<ChunkRow> rows;
  for (;;) {
    if (const Status status = store.ReadChunk(after, kFillChunk, rows); status != kStatusOk) {
      return status;
    }
    if (rows.empty()) return kStatusOk;
    for (const ChunkRow& row : rows) {
      after = row.id;
      const std::span<const uint8_t> record(reinterpret_cast<const uint8_t*>(row.data.data()),
                                            row.data.size());
      if (record.size() != def.recordLength) return kStatusIoError;
      if (checksums && (!row.hasChecksum || row.checksum != RecordChecksum(row.id, record))) {
        return kStatusIoError;
      }
      std::string column;
      if (!StoredKeyColumn(def, key, record, row.id, column)) continue;
      if (const Status status = store.SetKeyColumn(serial, row.id, column); status != kStatusOk) {
        return status;
      }
    }
  }
}

Status NextSerial(OpenFile& file, int64_t& serial) {
  std::string text;
  bool found = false;
  if (const Status status = file.GetMeta(catalog::kMetaNextSerial, text, found);
      status != kStatusOk) {
    return status;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), serial);
  if (!found || error != std::errc() || end != text.data() + text.size()) return kStatusIoError;
  return kStatusOk;
}

}  // namespace

void Engine::ForgetScans(const OpenFile& file) {
  for (auto& [number, handle] : handles_) {
    if (handle.file.get() == &file) handle.scan = nullptr;
  }
}

Status Engine::AddIndexOp(CallArgs& args) {
  Handle* handle = nullptr;
  if (const Status status = Resolve(args.pos, handle); status != kStatusOk) return status;
  if (!handle->mayWrite()) return kStatusAccessDenied;
  if (inTransaction_) return kStatusNotAllowed;  // a layout change is not undone by an abort
  OpenFile& file = *handle->file;

  KeyDef key;
  std::vector<AltSeq> altSeqs;
  const auto length = static_cast<std::size_t>(args.dataLen);
  if (const Status status = ParseSupplementalKey(args.data.first(length), file.def(), key, altSeqs);
      status != kStatusOk) {
    return status;
  }
  FileDef grown = file.def();
  if (grown.altSeqs.empty()) grown.altSeqs = altSeqs;
  grown.keys.push_back(key);
  const int64_t keyNumber = static_cast<int64_t>(grown.keys.size()) - 1;

  if (const Status status = handle->locks.BeginLayoutChange(); status != kStatusOk) {
    return status;
  }
  const Status status = InLayoutTransaction(file, [&]() -> Status {
    Store& store = file.store();
    int64_t serial = 0;
    if (const Status s = NextSerial(file, serial); s != kStatusOk) return s;
    if (const Status s = store.AddKeyColumn(serial); s != kStatusOk) return s;
    if (const Status s = FillColumn(store, grown, grown.keys.back(), serial, file.checksums());
        s != kStatusOk) {
      return s;
    }
    // A unique key that meets a duplicate fails here (5), and everything rolls back.
    if (const Status s = store.CreateKeyIndex(serial, key.duplicates, false); s != kStatusOk) {
      return s;
    }
    if (const Status s = store.InsertKey(keyNumber, serial, true); s != kStatusOk) return s;
    const std::vector<uint8_t> definition = SerialiseDefinition(grown);
    if (const Status s = file.PutMeta(catalog::kMetaDefinition, definition); s != kStatusOk) {
      return s;
    }
    return file.PutMeta(catalog::kMetaNextSerial, Bytes(std::to_string(serial + 1)));
  });
  Status reloaded = kStatusOk;
  if (status == kStatusOk) {
    ForgetScans(file);
    reloaded = file.Reload();
  }
  handle->locks.EndLayoutChange();
  return status != kStatusOk ? status : reloaded;
}

Status Engine::DropIndexOp(CallArgs& args) {
  Handle* handle = nullptr;
  if (const Status status = Resolve(args.pos, handle); status != kStatusOk) return status;
  OpenFile& file = *handle->file;
  const std::size_t keyNumber = args.keyNum;
  if (keyNumber >= file.def().keys.size()) return kStatusInvalidKeyNumber;
  if (!file.def().keys[keyNumber].supplemental) return kStatusNotAllowed;
  if (!handle->mayWrite()) return kStatusAccessDenied;
  if (inTransaction_) return kStatusNotAllowed;

  FileDef shrunk = file.def();
  shrunk.keys.erase(shrunk.keys.begin() + static_cast<std::ptrdiff_t>(keyNumber));
  const int64_t serial = file.serials()[keyNumber];
  const std::size_t keyCount = file.def().keys.size();

  if (const Status status = handle->locks.BeginLayoutChange(); status != kStatusOk) {
    return status;
  }
  const Status status = InLayoutTransaction(file, [&]() -> Status {
    Store& store = file.store();
    if (const Status s = store.DropKeyIndex(serial); s != kStatusOk) return s;
    if (const Status s = store.DropKeyColumn(serial); s != kStatusOk) return s;
    if (const Status s = store.DeleteKey(static_cast<int64_t>(keyNumber)); s != kStatusOk) {
      return s;
    }
    // The keys above move down by one, lowest first so that no two share a number.
    for (std::size_t k = keyNumber + 1; k < keyCount; ++k) {
      if (const Status s = store.RenumberKey(static_cast<int64_t>(k), static_cast<int64_t>(k - 1));
          s != kStatusOk) {
        return s;
      }
    }
    return file.PutMeta(catalog::kMetaDefinition, SerialiseDefinition(shrunk));
  });
  Status reloaded = kStatusOk;
  if (status == kStatusOk) {
    ForgetScans(file);
    reloaded = file.Reload();
    for (auto& [number, other] : handles_) {
      if (other.file.get() != &file) continue;
      const int path = static_cast<int>(keyNumber);
      if (other.position.path == path) {
        other.position.path = kPhysicalPath;  // its key is gone; the record stays current
      } else if (other.position.path > path) {
        --other.position.path;
      }
    }
  }
  handle->locks.EndLayoutChange();
  return status != kStatusOk ? status : reloaded;
}

}  // namespace recmgr
