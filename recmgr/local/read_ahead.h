// Reading ahead on a connection: a helper thread steps a read statement on while the caller
// works on something else (an upgrade writes the record it read into another file meanwhile),
// and copies the rows it steps into a batch that the read then hands out in turn.
//
// A connection is never used by two threads at once: whoever uses it while the helper steps
// first quiets the helper (ConnectionWorker::Quiet), which stops after the row it is on. The
// rows copied so far stay valid, since they are exactly the rows the statement stepped, in the
// snapshot the open statement holds: the read hands out the same rows and the same ending as
// when it steps the statement itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "recmgr/format/row_check.h"
#include "recmgr/local/sqlite.h"

namespace recmgr {

// Rows copied out of a read statement. A row's columns (catalog::ScanKey, ScanIds): id, record
// bytes, the checksum, and on a key's read every key's column.
class RowBatch {
 public:
  struct Row {
    int64_t id = 0;
    int64_t checksum = 0;
    bool hasChecksum = false;
    bool sound = false;         // found sound by the job's check
    std::size_t firstBlob = 0;  // data, then each key's column
  };

  void Clear();
  // Copies the row `stmt` stands on, which has `keyColumns` keys' columns.
  void Copy(const Statement& stmt, bool checksums, std::size_t keyColumns);
  // Marks each row, from the first on, sound when `check` finds it so, until `stop()`: on a
  // key's read the rows' columns are those of `keyColumns` keys, the one of key `path` among
  // them its own.
  template <typename Stop>
  void Check(const RowCheck& check, std::size_t keyColumns, std::size_t path, Stop&& stop) {
    for (Row& row : rows_) {
      if (stop()) return;
      row.sound = Sound(row, keyColumns, path, check);
    }
  }
  // The statement's step answered `rc` (no row) after the rows: the read ends there.
  void End(int rc) { end_ = rc; }

  std::size_t size() const { return rows_.size(); }
  std::size_t bytes() const { return bytes_.size(); }
  const Row& row(std::size_t i) const { return rows_[i]; }
  std::span<const uint8_t> blob(std::size_t i) const;
  bool blobIsNull(std::size_t i) const { return blobs_[i].null; }
  // Key `key`'s column of `row` (a key's read), none where it is NULL.
  std::optional<std::span<const uint8_t>> keyColumnOf(const Row& row, std::size_t key) const {
    const std::size_t at = row.firstBlob + 1 + key;
    if (blobIsNull(at)) return std::nullopt;
    return blob(at);
  }
  // The step's answer after the last row, when the statement ended there.
  std::optional<int> end() const { return end_; }

 private:
  struct Blob {
    std::size_t offset = 0;
    std::size_t size = 0;
    bool null = false;
  };
  void AddBlob(const Statement& stmt, int column);
  bool Sound(const Row& row, std::size_t keyColumns, std::size_t path, const RowCheck& check) const;

  std::vector<Row> rows_;
  std::vector<Blob> blobs_;
  std::vector<uint8_t> bytes_;
  std::optional<int> end_;
};

// What the helper fills: a statement's next rows into a batch, up to a row and a byte count.
struct FillJob {
  Statement* stmt = nullptr;
  RowBatch* batch = nullptr;
  bool checksums = false;
  std::size_t keyColumns = 0;
  std::size_t path = 0;
  const RowCheck* check = nullptr;  // the rows copied are checked so, when given
};

// The helper thread of one connection, started on its first job. At most one job at a time.
class ConnectionWorker {
 public:
  ConnectionWorker() = default;
  ~ConnectionWorker();
  ConnectionWorker(const ConnectionWorker&) = delete;
  ConnectionWorker& operator=(const ConnectionWorker&) = delete;

  // Starts filling `job` (quieting a job still running first). False when no thread can be
  // started: the caller then reads on its own.
  bool Start(const FillJob& job);
  // Returns once no job is running: a running one stops after its current row. Cheap when
  // none runs; every use of the connection comes after it.
  void Quiet() {
    if (busy_.load(std::memory_order_acquire)) Stop();
  }
  // Whether a job is waiting or running (it may end at any moment).
  bool Busy() const { return busy_.load(std::memory_order_acquire); }
  // How many rows the last job started has copied so far.
  std::size_t Filled() const { return filled_.load(std::memory_order_acquire); }
  // Waits until the job for `batch` is done or stopped: its rows are all copied, and the check
  // of them stops where it is. True when it was this batch's job.
  bool Wait(const RowBatch* batch);

 private:
  void Stop();
  void Work();
  void Fill(const FillJob& job);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
  FillJob job_;                         // guarded by mutex_
  bool jobWaiting_ = false;             // guarded by mutex_
  bool quit_ = false;                   // guarded by mutex_
  std::atomic<bool> busy_{false};       // a job is waiting or running
  std::atomic<bool> stopAsked_{false};  // the running job stops after its row
  std::atomic<std::size_t> filled_{0};  // rows the job has copied
  std::atomic<bool> wanted_{false};     // the running job's batch is wanted: its check stops
};

}  // namespace recmgr
