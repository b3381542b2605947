// One physical record-manager file open in this process: its store, its definition, its open
// group of writes and its reads. Every handle of the file shares this one object; the engine's
// mutex guards it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "recmgr/format/definition.h"
#include "recmgr/format/file_format.h"
#include "recmgr/format/status.h"
#include "recmgr/store/store.h"

namespace recmgr {

using Clock = std::chrono::steady_clock;

// Writes outside a transaction commit in groups of this many, or when the group is this old.
// Each commit rewrites every index page its group touched, and scattered keys touch about one
// page per key and write: groups of 1,000 made a 100,000-record load four to six times slower
// than one transaction; groups of 10,000 bring it within about one and a half.
inline constexpr int kGroupWrites = 10000;
inline constexpr auto kGroupAge = std::chrono::milliseconds(200);
// A read statement the flusher has seen unused for this long is released so that it holds back
// no checkpoint (released between one and two of these after its last use, as the flusher
// looks).
inline constexpr auto kReadIdle = std::chrono::milliseconds(20);
// Record positions are four bytes wide (get position, get direct, the lock file's offsets).
inline constexpr int64_t kLastPosition = 0xFFFFFFFF;
// A file written to and then left alone this long is checkpointed by the flusher, so that an
// idle file's journal does not wait for the next big write or the close.
inline constexpr auto kCheckpointIdle = std::chrono::milliseconds(1000);
// A load that puts off its indexes has paused once no write has come for this long: the flusher
// then builds them.
inline constexpr auto kLoadPause = std::chrono::milliseconds(1000);

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

// A read that may stay open between calls, so that the next record costs one step. It stands on
// the position of one handle at a time (`owner`).
class ScanStatement {
 public:
  ScanStatement(std::unique_ptr<StoreScan> rows, bool ascending)
      : rows_(std::move(rows)), ascending_(ascending) {}

  const StoreScan& row() const { return *rows_; }

  // Lets go of the rows: the scan stands nowhere and no handle stands on it.
  void Release() {
    rows_->Release();
    live_ = false;
  }
  // Released, and started again from a bound: a key column, or a record position.
  void RestartAt(std::string_view keyColumn) {
    live_ = false;
    rows_->RestartAt(keyColumn);
  }
  void RestartAt(int64_t id) {
    live_ = false;
    rows_->RestartAt(id);
  }
  // Steps to the next row: 0, 9 past the end, or a failure.
  Status Step() { return rows_->Step(); }
  // The handle numbered `owner` stands on the row the scan stands on now. A use is counted,
  // not timed: reading the clock would cost as much as a quarter of a step.
  void StandOn(uint32_t owner) {
    owner_ = owner;
    live_ = true;
    ++uses_;
  }
  // The flusher, looking at `now`: since when the scan has not been used, as far as its looks
  // tell (the first look after a use counts as that use's time).
  Clock::time_point UnusedSince(Clock::time_point now) {
    if (uses_ != usesSeen_) {
      usesSeen_ = uses_;
      seenAt_ = now;
    }
    return seenAt_;
  }

  bool ascending() const { return ascending_; }
  bool live() const { return live_; }
  uint32_t owner() const { return owner_; }

 private:
  std::unique_ptr<StoreScan> rows_;
  const bool ascending_;
  uint32_t owner_ = 0;
  bool live_ = false;
  uint64_t uses_ = 0;
  uint64_t usesSeen_ = 0;
  Clock::time_point seenAt_{};
};

// Key scans: each returns id, data, the key column and the checksum, in key order or reverse
// key order.
using catalog::KeyScan;
using catalog::kKeyScanCount;

class OpenFile : private TransactionListener {
 public:
  // Opens the file at `path` (already resolved) on its store. Returns a status; on 0 `out`
  // holds it.
  static Status Open(std::unique_ptr<Store> store, const std::string& path,
                     const FileIdentity& identity, std::unique_ptr<OpenFile>& out);
  ~OpenFile() override;

  const FileDef& def() const { return def_; }
  const std::string& path() const { return path_; }
  const FileIdentity& identity() const { return identity_; }
  const std::string& extension() const { return extension_; }
  bool fileReadOnly() const { return fileReadOnly_; }
  // Records carry checksums (format 2); a file of format 1 keeps its format.
  bool checksums() const { return checksums_; }
  Store& store() { return *store_; }
  std::shared_ptr<const LockSpace> lockSpace() const { return store_->lockSpace(); }

  // Writes belong to the explicit transaction: no group commit until it ends.
  bool heldByTransaction = false;

