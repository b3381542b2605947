// The block the access library shares with the programs that call it: the table of open files
// and the status word of the latest library operation.
//
// Slots are numbered 1 to MAX_OPEN_FILES; index 0 is never a slot and stands for "no slot".
// A slot is in use exactly when its FileName is non-empty. While in use, FileName holds the
// normalised name (upper-cased a-z, outer blanks removed, one closing blank) and PosBlock the
// record manager's 128-byte position block; RecLen is the record length given at open.
#pragma once

#include <array>
#include <cstdint>
#include <string>

inline constexpr int16_t MAX_OPEN_FILES = 48;

struct FileTableBlock {
  std::array<std::string, MAX_OPEN_FILES + 1> FileName;
  std::array<std::string, MAX_OPEN_FILES + 1> PosBlock;
  std::array<int16_t, MAX_OPEN_FILES + 1> RecLen{};
};

extern FileTableBlock FileTable;

// Status of the latest library operation that reports one; 0 is success.
extern int16_t BtrStatus;
