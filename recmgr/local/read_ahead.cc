/*
 * Copies rows from a read statement into flat batches, on a helper thread that lives as long as
 * its ConnectionWorker. Start passes a job over under the mutex; Work takes it, runs Fill without
 * the mutex, then clears busy_ and wakes whoever waits. While Fill runs, the two sides talk
 * through atomics: filled_ tells of progress, and stopAsked_ and wanted_ cut the work short.
 */
#include "recmgr/local/read_ahead.h"

#include <system_error>

#include "recmgr/local/catalog.h"
#include "recmgr/local/sqlite_tuning.h"

namespace recmgr {

// Fill appends and never clears, so a reused batch has to be cleared before its next job. A
// leftover end_ would pass for the new job's ending.
void RowBatch::Clear() {
  rows_.clear();
  blobs_.clear();
  bytes_.clear();
  end_.reset();
}

void RowBatch::AddBlob(const Statement& stmt, int column) {
  sqlite3_value* value = stmt.ColumnValue(column);
  Blob blob;
  // An offset rather than a pointer, because bytes_ may move as it grows. Blobs of 10 and 4 bytes
  // in a fresh batch get offsets 0 and 10.
  blob.offset = bytes_.size();
  blob.null = ValueIsNull(value);
  if (!blob.null) {
    const std::span<const uint8_t> bytes = ValueBlob(value);
    blob.size = bytes.size();
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  blobs_.push_back(blob);
}

void RowBatch::Copy(const Statement& stmt, bool checksums, std::size_t keyColumns) {
  Row row;
  row.id = stmt.ColumnInt(0);
  // A row's blobs lie together, data first, which keyColumnOf relies on. With two keys each row
  // takes three blobs: the second row starts at 3, and its key 1 is blob 3 + 1 + 1 = 5.
  row.firstBlob = blobs_.size();
  AddBlob(stmt, 1);
  if (checksums) {
    // As the statement's own read of it: a NULL checksum reads as 0.
    sqlite3_value* checksum = stmt.ColumnValue(catalog::kScanChecksumColumn);
    row.checksum = sqlite3_value_int64(checksum);
    // A stored 0 still counts as a checksum; only NULL means there is none.
    row.hasChecksum = row.checksum != 0 || !ValueIsNull(checksum);
  }
  for (std::size_t k = 0; k < keyColumns; ++k) AddBlob(stmt, catalog::ScanKeyColumnAt(k));
  rows_.push_back(row);
}

bool RowBatch::Sound(const Row& row, std::size_t keyColumns, std::size_t path,
                     const RowCheck& check) const {
  const auto columnOf = [&](std::size_t key) { return keyColumnOf(row, key); };
  const std::span<const uint8_t> pathColumn =
      keyColumns > 0 ? keyColumnOf(row, path).value_or(std::span<const uint8_t>())
                     : std::span<const uint8_t>();
  return check.Sound(row.id, blob(row.firstBlob), row.hasChecksum, row.checksum, pathColumn,
                     keyColumns, columnOf);
}

// NULL and empty both give an empty span, so ask blobIsNull to tell them apart. A later Copy or
// Clear can invalidate the span.
std::span<const uint8_t> RowBatch::blob(std::size_t i) const {
  const Blob& blob = blobs_[i];
  if (blob.size == 0) return {};
  return {bytes_.data() + blob.offset, blob.size};
}

ConnectionWorker::~ConnectionWorker() {
  Quiet();
  {
    // Set under the mutex, or the helper could test the condition, miss the wake-up and sleep on
    // while the join waits.
    const std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool ConnectionWorker::Start(const FillJob& job) {
  Quiet();
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Work(); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    job_ = job;
    jobWaiting_ = true;
    filled_.store(0, std::memory_order_release);
    wanted_.store(false, std::memory_order_release);
    // Set here rather than by the helper, so that a Quiet right after Start sees the job even
    // before the thread has woken.
    busy_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
  return true;
}

bool ConnectionWorker::Wait(const RowBatch* batch) {
  std::unique_lock<std::mutex> lock(mutex_);
  // job_ outlives its run, so a batch already finished answers true at once; another batch's job
  // is not waited for.
  if (job_.batch != batch) return false;
  wanted_.store(true, std::memory_order_release);
  changed_.wait(lock, [this] { return !busy_.load(std::memory_order_acquire); });
  return true;
}

void ConnectionWorker::Stop() {
  // Raised before waiting, as Fill polls it between rows. A job not yet picked up still runs, but
  // copies no row. It is lowered only once busy_ has fallen, or the job might miss it.
  stopAsked_.store(true, std::memory_order_release);
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !busy_.load(std::memory_order_acquire); });
  stopAsked_.store(false, std::memory_order_release);
}

void ConnectionWorker::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return quit_ || jobWaiting_; });
    if (quit_) return;
    jobWaiting_ = false;
    const FillJob job = job_;
    lock.unlock();
    Fill(job);
    lock.lock();
    busy_.store(false, std::memory_order_release);
    changed_.notify_all();
  }
}

void ConnectionWorker::Fill(const FillJob& job) {
  RowBatch& batch = *job.batch;
  // Limits are tested before each step, so the last row may overshoot the byte limit, and one huge
  // row is still copied whole.
  while (batch.size() < kReadAheadRows && batch.bytes() < kReadAheadBytes &&
         !stopAsked_.load(std::memory_order_acquire)) {
    const int rc = job.stmt->Step();
    if (rc != SQLITE_ROW) {
      // End of data and errors are both kept for the reader. A batch that stopped at a limit or on
      // request has no end, which says the statement can be stepped further.
      batch.End(rc);
      break;
    }
    batch.Copy(*job.stmt, job.checksums, job.keyColumns);
    filled_.store(batch.size(), std::memory_order_release);
  }
  // Then, until the read wants the batch, its rows are checked here, from the copies: the very
  // bytes the read hands out. The read checks those it finds unmarked itself, so a helper
  // slower than its caller never holds it up with checks.
  if (job.check == nullptr) return;
  batch.Check(*job.check, job.keyColumns, job.path, [this] {
    return wanted_.load(std::memory_order_acquire) || stopAsked_.load(std::memory_order_acquire);
  });
}

}  // namespace recmgr
