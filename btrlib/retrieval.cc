// Keyed retrieval by operation keyword, and the lock keywords that bias an operation code.
#include <array>
#include <string_view>

#include "btrlib/btrlib.h"
#include "btrlib/internal/private_state.h"
#include "rmcall/operations.h"

using btrlib::detail::Folded;
using btrlib::detail::Own;

namespace {

struct Keyword {
  std::string_view spelling;
  int16_t value;
};

// Operation keywords (already folded) and the record-manager code each one selects.
constexpr std::array<Keyword, 26> kOperationKeywords{{
    {"EQ", rmcall::kOpGetEqual},
    {"=", rmcall::kOpGetEqual},
    {"GT", rmcall::kOpGetGreater},
    {">", rmcall::kOpGetGreater},
    {"GE", rmcall::kOpGetGreaterOrEqual},
    {">=", rmcall::kOpGetGreaterOrEqual},
    {"LT", rmcall::kOpGetLess},
    {"<", rmcall::kOpGetLess},
    {"LE", rmcall::kOpGetLessOrEqual},
    {"<=", rmcall::kOpGetLessOrEqual},
    {"LO", rmcall::kOpGetFirst},
    {"LOW", rmcall::kOpGetFirst},
    {"HI", rmcall::kOpGetLast},
    {"HIGH", rmcall::kOpGetLast},
    {"NX", rmcall::kOpGetNext},
    {"NEXT", rmcall::kOpGetNext},
    {"NXT", rmcall::kOpGetNext},
    {"NXX", rmcall::kOpGetNextExtended},
    {"NEXTX", rmcall::kOpGetNextExtended},
    {"NXTX", rmcall::kOpGetNextExtended},
    {"PV", rmcall::kOpGetPrevious},
    {"PREV", rmcall::kOpGetPrevious},
    {"PRV", rmcall::kOpGetPrevious},
    {"PVX", rmcall::kOpGetPreviousExtended},
    {"PREVX", rmcall::kOpGetPreviousExtended},
    {"PRVX", rmcall::kOpGetPreviousExtended},
}};
// Any keyword not in the table asks for get equal.
constexpr int16_t kDefaultOperation = rmcall::kOpGetEqual;

// Lock keywords (already folded) and the bias each one adds to an operation code.
constexpr std::array<Keyword, 5> kLockKeywords{{
    {"WAIT", rmcall::kBiasSingleWait},
    {"NOWAIT", rmcall::kBiasSingleNoWait},
    {"MULTWAIT", rmcall::kBiasMultipleWait},
    {"MULTNOWAIT", rmcall::kBiasMultipleNoWait},
    {"KEY", rmcall::kBiasKeyOnly},
}};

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
  // Plain 16-bit addition: the sum wraps as the code word does. A lock keyword not in the table
  // sends a code the record manager refuses.
  op = entry != nullptr ? static_cast<int16_t>(op + entry->value) : rmcall::kOpUnknownLock;
}
