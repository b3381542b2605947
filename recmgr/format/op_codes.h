// The families of operation codes the dispatch and the lock biases take apart.
#pragma once

#include <cstdint>

#include "rmcall/operations.h"

namespace recmgr {

// Get equal through get last: the retrievals by key, the ones a key-only bias may go with.
inline bool IsKeyedGet(int16_t op) {
  return op >= rmcall::kOpGetEqual && op <= rmcall::kOpGetLast;
}

// Step next, first, last and previous.
inline bool IsStep(int16_t op) {
  return op == rmcall::kOpStepNext || (op >= rmcall::kOpStepFirst && op <= rmcall::kOpStepPrevious);
}

// Get and step next and previous extended.
inline bool IsExtendedRead(int16_t op) {
  return op >= rmcall::kOpGetNextExtended && op <= rmcall::kOpStepPreviousExtended;
}

}  // namespace recmgr
