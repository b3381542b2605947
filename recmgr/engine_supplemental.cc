// Supplemental indexes: a key added to a file that has records, or dropped again.
//
// Both change the file's layout (a column and an index of the records table, the keys table,
// the stored definition) in one SQLite transaction, and only while no other process has the
// file open: another process's prepared statements would go on writing the old columns.
#include <charconv>
#include <string>

#include "recmgr/catalog.h"
#include "recmgr/engine.h"
#include "recmgr/key_column.h"
#include "recmgr/record_checksum.h"
#include "recmgr/schema.h"
#include "recmgr/status.h"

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

Status Run(sqlite3* db, const std::string& sql) {
  const int rc = Execute(db, sql.c_str());
  return rc == SQLITE_OK ? kStatusOk : StatusOfSqlite(rc);
}

// One statement of the catalog with its values bound, run to its end.
Status RunBound(sqlite3* db, const char* sql, std::initializer_list<int64_t> values) {
  Statement statement;
  int rc = statement.Prepare(db, sql);
  int parameter = 0;
  for (const int64_t value : values) {
    if (rc == SQLITE_OK) statement.BindInt(++parameter, value);
  }
  if (rc == SQLITE_OK) rc = statement.Step();
  return rc == SQLITE_DONE ? kStatusOk : StatusOfSqlite(rc);
}

// Fills the new key column of every record, a chunk of records at a time. A record that fails
// its checksum stops it (2): its key would be built from damaged bytes.
Status FillColumn(sqlite3* db, const FileDef& def, const KeyDef& key, int64_t serial,
                  bool checksums) {
  Statement select;
  Statement update;
  int rc = select.Prepare(db, catalog::RecordsInChunks(checksums));
  if (rc == SQLITE_OK) rc = update.Prepare(db, catalog::SetKeyColumn(serial));
  if (rc != SQLITE_OK) return StatusOfSqlite(rc);
  int64_t after = 0;
  for (;;) {
    std::vector<std::pair<int64_t, std::string>> columns;
    select.Reset();
    select.BindInt(1, after);
    select.BindInt(2, kFillChunk);
    bool any = false;
    while ((rc = select.Step()) == SQLITE_ROW) {
      any = true;
      after = select.ColumnInt(0);
      const std::span<const uint8_t> record = select.ColumnBlob(1);
      if (record.size() != def.recordLength) return kStatusIoError;
      if (checksums && !ChecksumMatches(select, 2, after, record)) return kStatusIoError;
      std::string column;
      if (StoredKeyColumn(def, key, record, after, column)) columns.emplace_back(after, column);
    }
    select.Reset();
    if (rc != SQLITE_DONE) return StatusOfSqlite(rc);
    for (const auto& [id, column] : columns) {
      update.Reset();
      update.BindInt(1, id);
      update.BindBlob(2, column);
      rc = update.Step();
      update.Reset();
      if (rc != SQLITE_DONE) return StatusOfSqlite(rc);
    }
    if (!any) return kStatusOk;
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
    sqlite3* db = file.db();
    int64_t serial = 0;
    if (const Status s = NextSerial(file, serial); s != kStatusOk) return s;
    if (const Status s = Run(db, catalog::AddKeyColumn(serial)); s != kStatusOk) return s;
    if (const Status s = FillColumn(db, grown, grown.keys.back(), serial, file.checksums());
        s != kStatusOk) {
      return s;
    }
    // A unique key that meets a duplicate fails here (5), and everything rolls back.
    if (const Status s = Run(db, catalog::CreateKeyIndex(serial, key.duplicates)); s != kStatusOk) {
      return s;
    }
    if (const Status s = RunBound(db, catalog::kInsertKey, {keyNumber, serial, 1});
        s != kStatusOk) {
      return s;
    }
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
    sqlite3* db = file.db();
    if (const Status s = Run(db, catalog::DropKeyIndex(serial)); s != kStatusOk) return s;
    if (const Status s = Run(db, catalog::DropKeyColumn(serial)); s != kStatusOk) return s;
    if (const Status s = RunBound(db, catalog::kDeleteKey, {static_cast<int64_t>(keyNumber)});
        s != kStatusOk) {
      return s;
    }
    // The keys above move down by one, lowest first so that no two share a number.
    for (std::size_t k = keyNumber + 1; k < keyCount; ++k) {
      if (const Status s = RunBound(db, catalog::kRenumberKey,
                                    {static_cast<int64_t>(k - 1), static_cast<int64_t>(k)});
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
