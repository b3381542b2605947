// Copying a load's journal into the file beside the load: a helper thread on a connection of its
// own checkpoints each stretch of the journal soon after it is committed, so that the writer
// does not stop for it. The writer still makes the checkpoint that would have been due for it
// (at the same journal size as ever), which then finds only the last stretch left to copy: the
// journal grows no larger than before, and every checkpoint is one SQLite makes safely.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "recmgr/local/sqlite.h"

namespace recmgr {

class BackgroundCheckpoint {
 public:
  // For the file at `path`, whose connection `db` writes it: takes over `db`'s journal hook,
  // and copies the journal each time `everyPages` more pages have been committed to it. None
  // when no helper connection or thread can be had (the writer checkpoints as before).
  static std::unique_ptr<BackgroundCheckpoint> Start(sqlite3* db, const std::string& path,
                                                     int everyPages);
  // Waits for the helper and gives `db` back its own checkpoints.
  ~BackgroundCheckpoint();
  BackgroundCheckpoint(const BackgroundCheckpoint&) = delete;
  BackgroundCheckpoint& operator=(const BackgroundCheckpoint&) = delete;

 private:
  BackgroundCheckpoint(sqlite3* db, Connection helper, int everyPages);
  // After each commit of `db`, with the journal's frame count.
  static int AfterCommit(void* self, sqlite3* db, const char* name, int frames);
  void Committed(int frames);
  void WaitIdle(std::unique_lock<std::mutex>& lock);
  void Work();

  sqlite3* const db_;
  Connection helper_;
  const int everyPages_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool wanted_ = false;   // guarded by mutex_: a stretch waits to be copied
  bool copying_ = false;  // guarded by mutex_
  bool quit_ = false;     // guarded by mutex_
  int askedAt_ = 0;       // the frame count at the last request (the writer's thread only)
  std::thread thread_;
};

}  // namespace recmgr
