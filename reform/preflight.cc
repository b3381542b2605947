#include "reform/preflight.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "btrlib/btrlib.h"
#include "platform/names.h"
#include "rmcall/definition_layout.h"
#include "rmcall/little_endian.h"

namespace reform {
namespace {

constexpr int16_t kModeExclusive = -4;
constexpr int16_t kStatBufferSize = 32767;  // room for any definition the statistics hand back

// Measured on upgrades of sample files (100,000 to 2,600,000 records, both steps, the
// directory's allocated bytes sampled every 50 ms): the new file is the old file's size, give or
// take a page per thousand records, grown by the longer records. Its journal peaks while the
// indexes are built at the end: at up to the new file's size for small files, about three
// quarters of it up to the checkpoint the record manager makes at 65,536 pages (of 4,096 bytes
// and a 24-byte frame header, about 270 MB), and above that the checkpoint size and a tenth of
// the file (the index build's own pages). The estimate takes the least of the three, with a
// margin.
constexpr uint64_t kJournalBelowCheckpointBase = 15'000'000;   // plus 3/4 of the new file
constexpr uint64_t kJournalAboveCheckpointBase = 280'000'000;  // plus 1/10 of the new file
constexpr uint64_t kMarginPercent = 10;
constexpr uint64_t kMarginFixed = 4'000'000;
constexpr uint64_t kNewFileSlack = 1 << 20;
// A local history file takes about 545 bytes per record of 229 (545 MB per million): the record
// beside five key columns, their index entries and the pages' free room.
constexpr uint64_t kLocalBytesPerRecordBeyondItsOwn = 320;

uint64_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

HistoryFileProbe ProbeHistoryFile(const std::string& fileName) {
  HistoryFileProbe probe;
  std::string name = fileName;
  std::string owner;
  int16_t dataLen = 0;
  BtrOpen(name, kModeExclusive, {}, 0, dataLen, owner);
  probe.status = BtrStatus;
  if (probe.status != 0) return probe;
  std::vector<uint8_t> stat(kStatBufferSize);
  int16_t length = kStatBufferSize;
  std::string key;
  BtrStat(name, stat, length, key);
  probe.status = BtrStatus;
  if (probe.status == 0) {
    probe.recordLength = rmcall::ReadLittle<uint16_t>(stat, rmcall::kRecordLengthAt);
    probe.records = rmcall::ReadLittle<uint32_t>(stat, rmcall::kStatRecordsAt);
  }
  BtrClose(name);
  return probe;
}

uint64_t BytesOnDisk(const std::string& name) {
  const platform::ResolvedName resolved = platform::ResolveName(name);
  if (resolved.status != platform::NameStatus::kOk || !resolved.exists) return 0;
  return SizeOf(resolved.path) + SizeOf(resolved.path + std::string(platform::kJournalSuffix));
}

uint64_t LocalBytesFor(uint64_t records, int recLen) {
  return records * (static_cast<uint64_t>(recLen) + kLocalBytesPerRecordBeyondItsOwn);
}

SpaceEstimate SpaceNeeded(uint64_t oldBytes, int oldRecLen, int newRecLen) {
  SpaceEstimate estimate;
  estimate.newFile =
      oldBytes / static_cast<uint64_t>(oldRecLen) * static_cast<uint64_t>(newRecLen) +
      kNewFileSlack;
  estimate.journal =
      std::min({estimate.newFile, kJournalBelowCheckpointBase + estimate.newFile * 3 / 4,
                kJournalAboveCheckpointBase + estimate.newFile / 10});
  estimate.total =
      (estimate.newFile + estimate.journal) * (100 + kMarginPercent) / 100 + kMarginFixed;
  return estimate;
}

std::optional<uint64_t> FreeSpaceHere() {
  struct statvfs fs {};
  if (::statvfs(".", &fs) != 0) return std::nullopt;
  return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
}

std::string FormatBytes(uint64_t bytes) {
  char text[32];
  if (bytes < 1'000'000) {
    std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
  } else if (bytes < 1'000'000'000) {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1e9);
  }
  return text;
}

}  // namespace reform
