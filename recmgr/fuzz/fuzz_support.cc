/*
 * Runs single BTRV calls for the fuzz target, stops the process when a call hands back an
 * impossible data length, and can count the answers. Counting starts only if StartTally finds
 * BTRV_FUZZ_TALLY set; from then on each checked call adds one under the current mode, its
 * operation code and its status. TallyMode switches that mode for a scope. At normal exit the
 * counts are grouped by readable name and written to the path the variable gives. The mode and the
 * counts are plain globals without a lock.
 */
#include "recmgr/fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>

#include "rmcall/btrv.h"
#include "rmcall/operations.h"

namespace btrv_fuzz {
namespace {

using Tally = std::map<std::tuple<std::string, int16_t, int16_t>, uint64_t>;
bool tallying = false;  // only while BTRV_FUZZ_TALLY is set
const char* currentMode = "raw";

// Made before the exit handler that writes it is registered, so it outlives that handler.
Tally& TheTally() {
  static Tally tally;
  return tally;
}

// "insert", "get equal +key-only", ... by operation code and bias.
std::string OperationName(int16_t op) {
  static const char* const kNames[] = {"open",
                                       "close",
                                       "insert",
                                       "update",
                                       "delete",
                                       "get equal",
                                       "get next",
                                       "get previous",
                                       "get greater",
                                       "get greater or equal",
                                       "get less",
                                       "get less or equal",
                                       "get first",
                                       "get last",
                                       "create",
                                       "stat",
                                       "extend",
                                       "set directory",
                                       "get directory",
                                       "begin transaction",
                                       "end transaction",
                                       "abort transaction",
                                       "get position",
                                       "get direct",
                                       "step next",
                                       "stop",
                                       "version",
                                       "unlock",
                                       "reset",
                                       "set owner",
                                       "clear owner",
                                       "add index",
                                       "drop index",
                                       "step first",
                                       "step last",
                                       "step previous",
                                       "get next extended",
                                       "get previous extended",
                                       "step next extended",
                                       "step previous extended",
                                       "insert extended"};
  // A code splits into base and bias by 50: 107 gives base 7, "get previous", and bias 100. Codes
  // outside 0 to 499, and bases past the end of the names such as 45, are shown as numbers.
  if (op < 0 || op >= 500) return "code " + std::to_string(op);
  const int base = op % 50;
  const int bias = op - base;
  if (base >= static_cast<int>(std::size(kNames))) return "code " + std::to_string(op);
  std::string name = kNames[base];
  if (bias == rmcall::kBiasKeyOnly) name += " +key-only";
  if (bias >= rmcall::kBiasSingleWait) name += " +lock";
  return name;
}

// Runs as an exit handler. A file that cannot be opened drops the tally without a message, and an
// existing one is overwritten.
void WriteTally() {
  const char* path = std::getenv("BTRV_FUZZ_TALLY");
  if (!tallying || path == nullptr) return;
  std::map<std::string, std::map<int16_t, uint64_t>> byName;
  for (const auto& [key, count] : TheTally()) {
    const auto& [mode, op, status] = key;
    // Added up rather than assigned, because codes that differ only in their lock bias can share
    // one name.
    byName[mode + ": " + OperationName(op)][status] += count;
  }
  FILE* out = std::fopen(path, "w");
  if (out == nullptr) return;
  for (const auto& [name, statuses] : byName) {
    std::fprintf(out, "%s:", name.c_str());
    for (const auto& [status, count] : statuses) {
      std::fprintf(out, " %d=%llu", status, static_cast<unsigned long long>(count));
    }
    std::fprintf(out, "\n");
  }
  std::fclose(out);
}

}  // namespace

// Aborting raises a signal the fuzzer reports as a crash of the current input. It also skips the
// exit handlers, so no tally is written.
void Fail(const std::string& what) {
  std::fprintf(stderr, "btrv_fuzz: %s\n", what.c_str());
  std::abort();
}

// Makes one call and returns its status; dataLen goes in as the caller's claim and comes back as
// the call left it.
int16_t Call(int16_t op, std::span<uint8_t> block, std::span<uint8_t> data, int16_t& dataLen,
             std::span<uint8_t> key, int16_t keyNum) {
  if (block.size() != rmcall::kPosBlockSize) Fail("a position block of the wrong size");
  const int16_t given = dataLen;
  int16_t status = -1;
  BTRV(op, status, rmcall::PosBlockView(block.data(), rmcall::kPosBlockSize), data, dataLen, key,
       keyNum);
  // A length left as given is accepted even when it is wrong, since callers pass negative and
  // overlong ones on purpose. With a 100-byte buffer and 150 given, 150 coming back passes, while
  // 120 or -1 fails.
  if (dataLen != given && (dataLen < 0 || static_cast<std::size_t>(dataLen) > data.size())) {
    Fail("a data length past the data buffer came back");
  }
  if (tallying) ++TheTally()[{currentMode, op, status}];
  return status;
}

void StartTally() {
  if (tallying || std::getenv("BTRV_FUZZ_TALLY") == nullptr) return;
  // Called only to build the map now: statics and exit handlers are undone in reverse order, so
  // the map must come before the registration below.
  TheTally();
  tallying = true;
  std::atexit(WriteTally);
}

// Keeps the pointer, not a copy, so the text must live as long as the mode is in use. The previous
// mode is put back at the end of the scope, which lets scopes nest.
TallyMode::TallyMode(const char* mode) : previous_(currentMode) {
  currentMode = mode;
}

TallyMode::~TallyMode() {
  currentMode = previous_;
}

}  // namespace btrv_fuzz
