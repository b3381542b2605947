// The contract of the call boundary: the operation codes a caller sends through BTRV, the biases
// that add a lock or a key-only read to a retrieval or step code, the key numbers of an unlock,
// and (in rmcall/status.h) the statuses.
#pragma once

#include <cstdint>

#include "rmcall/status.h"

namespace rmcall {

// Operation codes.
inline constexpr int16_t kOpOpen = 0;
inline constexpr int16_t kOpClose = 1;
inline constexpr int16_t kOpInsert = 2;
inline constexpr int16_t kOpUpdate = 3;
inline constexpr int16_t kOpDelete = 4;
inline constexpr int16_t kOpGetEqual = 5;
inline constexpr int16_t kOpGetNext = 6;
inline constexpr int16_t kOpGetPrevious = 7;
inline constexpr int16_t kOpGetGreater = 8;
inline constexpr int16_t kOpGetGreaterOrEqual = 9;
inline constexpr int16_t kOpGetLess = 10;
inline constexpr int16_t kOpGetLessOrEqual = 11;
inline constexpr int16_t kOpGetFirst = 12;
inline constexpr int16_t kOpGetLast = 13;
inline constexpr int16_t kOpCreate = 14;
inline constexpr int16_t kOpStat = 15;
inline constexpr int16_t kOpExtend = 16;
inline constexpr int16_t kOpSetDir = 17;
inline constexpr int16_t kOpGetDir = 18;
inline constexpr int16_t kOpBeginTran = 19;
inline constexpr int16_t kOpEndTran = 20;
inline constexpr int16_t kOpAbortTran = 21;
inline constexpr int16_t kOpGetPosition = 22;
inline constexpr int16_t kOpGetDirect = 23;
inline constexpr int16_t kOpStepNext = 24;
inline constexpr int16_t kOpStop = 25;
inline constexpr int16_t kOpVersion = 26;
inline constexpr int16_t kOpUnlock = 27;
inline constexpr int16_t kOpReset = 28;
inline constexpr int16_t kOpSetOwner = 29;
inline constexpr int16_t kOpClearOwner = 30;
inline constexpr int16_t kOpAddIndex = 31;
inline constexpr int16_t kOpDropIndex = 32;
inline constexpr int16_t kOpStepFirst = 33;
inline constexpr int16_t kOpStepLast = 34;
inline constexpr int16_t kOpStepPrevious = 35;
inline constexpr int16_t kOpGetNextExtended = 36;
inline constexpr int16_t kOpGetPreviousExtended = 37;
inline constexpr int16_t kOpStepNextExtended = 38;
inline constexpr int16_t kOpStepPreviousExtended = 39;
inline constexpr int16_t kOpInsertExtended = 40;

// The key number of a stat that asks for the definition alone: a record manager may then leave
// the counts of records and of each key's distinct values at 0 (ours does, so that the call
// costs nothing on a large file); one that counts all the same answers correctly too.
inline constexpr int16_t kStatDefinitionOnly = -1;

// Added to a retrieval code for a read of the key alone, and to a retrieval or step code for a
// lock on the record read.
inline constexpr int16_t kBiasKeyOnly = 50;
inline constexpr int16_t kBiasSingleWait = 100;
inline constexpr int16_t kBiasSingleNoWait = 200;
inline constexpr int16_t kBiasMultipleWait = 300;
inline constexpr int16_t kBiasMultipleNoWait = 400;

// The code sent for a lock keyword the library does not know; the record manager refuses it, so
// that a misspelt lock never runs as an unlocked read.
inline constexpr int16_t kOpUnknownLock = 1023;

// Key numbers of an unlock: the file's single-record lock, the multiple-record lock at the
// position in the data buffer, or every multiple-record lock of the file.
inline constexpr int16_t kUnlockSingle = 0;
inline constexpr int16_t kUnlockOneMultiple = -1;
inline constexpr int16_t kUnlockAllMultiple = -2;

}  // namespace rmcall
