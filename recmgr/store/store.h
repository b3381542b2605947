// The store beneath one open file: where its records, key columns, indexes and meta rows live.
//
// The engine and OpenFile hold every rule (positions, keys, groups, loads, statuses); a store
// only keeps rows and answers for them. Two stores exist: the local one, a SQLite database per
// file (sqlite_store.h), and the server one, a set of tables in a PostgreSQL database that a
// small link file names (server_store.h). Both keep the same rows: a record's id (its position),
// its bytes, one key column per key in sortable form (NULL where a null key leaves it out) and,
// from format 2 on, its checksum; meta rows by name; and the keys table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recmgr/format/definition.h"
#include "recmgr/format/file_format.h"
#include "recmgr/format/row_check.h"
#include "recmgr/format/status.h"
#include "recmgr/store/lock_space.h"

namespace recmgr {

// How long a store waits for another process's write lock (and an engine for a record lock
// with a bound) before it answers busy.
inline constexpr int kBusyTimeoutMs = 10000;

// A read along one key or in id order, that may stay open between calls so that the next row
// costs a step. Its rows are: id, record bytes, the key column (empty for an id scan), the
// checksum (when the file has them) and, on a key's read, every key's column.
class StoreScan {
 public:
  virtual ~StoreScan() = default;
  // Lets go of the rows; the next Step starts again from the last bound (or the scan's end).
  virtual void Release() = 0;
  // Released, and started again from a bound: a key column, or a record position.
  virtual void RestartAt(std::string_view keyColumn) = 0;
  virtual void RestartAt(int64_t id) = 0;
  // Moves to the next row: 0 on a row, 9 past the last, or the store's failure.
  virtual Status Step() = 0;

  virtual int64_t id() const = 0;
  virtual std::span<const uint8_t> data() const = 0;
  virtual std::span<const uint8_t> keyColumn() const = 0;
  virtual bool hasChecksum() const = 0;
  virtual int64_t checksum() const = 0;
  // On a key's read, how many keys' columns the row has (every key's, in key order), and the
  // stored column of key `key`, none where it is NULL; an id scan has none.
  virtual std::size_t keyColumnCount() const = 0;
  virtual std::optional<std::span<const uint8_t>> keyColumnOf(std::size_t key) const = 0;

  // Rows a scan reads ahead may be checked there, by `check` (every check its reads make),
  // before they are wanted. A scan that does not read ahead ignores it.
  virtual void CheckRowsAhead(std::shared_ptr<const RowCheck> check) { static_cast<void>(check); }
  // Whether the row was found sound so: its reader need not check it again. A row found
  // damaged is not marked, so its reader checks it itself and answers as it always does.
  virtual bool checkedSound() const { return false; }
};

// What an insert or update writes.
struct RecordRow {
  int64_t id = 0;
  std::span<const uint8_t> data;
  // One per key, in key order: the column, or none where a null key leaves the record out.
  const std::vector<std::string>* columns = nullptr;
  const std::vector<bool>* present = nullptr;
  int64_t checksum = 0;  // used when the file has checksums
};

// A row read in id order for filling a new key column.
struct ChunkRow {
  int64_t id = 0;
  std::string data;
  bool hasChecksum = false;
  int64_t checksum = 0;
};

// A store whose write transaction is shared with other files' (server files on one connection)
// tells its file when another file's commit or rollback is about to end, or has ended, it.
class TransactionListener {
 public:
  virtual ~TransactionListener() = default;
  // Another file commits the shared transaction: what this file still holds back goes in now.
  virtual Status BeforeSharedCommit() = 0;
  // Another file's commit (`committed`) or rollback ended it; `cause` is the failure that took
  // this file's writes back, 0 for a rollback asked for.
  virtual void SharedTransactionEnded(bool committed, Status cause) = 0;
};

// How many times a store's connection in this process was found broken or made anew: whoever
// keeps state that lives only as long as a connection (locks, transactions) looks again when it
// changes (counted by the server store's connection, pg_connection.cc).
uint64_t ConnectionEventCount();
void NoteConnectionEvent();

class Store {
 public:
  virtual ~Store() = default;

  // The file to tell when another file ends a shared transaction (server files).
  virtual void SetTransactionListener(TransactionListener* listener) {
    static_cast<void>(listener);
  }

  // A server store's connection, which the files of one server share. It can break (a restart,
  // a failover, a network failure): everything that lived on it is then gone (its transaction,
  // its locks); AbandonConnection tells every file whose writes went with it, and Reconnect
  // makes a new one. connectionEpoch counts the connections made, so that the engine knows
  // which files' state went with an older one. A local store has no connection to lose.
  virtual bool connectionLost() const { return false; }
  virtual uint64_t connectionEpoch() const { return 0; }
  virtual void AbandonConnection() {}
  // 0 once the connection is there again (at once when it was not lost), or the failure. The
  // file's link at `linkPath` is read again first: a link rewritten to name another server
  // (for the same table set) moves the connection there.
  virtual Status Reconnect(const std::string& linkPath) {
    static_cast<void>(linkPath);
    return kStatusOk;
  }

