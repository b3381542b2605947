/*
 * Puts a layer between SQLite and the default file system that counts reads, writes, truncates and
 * syncs and can make a chosen one fail. Install copies the default VFS and replaces its open; Open
 * then gives SQLite a File that holds the real one, and the functions in kMethods pass calls on to
 * it. The four counted operations ask Meet first. Its counters and fault are shared by all files
 * opened through the layer, so the Nth call is counted across a database and its journal or WAL
 * together.
 */
#include "recmgr/testing/faulty_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace recmgr::testing {
namespace {

// Indexed by the value of FaultOp, so kFaultOpCount must keep up with the enum.
std::atomic<uint64_t> calls[kFaultOpCount];
std::atomic<bool> counting{false};
std::atomic<bool> armed{false};
std::atomic<bool> fired{false};
std::mutex faultMutex;  // guards `fault` while it is set
Fault fault;

sqlite3_vfs* base = nullptr;
sqlite3_vfs layer;

// The answer of the call about to be made: 0 to pass it on, or the error that fails it.
int Meet(FaultOp op) {
  if (!counting.load()) return 0;
  // The atomic increment gives each call its own number, so only one call can equal `nth`, even
  // with several threads.
  const uint64_t n = ++calls[static_cast<int>(op)];
  if (!armed.load()) return 0;
  std::lock_guard lock(faultMutex);
  // With `nth` 3, calls 1 and 2 of that operation pass and call 3 fails; call 4 fails only when
  // `lasting` is set.
  if (fault.op != op || n < fault.nth || (!fault.lasting && n != fault.nth)) return 0;
  fired = true;
  if (fault.crash) std::_Exit(kCrashExitCode);  // nothing of this call or after it is written
  return fault.error;
}

// SQLite allocates this struct itself, from szOsFile; `real` is a separate allocation because the
// size of the base's file is known only at run time.
struct File {
  sqlite3_file base;  // first: SQLite sees a File as a sqlite3_file
  sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* file) {
  return reinterpret_cast<File*>(file)->real;
}

int Close(sqlite3_file* file) {
  sqlite3_file* real = Real(file);
  const int rc = real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
  // Releases what Open allocated, whatever xClose answered.
  std::free(real);
  return rc;
}
int Read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  if (const int error = Meet(FaultOp::kRead); error != 0) return error;
  return Real(file)->pMethods->xRead(Real(file), data, amount, offset);
}
int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  // An injected failure returns before the real file is touched, so no part of the data is
  // written.
  if (const int error = Meet(FaultOp::kWrite); error != 0) return error;
  return Real(file)->pMethods->xWrite(Real(file), data, amount, offset);
}
int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (const int error = Meet(FaultOp::kTruncate); error != 0) return error;
  return Real(file)->pMethods->xTruncate(Real(file), size);
}
int Sync(sqlite3_file* file, int flags) {
  if (const int error = Meet(FaultOp::kSync); error != 0) return error;
  return Real(file)->pMethods->xSync(Real(file), flags);
}
// From here to ShmUnmap calls pass straight through, neither counted nor failed.
int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  return Real(file)->pMethods->xFileSize(Real(file), size);
}
int Lock(sqlite3_file* file, int level) {
  return Real(file)->pMethods->xLock(Real(file), level);
}
int Unlock(sqlite3_file* file, int level) {
  return Real(file)->pMethods->xUnlock(Real(file), level);
}
int CheckReservedLock(sqlite3_file* file, int* out) {
  return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
}
int FileControl(sqlite3_file* file, int op, void* arg) {
  return Real(file)->pMethods->xFileControl(Real(file), op, arg);
}
int SectorSize(sqlite3_file* file) {
  return Real(file)->pMethods->xSectorSize(Real(file));
}
int DeviceCharacteristics(sqlite3_file* file) {
  return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}
int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return Real(file)->pMethods->xShmMap(Real(file), region, size, extend, out);
}
int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return Real(file)->pMethods->xShmLock(Real(file), offset, n, flags);
}
void ShmBarrier(sqlite3_file* file) {
  Real(file)->pMethods->xShmBarrier(Real(file));
}
int ShmUnmap(sqlite3_file* file, int deleteFlag) {
  return Real(file)->pMethods->xShmUnmap(Real(file), deleteFlag);
}
// No memory-mapped reads: every read goes through Read, where it can fail.
int Fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;
  // Success with a null pointer makes SQLite fall back to xRead.
  return SQLITE_OK;
}
int Unfetch(sqlite3_file*, sqlite3_int64, void*) {
  return SQLITE_OK;
}

// Version 3 tells SQLite that the shared-memory methods and the fetch pair are present.
const sqlite3_io_methods kMethods = {3,
                                     Close,
                                     Read,
                                     Write,
                                     Truncate,
                                     Sync,
                                     FileSize,
                                     Lock,
                                     Unlock,
                                     CheckReservedLock,
                                     FileControl,
                                     SectorSize,
                                     DeviceCharacteristics,
                                     ShmMap,
                                     ShmLock,
                                     ShmBarrier,
                                     ShmUnmap,
                                     Fetch,
                                     Unfetch};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  auto* wrapper = reinterpret_cast<File*>(file);
  // While this is null SQLite will not call xClose, so it is set only once there is a real file to
  // close.
  wrapper->base.pMethods = nullptr;
  wrapper->real =
      static_cast<sqlite3_file*>(std::calloc(1, static_cast<std::size_t>(base->szOsFile)));
  if (wrapper->real == nullptr) return SQLITE_NOMEM;
  const int rc = base->xOpen(base, name, wrapper->real, flags, outFlags);
  // Tests the methods and not `rc`: an open that fails but sets them still needs its xClose, which
  // then comes through Close.
  if (wrapper->real->pMethods == nullptr) {
    std::free(wrapper->real);
    wrapper->real = nullptr;
    return rc;
  }
  wrapper->base.pMethods = &kMethods;
  return rc;
}

}  // namespace

void FaultyVfs::Install() {
  static std::once_flag once;
  // Runs once, because a second lookup would find the layer itself as the default and Open would
  // call itself.
  std::call_once(once, [] {
    base = sqlite3_vfs_find(nullptr);
    // The copy keeps the base's other functions, so deletes, for one, go to it uncounted.
    layer = *base;
    layer.zName = "faulty";
    layer.szOsFile = static_cast<int>(sizeof(File));
    layer.xOpen = Open;
    layer.pNext = nullptr;
    sqlite3_vfs_register(&layer, 1);
  });
}

void FaultyVfs::Arm(const Fault& next) {
  {
    std::lock_guard lock(faultMutex);
    fault = next;
  }
  for (auto& count : calls) count = 0;
  fired = false;
  armed = true;
  // Switched on last: from a disarmed start, no call is counted or failed until the fault and the
  // zeroed counters are in place.
  counting = true;
}

void FaultyVfs::Count() {
  // Goes off first, so that the restarted counts cannot set off the earlier fault.
  armed = false;
  for (auto& count : calls) count = 0;
  fired = false;
  counting = true;
}

void FaultyVfs::Disarm() {
  // `fired` is left alone, so Fired still answers after disarming.
  armed = false;
  counting = false;
}

uint64_t FaultyVfs::Calls(FaultOp op) {
  // Includes a call that was made to fail, since Meet counts before it decides.
  return calls[static_cast<int>(op)];
}

bool FaultyVfs::Fired() {
  return fired;
}

}  // namespace recmgr::testing
