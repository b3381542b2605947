// What the upgrade run finds out before it changes anything: what the history file is, whether
// another program has it open, and whether the disk has room for the new file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace reform {

struct HistoryFileProbe {
  int16_t status = 0;  // of the exclusive open, else of the statistics; 0 when both went well
  uint16_t recordLength = 0;
  uint32_t records = 0;
};

// Opens `name` exclusively through the library (so 85 says that another program has it open),
// reads its record length and record count from its statistics, and closes it again. Only
// reads the file.
HistoryFileProbe ProbeHistoryFile(const std::string& name);

// Bytes on disk of the record-manager file `name` and its journal, if any.
uint64_t BytesOnDisk(const std::string& name);

// What a local file of `records` records of `recLen` bytes takes on disk (its records, their key
// columns and indexes): the old file's size in SpaceNeeded's terms when the old file is on a
// server and the new one will be local.
uint64_t LocalBytesFor(uint64_t records, int recLen);

// The disk space an upgrade run may take at its largest beside an old file of `oldBytes`: the
// new file and its journal at their largest (while the indexes are built), with a margin.
struct SpaceEstimate {
  uint64_t newFile = 0;
  uint64_t journal = 0;
  uint64_t total = 0;  // both, and the margin
};
SpaceEstimate SpaceNeeded(uint64_t oldBytes, int oldRecLen, int newRecLen);

// Bytes free for this user on the file system that holds the working directory; none when the
// system does not say.
std::optional<uint64_t> FreeSpaceHere();

// "1.2 MB", "854 MB", "2.4 GB" (decimal units, as df -H shows them).
std::string FormatBytes(uint64_t bytes);

}  // namespace reform
