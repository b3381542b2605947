// The statuses our record manager answers (docs/statuses.md explains each).
#pragma once

#include <cstdint>

#include "rmcall/operations.h"

namespace recmgr {

// The statuses the call boundary's contract names, under the contract's own names.
using rmcall::kStatusDataLengthWrong;
using rmcall::kStatusFileNotOpen;
using rmcall::kStatusKeyBufferTooShort;
using rmcall::kStatusNotResident;
using rmcall::kStatusOk;

inline constexpr int16_t kStatusInvalidOperation = 1;
inline constexpr int16_t kStatusIoError = 2;
inline constexpr int16_t kStatusKeyNotFound = 4;
inline constexpr int16_t kStatusDuplicateKey = 5;
inline constexpr int16_t kStatusInvalidKeyNumber = 6;
inline constexpr int16_t kStatusDifferentKeyNumber = 7;
inline constexpr int16_t kStatusInvalidPositioning = 8;
inline constexpr int16_t kStatusEndOfFile = 9;
inline constexpr int16_t kStatusKeyNotModifiable = 10;
inline constexpr int16_t kStatusInvalidFileName = 11;
inline constexpr int16_t kStatusFileNotFound = 12;
inline constexpr int16_t kStatusDiskFull = 18;
inline constexpr int16_t kStatusCreateIoError = 25;
inline constexpr int16_t kStatusNotOurFile = 30;
inline constexpr int16_t kStatusAlreadyExtended = 31;
inline constexpr int16_t kStatusDirectoryError = 35;
inline constexpr int16_t kStatusTransactionActive = 37;
inline constexpr int16_t kStatusNoTransaction = 39;
inline constexpr int16_t kStatusNotAllowed = 41;
inline constexpr int16_t kStatusInvalidRecordPosition = 43;
inline constexpr int16_t kStatusAccessDenied = 46;
inline constexpr int16_t kStatusOwnerAlreadySet = 50;
inline constexpr int16_t kStatusOwnerWrong = 51;
inline constexpr int16_t kStatusFileExists = 59;
inline constexpr int16_t kStatusExamineLimit = 60;
inline constexpr int16_t kStatusDescriptorInvalid = 62;
inline constexpr int16_t kStatusDeadlock = 78;
inline constexpr int16_t kStatusRecordLocked = 84;
inline constexpr int16_t kStatusFileInUse = 85;

}  // namespace recmgr