  // The key column of `record` on key `key` (false: a null key leaves the record out).
  bool KeyColumn(std::size_t key, std::span<const uint8_t> record, int64_t id,
                 std::string& out) const;
  // The column a search for `value` starts from: before every duplicate (`afterAll` false)
  // or after every duplicate (`afterAll` true) of that value.
  std::string SearchBound(std::size_t key, std::span<const uint8_t> value, bool afterAll) const;
  // The key column as it would be, also for a record a null key leaves out.
  std::string PlaceOnKey(std::size_t key, std::span<const uint8_t> record, int64_t id) const;

  // Scans, made on first use and kept. nullptr on a store failure (`status`).
  ScanStatement* KeyScanStatement(std::size_t key, KeyScan which, Status& status);
  ScanStatement* IdScanStatement(bool ascending, Status& status);

  // Reads the record with `id` into `out`: 0, 43 when there is none, or an I/O status (also
  // for a record that fails its checksum).
  Status ReadRecord(int64_t id, std::string& out);
  Status InsertRecord(std::span<const uint8_t> record, int64_t& id);
  // Update and delete answer 43 when no record has `id` (another process deleted it); an insert
  // past the last four-byte position answers 2.
  Status UpdateRecord(int64_t id, std::span<const uint8_t> record);
  Status DeleteRecord(int64_t id);
  Status CountRecords(uint64_t& count);
  // Distinct values of every key, in key order, of a file holding `records`.
  Status CountDistinctOfKeys(uint64_t records, std::vector<uint64_t>& counts);
  Status PutMeta(std::string_view name, std::span<const uint8_t> value);
  // Reads a meta value: 0 with `found` set, or an I/O status.
  Status GetMeta(std::string_view name, std::string& out, bool& found);
  Status DeleteMeta(std::string_view name);

  // Several writes that succeed or fail together inside the open group (a savepoint).
  Status BeginBatch();
  Status CommitBatch();
  void RollbackBatch();

  // Reads the definition and keys again after a layout change, and prepares the statements
  // anew. Every handle's scan of this file must have been dropped first.
  Status Reload();
  const std::vector<int64_t>& serials() const { return serials_; }

  // Group commit. BeginWrite opens a group if none is open (all writes go through one);
  // EndWrite counts a write and commits a full group.
  Status BeginWrite();
  // The group's write lock, held from now on (a store may take it with its first statement).
  Status HoldWriteLock();
  // Whether the next update or delete is committed at once after it, alone in its group (a
  // store may send the commit with it).
  void CommitWithChange(bool atOnce) { store_->CommitWithChange(atOnce); }
  // Reads where the group's inserts go on (the highest position there and the high-water
  // mark), once per group, before its first insert; a group that only updates or deletes
  // never needs it.
  Status LearnPositions();
  Status EndWrite();
  Status CommitGroup();
  // A write transaction outside the group (a layout change), through the same prepared begin,
  // commit and rollback as the group's. No group may be open.
  Status BeginTransaction();
  Status CommitTransaction();
  void RollbackTransaction();
  // Records a commit made on the connection outside a group (a layout change).
  void NoteCommit();
  // Undoes the open group (an aborted transaction).
  void RollbackGroup();
  bool groupOpen() const { return groupOpen_; }
  Clock::time_point groupStart() const { return groupStart_; }

  // Every write moves the generation on: a scan opened before it must seek again.
  uint64_t generation() const { return generation_; }
  void ResetScans();
  // Releases scans unused for kReadIdle; returns the earliest time a live scan may go idle.
  Clock::time_point ReleaseIdleScans(Clock::time_point now);
  // Checkpoints the journal once the file has been idle since its last commit; returns the
  // earliest time a checkpoint becomes due.
  Clock::time_point CheckpointIfIdle(Clock::time_point now);

