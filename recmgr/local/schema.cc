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

uint32_t ReadBigEndian32(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}

int InsertMeta(sqlite3* db, std::string_view name, std::span<const uint8_t> value) {
  Statement insert;
  int rc = insert.Prepare(db, catalog::kInsertMeta);
  if (rc != SQLITE_OK) return rc;
  insert.BindText(1, name);
  insert.BindBlob(2, value);
  rc = insert.Step();
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

int WriteNewFile(sqlite3* db, const FileDef& def) {
  int rc = Execute(db, catalog::kNewFilePageSize);
  if (rc != SQLITE_OK) return rc;
  const std::string identity = catalog::NewFileIdentity(kApplicationId, kFormatVersion);
  rc = Execute(db, identity.c_str());
  if (rc != SQLITE_OK) return rc;

  // A new file's key serials are its key numbers.
  std::vector<int64_t> serials(def.keys.size());
  for (std::size_t k = 0; k < serials.size(); ++k) serials[k] = static_cast<int64_t>(k);
  for (const std::string& sql :
       {std::string(catalog::kBegin), std::string(catalog::kCreateMetaTable),
        std::string(catalog::kCreateKeysTable), catalog::CreateRecordsTable(serials)}) {
    if ((rc = Execute(db, sql.c_str())) != SQLITE_OK) return rc;
  }
  Statement insertKey;
  if ((rc = insertKey.Prepare(db, catalog::kInsertKey)) != SQLITE_OK) return rc;
  for (std::size_t k = 0; k < serials.size(); ++k) {
    const std::string index = catalog::CreateKeyIndex(serials[k], def.keys[k].duplicates);
    if ((rc = Execute(db, index.c_str())) != SQLITE_OK) return rc;
    insertKey.Reset();
    insertKey.BindInt(1, static_cast<int64_t>(k));
    insertKey.BindInt(2, serials[k]);
    insertKey.BindInt(3, 0);
    if ((rc = insertKey.Step()) != SQLITE_DONE) return rc;
  }
  insertKey.Reset();

  const std::vector<uint8_t> definition = SerialiseDefinition(def);
  rc = InsertMeta(db, catalog::kMetaDefinition, definition);
  if (rc != SQLITE_OK) return rc;
  const std::string nextSerial = std::to_string(def.keys.size());
  rc = InsertMeta(db, catalog::kMetaNextSerial,
                  {reinterpret_cast<const uint8_t*>(nextSerial.data()), nextSerial.size()});
  if (rc != SQLITE_OK) return rc;
  rc = Execute(db, catalog::kCommit);
  if (rc != SQLITE_OK) return rc;
  // The journal mode is kept in the file: every later connection writes ahead.
  return Execute(db, catalog::kNewFileJournalMode);
}

Status CheckFileHeader(const std::string& path) {
  // Non-blocking, so that a named pipe put in the file's place cannot hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == EACCES) return kStatusAccessDenied;
    if (errno == ELOOP) return kStatusNotRegularFile;
    return kStatusIoError;
  }
  struct stat info {};
  std::array<uint8_t, kSqliteHeaderSize> header{};
  ssize_t got = -1;
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (regular) got = ::pread(fd, header.data(), header.size(), 0);
  ::close(fd);
  if (!regular) return kStatusNotRegularFile;
  if (got < 0) return kStatusIoError;
  const auto size = static_cast<std::size_t>(got);
  const std::size_t magicSize = sizeof(kSqliteMagic);
  const std::size_t compared = std::min(size, magicSize);
  if (compared == 0 || std::memcmp(header.data(), kSqliteMagic, compared) != 0) {
    return kStatusNotOurFile;
  }
  if (size < kSqliteHeaderSize) return kStatusIoError;  // a database cut inside its header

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
  if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0) return kStatusIoError;
  // With a journal beside it the file may be mid-checkpoint; SQLite's recovery settles that.
  struct stat journal {};
  const bool hasJournal =
      ::stat((path + std::string(platform::kJournalSuffix)).c_str(), &journal) == 0 &&
      journal.st_size > 0;
  if (countValid && !hasJournal &&
      static_cast<uint64_t>(info.st_size) < uint64_t{pageCount} * pageSize) {
    return kStatusIoError;
  }
  return kStatusOk;
}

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
    if (nameText == catalog::kMetaDefinition) definition.assign(value.begin(), value.end());
    if (nameText == catalog::kMetaExtension) extension.assign(value.begin(), value.end());
  }
  if (rc != SQLITE_DONE) return StatusOfSqlite(rc);
  if (ParseFileDefinition(definition, def) != kStatusOk) return kStatusIoError;

  Statement keys;
  rc = keys.Prepare(db, catalog::kAllKeys);
  if (rc != SQLITE_OK) return StatusOfSqlite(rc);
  serials.clear();
  while ((rc = keys.Step()) == SQLITE_ROW) {
    if (keys.ColumnInt(0) != static_cast<int64_t>(serials.size())) return kStatusIoError;
    if (serials.size() >= def.keys.size()) return kStatusIoError;
    def.keys[serials.size()].supplemental = keys.ColumnInt(2) != 0;
    serials.push_back(keys.ColumnInt(1));
  }
  if (rc != SQLITE_DONE) return StatusOfSqlite(rc);
  if (serials.size() != def.keys.size()) return kStatusIoError;
  return kStatusOk;
}

}  // namespace recmgr
