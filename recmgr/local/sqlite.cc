#include "recmgr/local/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/names.h"
#include "recmgr/format/status.h"
#include "recmgr/local/catalog.h"

namespace recmgr {

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

int Statement::Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  return sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                            &stmt_, nullptr);
}

void Statement::BindBlob(int index, std::span<const uint8_t> bytes) {
  sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_STATIC);
}

void Statement::BindBlob(int index, std::string_view bytes) {
  sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_STATIC);
}

void Statement::BindText(int index, std::string_view text) {
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

std::span<const uint8_t> Statement::ColumnBlob(int column) const {
  const void* bytes = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (bytes == nullptr || size <= 0) return {};
  return {static_cast<const uint8_t*>(bytes), static_cast<std::size_t>(size)};
}

namespace {

// The first read opens the journal and its shared index, creating them when they are missing.
int FirstRead(sqlite3* db) {
  Statement probe;
  int rc = probe.Prepare(db, catalog::kFormatVersion);
  if (rc == SQLITE_OK) rc = probe.Step();
  return rc == SQLITE_ROW ? SQLITE_OK : rc;
}

// A failure to open or make the journal's companion files (the journal itself, or its shared
// index), rather than one of the file itself.
bool CompanionTrouble(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
      return true;
    default:
      break;
  }
  switch (rc) {
    case SQLITE_IOERR_SHMOPEN:
    case SQLITE_IOERR_SHMSIZE:
    case SQLITE_IOERR_SHMMAP:
      return true;
    default:
      return false;
  }
}

bool HasJournalContent(const std::string& path) {
  struct stat journal {};
  return ::stat((path + std::string(platform::kJournalSuffix)).c_str(), &journal) == 0 &&
         journal.st_size > 0;
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool IsEmptyFile(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0;
}

// Removes the empty journal and the shared index that a failed first read made, unless some
// connection uses them: every connection holds a read lock on the shared index's "in use" byte,
// so a write lock on it means none does. (An open file description lock: closing its
// descriptor drops no lock SQLite holds.)
void RemoveFailedCompanions(const std::string& path) {
  const std::string wal = path + std::string(platform::kJournalSuffix);
  const std::string shm = path + std::string(platform::kJournalIndexSuffix);
  if (!IsEmptyFile(wal)) return;
  const int fd = ::open(shm.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  constexpr off_t kInUseByte = 128;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kInUseByte;
  lock.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0 && IsEmptyFile(wal)) {
    ::unlink(wal.c_str());
    ::unlink(shm.c_str());
  }
  ::close(fd);
}

// A URI naming `path`, every byte that could mean something in a URI percent-encoded.
std::string FileUri(const std::string& path, const char* parameters) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9') || c == '/' || c == '.' || c == '_' || c == '-';
    if (plain) {
      uri.push_back(c);
    } else {
      uri.push_back('%');
      uri.push_back(kHex[byte >> 4]);
      uri.push_back(kHex[byte & 0xF]);
    }
  }
  return uri + parameters;
}

}  // namespace

int OpenConnection(const std::string& name, int flags, int busyTimeoutMs, Connection& out) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  out.reset(raw);
  if (rc != SQLITE_OK) return rc;
  sqlite3_busy_timeout(raw, busyTimeoutMs);
  sqlite3_extended_result_codes(raw, 1);  // tells the journal's failures from the file's
  // A connection that has written nothing leaves the journal as it found it: see
  // SettleJournalAtClose.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return FirstRead(raw);
}

int OpenDatabase(const std::string& path, bool writable, int busyTimeoutMs, Connection& out,
                 bool& readOnly) {
  const bool walBefore = Exists(path + std::string(platform::kJournalSuffix));
  const bool shmBefore = Exists(path + std::string(platform::kJournalIndexSuffix));
  int rc = SQLITE_CANTOPEN;
  if (writable) {
    rc = OpenConnection(path, SQLITE_OPEN_READWRITE, busyTimeoutMs, out);
    if (rc == SQLITE_OK) {
      readOnly = sqlite3_db_readonly(out.get(), "main") == 1;  // a file we may not write
      return rc;
    }
    if (!CompanionTrouble(rc)) return rc;
  }
  readOnly = true;
  rc = OpenConnection(path, SQLITE_OPEN_READONLY, busyTimeoutMs, out);
  if (rc == SQLITE_OK || !CompanionTrouble(rc) || HasJournalContent(path)) return rc;
  // Nothing in a journal to read, and no journal can be made here, so no process can be
  // writing the file through one: its bytes on disk are the whole file.
  out.reset();
  if (!walBefore && !shmBefore) RemoveFailedCompanions(path);
  return OpenConnection(FileUri(path, "?immutable=1"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                        busyTimeoutMs, out);
}

void SettleJournalAtClose(sqlite3* db, const std::string& path, bool wrote) {
  if (db == nullptr) return;
  if (wrote || !HasJournalContent(path)) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  }
}

int Execute(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

Status StatusOfSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_FULL:
      return kStatusDiskFull;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return kStatusFileInUse;
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return kStatusAccessDenied;
    case SQLITE_CONSTRAINT:
      return kStatusDuplicateKey;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    default:
      return kStatusIoError;
  }
}

}  // namespace recmgr