  // Where the file's record locks and open markers are held.
  virtual std::shared_ptr<const LockSpace> lockSpace() const = 0;
  // What the store says of itself at open.
  virtual bool readOnly() const = 0;   // the process may only read it
  virtual bool checksums() const = 0;  // its records carry checksums (format 2)
  // The layout as stored: the definition, one key serial per key, the extension name.
  virtual Status LoadLayout(FileDef& def, std::vector<int64_t>& serials,
                            std::string& extension) = 0;
  // Makes ready the writes of this layout (after open and after every layout change).
  virtual Status PrepareLayout(const std::vector<int64_t>& serials) = 0;

  // Reads, one key or id order. nullptr with the status in `status` on a failure.
  virtual std::unique_ptr<StoreScan> NewKeyScan(int64_t serial, catalog::KeyScan which,
                                                Status& status) = 0;
  virtual std::unique_ptr<StoreScan> NewIdScan(bool ascending, Status& status) = 0;
  // The record with `id`: 0 with `found`, or a failure.
  virtual Status ReadRecord(int64_t id, std::string& data, bool& found, bool& hasChecksum,
                            int64_t& checksum) = 0;
  virtual Status MaxId(int64_t& out) = 0;
  virtual Status CountRecords(uint64_t& count) = 0;
  // Distinct values of a key: a key with duplicates compares its columns without the id suffix.
  virtual Status CountDistinct(int64_t serial, bool duplicates, uint64_t& count) = 0;
  // The same for every key at once (a stat): one count per serial, in that order. `records` is
  // how many the file holds, so that a store may count a large file's keys side by side.
  virtual Status CountDistinctOfKeys(const std::vector<int64_t>& serials,
                                     const std::vector<bool>& duplicates, uint64_t records,
                                     std::vector<uint64_t>& counts) {
    static_cast<void>(records);
    counts.assign(serials.size(), 0);
    for (std::size_t k = 0; k < serials.size(); ++k) {
      if (const Status status = CountDistinct(serials[k], duplicates[k], counts[k]);
          status != kStatusOk) {
        return status;
      }
    }
    return kStatusOk;
  }

  // Writes. Update and delete say whether a row had `id` (`found`); an insert meeting a unique
  // key's value answers 5.
  virtual Status Insert(const RecordRow& row) = 0;
  virtual Status Update(const RecordRow& row, bool& found) = 0;
  virtual Status Delete(int64_t id, bool& found) = 0;

  virtual Status GetMeta(std::string_view name, std::string& out, bool& found) = 0;
  virtual Status PutMeta(std::string_view name, std::span<const uint8_t> value) = 0;
  virtual Status DeleteMeta(std::string_view name) = 0;

  // One write transaction at a time, and nested batches inside it. BeginAlone begins one that
  // takes in no other file's writes (a layout change, an index build).
  // Begin may put the transaction's begin and its write lock off until its first statement
  // (they then share its round trip); HoldWriteLock takes them now, where what follows must
  // happen under the write lock without any statement of the store's.
  virtual Status Begin() = 0;
  virtual Status HoldWriteLock() { return kStatusOk; }
  // Whether the next update or delete is committed right after it (Commit follows at once):
  // a store may send the commit with it, and answer the commit's outcome from that Commit.
  virtual void CommitWithChange(bool /*atOnce*/) {}
  virtual Status BeginAlone() { return Begin(); }
  virtual Status Commit() = 0;
  virtual void Rollback() = 0;
  virtual Status BeginBatch() = 0;
  virtual Status CommitBatch() = 0;
  virtual void RollbackBatch() = 0;

  // Layout changes, inside a write transaction.
  virtual Status AddKeyColumn(int64_t serial) = 0;
  virtual Status DropKeyColumn(int64_t serial) = 0;
  // With `ifMissing` an index already there is left (a build redone).
  virtual Status CreateKeyIndex(int64_t serial, bool duplicates, bool ifMissing) = 0;
  virtual Status DropKeyIndex(int64_t serial) = 0;
  // Up to `limit` records after id `after`, in id order.
  virtual Status ReadChunk(int64_t after, int limit, std::vector<ChunkRow>& out) = 0;
  virtual Status SetKeyColumn(int64_t serial, int64_t id, std::string_view column) = 0;
  virtual Status InsertKey(int64_t keyNumber, int64_t serial, bool supplemental) = 0;
  virtual Status DeleteKey(int64_t keyNumber) = 0;
  virtual Status RenumberKey(int64_t from, int64_t to) = 0;

  // Tuning around writes: the first write of a connection, a load that puts indexes off, and
  // the index build that ends it (`building` false sets a reader's tuning back). A failure to
  // tune loses nothing.
  virtual Status TuneForWriting() = 0;
  virtual Status TuneForLoad() = 0;
  virtual Status TuneForBuild(bool building) = 0;
  // Copies committed journal content into the file where the store keeps one (`large`: only
  // when it has grown large). Never waits for other processes.
  virtual void Checkpoint(bool onlyWhenLarge) = 0;
  // Called once, before the store goes: `wrote` says whether this process committed anything.
  virtual void Close(bool wrote) = 0;
};

}  // namespace recmgr