  // Indexes put off by a load (deferred_indexes.cc). A load into an empty file that this
  // process created and no other process has open writes every record and key column as
  // always, but builds the indexes of keys with duplicates only when it ends, by sorting once;
  // the "deferred_indexes" meta row, committed with the first group, names them until then, so
  // that a build cut short is done again by the first write after the next open. Queries on a key
  // without its index give the same rows, only slower; a read through such a key by this process
  // ends the load.
  void AllowDeferredIndexes() { mayDefer_ = true; }
  // True when the open group is the first write of such a load.
  bool MayDeferIndexes() const;
  // Puts the indexes off, inside the open group.
  Status DeferIndexes();
  // True while this process's load puts off the index of `key` (any key: npos).
  bool DefersIndex(std::size_t key = std::string::npos) const;
  // Before a read through `key`: a load that put off its index ends, so the read finds it.
  Status ReadyToReadThrough(std::size_t key);
  // True when the file names indexes still to build that this process did not put off.
  bool HasInterruptedBuild() const { return !deferred_.empty() && !defersIndexes_; }
  // The first write builds them (FinishLoad(true)), once.
  void BuildOnFirstWrite() { buildOnWrite_ = true; }
  bool BuildDue() const { return buildOnWrite_ && !deferred_.empty(); }
  // Commits the open group, then builds the indexes this process's load put off (with
  // `interruptedToo` also those another process left), each in a transaction of its own. A
  // build that fails loses nothing: the indexes built stay, the marker names the rest, and a
  // write after the next open builds them.
  Status FinishLoad(bool interruptedToo = false);
  // Builds the first index the marker names and takes it off the marker, in one transaction.
  Status BuildFirstDeferredIndex();
  // The flusher: ends a load that has paused; returns when it next needs looking at.
  Clock::time_point FinishLoadIfPaused(Clock::time_point now, Status& status);

  // A status the flusher met while committing in the background, answered by the next call.
  Status TakeDeferredStatus();
  void SetDeferredStatus(Status status) { deferredStatus_ = status; }
  // The status of the first commit that failed on this file, 0 when none has. A failed commit
  // takes back writes already answered 0, so from then on every write and every close answers
  // it, until the last handle closes the file; reads go on.
  Status lostCommit() const { return lostCommit_; }

  // The store's connection broke (a server file): `lossNoted` once the engine has marked the
  // handles that lost something with it, `seenEpoch` the connection the file's state is on.
  bool lossNoted = false;
  uint64_t seenEpoch = 0;
  // Writes answered 0 went with the broken connection, uncommitted.
  bool writesLostToConnection() const { return lostCommit_ == kStatusConnectionRemade; }
  // The store's connection was made anew: the loss has been told (as 100 or 101), so writes go
  // on; reads seek their place again by key, on the new connection.
  void ConnectionRemade();

 private:
  OpenFile() = default;
  // Another server file on this connection ended the write transaction this file's group is in.
  Status BeforeSharedCommit() override;
  void SharedTransactionEnded(bool committed, Status cause) override;
  // What insert and update write: the id, the record, each key column (kept in columns_ until
  // the store has it) and the checksum.
  RecordRow RowToWrite(int64_t id, std::span<const uint8_t> record);
  // The file's "high_water" meta row: the highest position it has handed out (0 when absent).
  Status ReadHighWater(int64_t& out);
  Status WriteHighWater(int64_t value);
  // Reads the "deferred_indexes" meta row into `deferred_`.
  Status LoadDeferredIndexes();

  std::string path_;
  FileIdentity identity_;
  std::unique_ptr<Store> store_;
  FileDef def_;
  std::vector<int64_t> serials_;
  std::string extension_;
  bool fileReadOnly_ = false;
  bool checksums_ = false;

  int64_t batchNextId_ = 0;
  std::vector<std::string> columns_;  // the key columns of the last insert or update
  std::vector<bool> present_;         // which of them the record has (no null key)
  std::vector<std::unique_ptr<ScanStatement>> keyScans_;  // kKeyScanCount per key
  std::unique_ptr<ScanStatement> idScans_[2];

  bool groupOpen_ = false;
  int groupWrites_ = 0;
  Clock::time_point groupStart_{};
  int64_t nextId_ = 1;
  bool positionsKnown_ = false;  // nextId_ and storedHighWater_ read in the open group
  // The high-water mark as stored when the group began. A position is never handed out twice,
  // even once its record is deleted: a handle may still stand on it.
  int64_t storedHighWater_ = 0;
  uint64_t generation_ = 0;
  Status deferredStatus_ = kStatusOk;
  Status lostCommit_ = kStatusOk;
  bool writerCache_ = false;      // the cache has been raised for writing
  bool walToCheckpoint_ = false;  // this connection committed since the last checkpoint
  bool committed_ = false;        // this connection has committed something
  Clock::time_point lastCommit_{};
  bool mayDefer_ = false;          // created by this process: a first load may put indexes off
  bool defersIndexes_ = false;     // this process's load has put them off
  bool buildOnWrite_ = false;      // the first write redoes a build that was cut short
  std::vector<int64_t> deferred_;  // serials of the keys whose index the file still lacks
};

}  // namespace recmgr
