// Every status that crosses the call boundary, with the reading operators are shown for it: the
// one list both sides name them from (docs/statuses.md explains when each is answered).
//
// A new status is one line in RMCALL_STATUSES: its name, its number and its reading.
#pragma once

#include <cstdint>
#include <string_view>

// X(name, number, reading)
#define RMCALL_STATUSES(X)                                                                \
  X(kStatusOk, 0, "success")                                                              \
  X(kStatusInvalidOperation, 1, "invalid operation")                                      \
  X(kStatusIoError, 2, "I/O error: the disk may be full, or the file damaged")            \
  X(kStatusFileNotOpen, 3, "file not open") /* also set by the library, without a call */ \
  X(kStatusKeyNotFound, 4, "key value not found")                                         \
  X(kStatusDuplicateKey, 5, "duplicate key value")                                        \
  X(kStatusInvalidKeyNumber, 6, "invalid key number")                                     \
  X(kStatusDifferentKeyNumber, 7, "different key number")                                 \
  X(kStatusInvalidPositioning, 8, "invalid positioning")                                  \
  X(kStatusEndOfFile, 9, "end of file")                                                   \
  X(kStatusKeyNotModifiable, 10, "non-modifiable key changed")                            \
  X(kStatusInvalidFileName, 11, "invalid file name")                                      \
  X(kStatusFileNotFound, 12, "file not found")                                            \
  X(kStatusDiskFull, 18, "disk full")                                                     \
  X(kStatusNotResident, 20, "record manager not resident")                                \
  X(kStatusKeyBufferTooShort, 21, "key buffer too short")                                 \
  X(kStatusDataLengthWrong, 22, "data length wrong: records of another length")           \
  X(kStatusBadPageSize, 24, "page size invalid")                                          \
  X(kStatusCreateIoError, 25, "cannot create the file")                                   \
  X(kStatusBadKeyCount, 26, "number of keys invalid")                                     \
  X(kStatusBadKeyPosition, 27, "key position invalid")                                    \
  X(kStatusBadRecordLength, 28, "record length invalid")                                  \
  X(kStatusBadKeyLength, 29, "key length invalid")                                        \
  X(kStatusNotOurFile, 30, "not a record-manager file")                                   \
  X(kStatusAlreadyExtended, 31, "already extended")                                       \
  X(kStatusDirectoryError, 35, "directory error: no such directory")                      \
  X(kStatusTransactionActive, 37, "transaction already active")                           \
  X(kStatusNoTransaction, 39, "no transaction active")                                    \
  X(kStatusNotAllowed, 41, "not allowed now")                                             \
  X(kStatusInvalidRecordPosition, 43, "invalid record position")                          \
  X(kStatusBadKeyFlags, 45, "inconsistent key flags")                                     \
  X(kStatusAccessDenied, 46, "access denied")                                             \
  X(kStatusBadAltSeq, 48, "invalid alternate collating sequence")                         \
  X(kStatusBadKeyType, 49, "key type invalid")                                            \
  X(kStatusOwnerAlreadySet, 50, "owner already set")                                      \
  X(kStatusOwnerWrong, 51, "owner name wrong")                                            \
  X(kStatusFileExists, 59, "file already exists")                                         \
  X(kStatusExamineLimit, 60, "examine limit reached")                                     \
  X(kStatusDescriptorInvalid, 62, "descriptor invalid")                                   \
  X(kStatusDeadlock, 78, "deadlock")                                                      \
  X(kStatusRecordLocked, 84, "record locked by another user")                             \
  X(kStatusFileInUse, 85, "file in use by another user")                                  \
  /* 86 is set by the library: every slot in use */                                       \
  X(kStatusFileTableFull, 86, "file table full")                                          \
  X(kStatusConnectionRemade, 100, "server connection remade: locks or transaction lost")  \
  X(kStatusCommitUnknown, 101, "commit outcome unknown: server connection lost")          \
  X(kStatusLinkIsCopy, 105, "a copy of a link: the tables belong to another link")        \
  X(kStatusNotRegularFile, 106, "not a regular file")                                     \
  /* 115 is set by the library at open */                                                 \
  X(kStatusRecordLengthDiffers, 115, "record length given differs from the file's")

namespace rmcall {

// The statuses sit in a namespace of their own so that one side can take in all of them at once
// (`using namespace rmcall::statuses`) and nothing else of the contract.
inline namespace statuses {
#define RMCALL_STATUS_CONSTANT(name, number, reading) inline constexpr int16_t name = number;
RMCALL_STATUSES(RMCALL_STATUS_CONSTANT)
#undef RMCALL_STATUS_CONSTANT
}  // namespace statuses

// The reading of `status`, or an empty view for a number that is not in the list.
constexpr std::string_view StatusReading(int16_t status) {
  switch (status) {
#define RMCALL_STATUS_READING(name, number, reading) \
  case number:                                       \
    return reading;
    RMCALL_STATUSES(RMCALL_STATUS_READING)
#undef RMCALL_STATUS_READING
    default:
      return {};
  }
}

}  // namespace rmcall
