// Keyed retrieval by operation keyword, and the lock keywords that bias an operation code.
#include <array>
#include <string_view>

#include "btrlib/btrlib.h"
#include "btrlib/internal/private_state.h"

using btrlib::detail::Folded;
using btrlib::detail::Own;

namespace {

struct Keyword {
  std::string_view spelling;
  int16_t value;
};

// Operation keywords (already folded) and the record-manager code each one selects.
constexpr std::array<Keyword, 26> kOperationKeywords{{
    {"EQ", 5},   {"=", 5},                     // get equal
    {"GT", 8},   {">", 8},                     // get greater
    {"GE", 9},   {">=", 9},                    // get greater or equal
    {"LT", 10},  {"<", 10},                    // get less than
    {"LE", 11},  {"<=", 11},                   // get less or equal
    {"LO", 12},  {"LOW", 12},                  // get first
    {"HI", 13},  {"HIGH", 13},                 // get last
    {"NX", 6},   {"NEXT", 6},   {"NXT", 6},    // get next
    {"NXX", 36}, {"NEXTX", 36}, {"NXTX", 36},  // get next extended
    {"PV", 7},   {"PREV", 7},   {"PRV", 7},    // get previous
    {"PVX", 37}, {"PREVX", 37}, {"PRVX", 37},  // get previous extended
}};
// Any keyword not in the table asks for get equal.
constexpr int16_t kDefaultOperation = 5;

// Lock keywords (already folded) and the bias each one adds to an operation code.
constexpr std::array<Keyword, 5> kLockKeywords{{
    {"WAIT", 100},
    {"NOWAIT", 200},
    {"MULTWAIT", 300},
    {"MULTNOWAIT", 400},
    {"KEY", 50},
}};
// A non-empty lock keyword not in the table turns the code into one that the record manager
// refuses, so that a misspelt lock never runs as an unlocked read.
constexpr int16_t kUnknownLockOperation = 1023;

const Keyword* Find(std::span<const Keyword> table, const std::string& folded) {
  for (const Keyword& entry : table) {
    if (entry.spelling == folded) return &entry;
  }
  return nullptr;
}

struct GetWork {
  std::string folded;
  int16_t code = 0;
};

struct LockBiasWork {
  std::string folded;
};

}  // namespace

void BtrGet(std::string& name, const int16_t& keyNum, DataBuffer data, std::string& key,
            const std::string& lock, const std::string& op) {
  GetWork& w = Own<GetWork>();
  w.folded = Folded(op);
  const Keyword* entry = Find(kOperationKeywords, w.folded);
  w.code = entry != nullptr ? entry->value : kDefaultOperation;
  BtrLockBias(lock, w.code);
  BtrOp(w.code, data, name, key, keyNum);
}

void BtrLockBias(const std::string& lock, int16_t& op) {
  LockBiasWork& w = Own<LockBiasWork>();
  if (lock.empty()) return;
  w.folded = Folded(lock);
  const Keyword* entry = Find(kLockKeywords, w.folded);
  // Plain 16-bit addition: the sum wraps as the code word does.
  op = entry != nullptr ? static_cast<int16_t>(op + entry->value) : kUnknownLockOperation;
}
