// A SQLite file layer for tests that wraps the system's own and fails, on command, the Nth
// write, sync, truncate or read from the moment it is armed, as a full disk or a failing device
// would. Installed as the default, so every connection of the process goes through it.
#pragma once

#include <cstdint>

namespace recmgr::testing {

enum class FaultOp { kWrite, kSync, kTruncate, kRead };
inline constexpr int kFaultOpCount = 4;

struct Fault {
  FaultOp op = FaultOp::kWrite;
  uint64_t nth = 1;      // the Nth call of `op` after arming fails (1 = the first)
  int error = 0;         // what it answers: SQLITE_FULL, SQLITE_IOERR_WRITE ...
  bool lasting = false;  // every later call of `op` fails too (a disk that stays full)
  bool crash = false;    // the process ends at that call instead, as if killed there
};

// The exit code of a process that a crash fault ended.
inline constexpr int kCrashExitCode = 3;

class FaultyVfs {
 public:
  // Registers the layer as the default (once per process).
  static void Install();
  // Counts from zero and fails as `fault` says.
  static void Arm(const Fault& fault);
  // Counts from zero and fails nothing.
  static void Count();
  // Fails and counts nothing more; the counts stay.
  static void Disarm();
  static uint64_t Calls(FaultOp op);
  static bool Fired();
};

}  // namespace recmgr::testing
