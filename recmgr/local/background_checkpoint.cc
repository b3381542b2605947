#include "recmgr/local/background_checkpoint.h"

#include <system_error>

#include "recmgr/local/catalog.h"
#include "recmgr/local/sqlite_tuning.h"

namespace recmgr {

std::unique_ptr<BackgroundCheckpoint> BackgroundCheckpoint::Start(sqlite3* db,
                                                                  const std::string& path,
                                                                  int everyPages) {
  Connection helper;
  if (OpenConnection(path, SQLITE_OPEN_READWRITE, 0, helper) != SQLITE_OK) return nullptr;
  // Synced as the writer's own checkpoints are.
  if (Execute(helper.get(), catalog::ConnectionSettings(kCacheKiB, 0).c_str()) != SQLITE_OK) {
    return nullptr;
  }
  std::unique_ptr<BackgroundCheckpoint> started(
      new BackgroundCheckpoint(db, std::move(helper), everyPages));
  try {
    started->thread_ = std::thread([self = started.get()] { self->Work(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  sqlite3_wal_hook(db, &BackgroundCheckpoint::AfterCommit, started.get());
  return started;
}

BackgroundCheckpoint::BackgroundCheckpoint(sqlite3* db, Connection helper, int everyPages)
    : db_(db), helper_(std::move(helper)), everyPages_(everyPages) {}

BackgroundCheckpoint::~BackgroundCheckpoint() {
  if (thread_.joinable()) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
    // The hook goes back to SQLite's own checkpoints at the usual size.
    sqlite3_wal_autocheckpoint(db_, kCheckpointPages);
  }
}

int BackgroundCheckpoint::AfterCommit(void* self, sqlite3* db, const char* name, int frames) {
  static_cast<void>(db);
  static_cast<void>(name);
  static_cast<BackgroundCheckpoint*>(self)->Committed(frames);
  return SQLITE_OK;
}

void BackgroundCheckpoint::Committed(int frames) {
  if (frames < askedAt_) askedAt_ = 0;  // the journal started afresh
  if (frames >= kCheckpointPages) {
    // The checkpoint due now is the writer's, as ever; the helper has copied most of it. It
    // copies what is left, so that the next write starts the journal afresh.
    std::unique_lock<std::mutex> lock(mutex_);
    WaitIdle(lock);
    lock.unlock();
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    askedAt_ = 0;
    return;
  }
  if (frames - askedAt_ < everyPages_) return;
  askedAt_ = frames;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    wanted_ = true;
  }
  changed_.notify_all();
}

void BackgroundCheckpoint::WaitIdle(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [this] { return !wanted_ && !copying_; });
}

void BackgroundCheckpoint::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return quit_ || wanted_; });
    if (quit_) return;
    wanted_ = false;
    copying_ = true;
    lock.unlock();
    // Passive: it copies what no reader still needs, and a failure loses nothing (the journal
    // keeps it for the next checkpoint).
    sqlite3_wal_checkpoint_v2(helper_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
    copying_ = false;
    changed_.notify_all();
  }
}

}  // namespace recmgr
