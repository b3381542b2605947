/*
 * Decides whether a file belongs to the record manager and loads its definition and keys back.
 * CheckFileHeader works on the raw first bytes and needs no connection, so it can run before
 * SQLite opens the file; LocalFormatVersion builds on it. ReadFormatVersion and LoadFileMeta take
 * an open connection and read through SQLite. The functions share no state and report by status,
 * except LocalFormatVersion, which answers 0 on failure.
 */
#include "recmgr/local/schema.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/names.h"
#include "recmgr/format/status.h"
#include "recmgr/local/catalog.h"
#include "recmgr/local/sqlite.h"

namespace recmgr {
namespace {

constexpr std::size_t kSqliteHeaderSize = 100;
constexpr char kSqliteMagic[] = "SQLite format 3";  // 16 bytes with its zero

// SQLite stores its header numbers big-endian, whatever the machine. The bytes 00 00 10 00 give
// 4096. Each byte is widened before its shift, so a high top byte cannot run into a sign bit.
uint32_t ReadBigEndian32(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}

}  // namespace

Status CheckFileHeader(const std::string& path) {
  // Non-blocking, so that a named pipe put in the file's place cannot hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == EACCES) return kStatusAccessDenied;
    // Symbolic links are followed, so this means the links loop or run too deep to reach a file.
    if (errno == ELOOP) return kStatusNotRegularFile;
    return kStatusIoError;
  }
  struct stat info {};
  std::array<uint8_t, kSqliteHeaderSize> header{};
  ssize_t got = -1;
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  // Only a regular file is read. The descriptor is closed before any verdict, so no return below
  // can leak it.
  if (regular) got = ::pread(fd, header.data(), header.size(), 0);
  ::close(fd);
  if (!regular) return kStatusNotRegularFile;
  if (got < 0) return kStatusIoError;
  const auto size = static_cast<std::size_t>(got);
  const std::size_t magicSize = sizeof(kSqliteMagic);
  // Only the bytes present are compared. A file holding just "SQLite for" matches so far and is
  // reported below as cut short, while an empty file or one that differs is not ours.
  const std::size_t compared = std::min(size, magicSize);
  if (compared == 0 || std::memcmp(header.data(), kSqliteMagic, compared) != 0) {
    return kStatusNotOurFile;
  }
  if (size < kSqliteHeaderSize) return kStatusIoError;  // a database cut inside its header

  // Offset 60 is SQLite's user version and 68 its application id. A file of ours in a newer format
  // than this code knows is also answered as not ours.
  const auto version = static_cast<int32_t>(ReadBigEndian32(&header[60]));
  if (static_cast<int32_t>(ReadBigEndian32(&header[68])) != kApplicationId ||
      version < kFirstFormatVersion || version > kFormatVersion) {
    return kStatusNotOurFile;
  }
  // Page size 1 stands for 65536. The page count is trusted only while the header says it is
  // current (its change counter equals the "valid for" number).
  uint32_t pageSize = (uint32_t{header[16]} << 8) | header[17];
  if (pageSize == 1) pageSize = 65536;
  const uint32_t pageCount = ReadBigEndian32(&header[28]);
  const bool countValid = ReadBigEndian32(&header[24]) == ReadBigEndian32(&header[92]);
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 1000 & 999 is
  // not. Zero is caught by the lower bound.
  if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0) return kStatusIoError;
  // With a journal beside it the file may be mid-checkpoint; SQLite's recovery settles that.
  struct stat journal {};
  // An empty journal holds nothing to recover, so it does not excuse a short file.
  const bool hasJournal =
      ::stat((path + std::string(platform::kJournalSuffix)).c_str(), &journal) == 0 &&
      journal.st_size > 0;
  // Only a file that is too short fails; extra bytes pass. With 4096-byte pages and a count of 10,
  // anything under 40960 bytes is cut short. The product is taken in 64 bits, as it can exceed 32.
  if (countValid && !hasJournal &&
      static_cast<uint64_t>(info.st_size) < uint64_t{pageCount} * pageSize) {
    return kStatusIoError;
  }
  return kStatusOk;
}

// Asks through the connection, so it sees a version still in the journal, where the header check
// sees the main file alone. The same range is therefore tested again.
Status ReadFormatVersion(sqlite3* db, int32_t& version) {
  Statement pragma;
  int rc = pragma.Prepare(db, catalog::kFormatVersion);
  if (rc == SQLITE_OK) rc = pragma.Step();
  if (rc != SQLITE_ROW) return StatusOfSqlite(rc);
  version = static_cast<int32_t>(pragma.ColumnInt(0));
  if (version < kFirstFormatVersion || version > kFormatVersion) return kStatusNotOurFile;
  return kStatusOk;
}

Status LoadFileMeta(sqlite3* db, FileDef& def, std::vector<int64_t>& serials,
                    std::string& extension) {
  Statement meta;
  int rc = meta.Prepare(db, catalog::kAllMeta);
  if (rc != SQLITE_OK) return StatusOfSqlite(rc);
  std::vector<uint8_t> definition;
  while ((rc = meta.Step()) == SQLITE_ROW) {
    const std::span<const uint8_t> name = meta.ColumnBlob(0);
    const std::string_view nameText(reinterpret_cast<const char*>(name.data()), name.size());
    const std::span<const uint8_t> value = meta.ColumnBlob(1);
    // Copied out because a column's memory is good only until the next step. Without an extension
    // row, `extension` keeps what the caller passed in.
    if (nameText == catalog::kMetaDefinition) definition.assign(value.begin(), value.end());
    if (nameText == catalog::kMetaExtension) extension.assign(value.begin(), value.end());
  }
  if (rc != SQLITE_DONE) return StatusOfSqlite(rc);
  // The file has already passed as ours by now, so a definition that does not parse counts as
  // damage.
  if (ParseFileDefinition(definition, def) != kStatusOk) return kStatusIoError;

  Statement keys;
  rc = keys.Prepare(db, catalog::kAllKeys);
  if (rc != SQLITE_OK) return StatusOfSqlite(rc);
  std::vector<KeyRow> rows;
  while ((rc = keys.Step()) == SQLITE_ROW) {
    // A NULL serial is passed on as none, not as 0, leaving ReconcileKeys to tell the two apart.
    std::optional<int64_t> serial;
    if (!keys.ColumnIsNull(1)) serial = keys.ColumnInt(1);
    rows.push_back({keys.ColumnInt(0), serial, keys.ColumnInt(2) != 0});
  }
  if (rc != SQLITE_DONE) return StatusOfSqlite(rc);
  // The key rows and the parsed definition describe the same keys, so the load succeeds only if
  // this call accepts them together.
  return ReconcileKeys(rows, def, serials);
}

int LocalFormatVersion(const std::string& path) {
  // The whole header is checked first, so the four bytes read below are not taken from a foreign
  // or truncated file. 0 can stand for failure because format versions start at 1.
  if (CheckFileHeader(path) != kStatusOk) return 0;
  std::array<uint8_t, 4> version{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t got = ::pread(fd, version.data(), version.size(), 60);  // SQLite's user version
  ::close(fd);
  if (got != static_cast<ssize_t>(version.size())) return 0;
  return static_cast<int>(ReadBigEndian32(version.data()));
}

}  // namespace recmgr
