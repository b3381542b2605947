#include "recmgr/copy_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <tuple>

#include "platform/names.h"
#include "recmgr/local/catalog.h"
#include "recmgr/check.h"
#include "recmgr/offline/file_rows.h"
#include "recmgr/format/key_column.h"
#include "recmgr/store/locks.h"
#include "recmgr/server/pg_connection.h"
#include "recmgr/server/pg_copy_binary.h"
#include "recmgr/format/record_checksum.h"
#include "recmgr/local/schema.h"
#include "recmgr/server/server_access.h"
#include "recmgr/server/server_address.h"
#include "recmgr/server/server_catalog.h"
#include "recmgr/offline/server_check.h"
#include "recmgr/server/server_store.h"
#include "recmgr/local/sqlite.h"
#include "recmgr/store/stores.h"

namespace recmgr {
namespace {

// A failure that ends a copy, with its one line.
struct CopyFailure {
  std::string why;
};

// The new file's page cache while it is written (KiB), and its rows per COPY batch.
constexpr int kCopyCacheKiB = 64 * 1024;
constexpr int64_t kServerBatchRows = 8192;

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Meta rows that do not travel: the server's own marks (a server file's are written anew, a
// local file has its header instead), and the indexes a load put off (the copy builds them).
bool Travels(std::string_view name) {
  return name != catalog::kMetaDeferredIndexes && name != server_catalog::kMetaApplication &&
         name != server_catalog::kMetaFormat && name != server_catalog::kMetaLink;
}

// Where the new file is built, and how it is put in place.
class NewFile {
 public:
  virtual ~NewFile() = default;
  // Makes the empty tables of `layout` and writes its meta rows and keys.
  virtual void Begin(const FileLayout& layout) = 0;
  // One record, with its key columns (present[k] false for a NULL one) and checksum.
  virtual void Add(int64_t id, std::span<const uint8_t> data,
                   const std::vector<std::string>& columns, const std::vector<bool>& present,
                   int64_t checksum) = 0;
  // Builds every index and commits: the new file is whole, under its temporary name.
  virtual void Finish() = 0;
  // The new file's rows, read back, and its check.
  virtual std::unique_ptr<FileRows> ReadBack() = 0;
  virtual CheckReport Check(const std::function<void(uint64_t)>& onRecord) = 0;
  // Puts the new file in place under `path` (what was there is replaced).
  virtual void PlaceAt(const std::string& path) = 0;
  // What DST will say of its store once in place.
  virtual std::string StoreText() const = 0;
};

// Unlinks `path` and its companions and creation journal; a file that is not there is fine.
void RemoveLocalFiles(const std::string& path) {
  ::unlink(path.c_str());
  ::unlink((path + std::string(platform::kCreationJournalSuffix)).c_str());
  for (const std::string_view suffix : platform::kCompanionSuffixes) {
    ::unlink((path + std::string(suffix)).c_str());
  }
}

class LocalNewFile final : public NewFile {
 public:
  explicit LocalNewFile(const std::string& destination) {
    // Beside its final place, hidden, under a name of this process's.
    const std::size_t slash = destination.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : destination.substr(0, slash + 1);
    const std::string base =
        slash == std::string::npos ? destination : destination.substr(slash + 1);
    temp_ = dir + "." + base + ".copy-" + std::to_string(::getpid());
    RemoveLocalFiles(temp_);
  }
  ~LocalNewFile() override {
    Close();
    if (!placed_) RemoveLocalFiles(temp_);
  }

  void Begin(const FileLayout& layout) override {
    sqlite3* raw = nullptr;
    const int opened =
        sqlite3_open_v2(temp_.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    db_.reset(raw);
    Must(opened);
    Must(Execute(db(), catalog::kNewFilePageSize));
    Must(Execute(db(), catalog::NewFileIdentity(kApplicationId, kFormatVersion).c_str()));
    Must(Execute(db(), catalog::CacheSize(kCopyCacheKiB).c_str()));
    Must(Execute(db(), catalog::kBegin));
    Must(Execute(db(), catalog::kCreateMetaTable));
    Must(Execute(db(), catalog::kCreateKeysTable));
    Must(Execute(db(), catalog::CreateRecordsTable(layout.serials).c_str()));
    Statement meta;
    Must(meta.Prepare(db(), catalog::kInsertMeta));
    for (const auto& [name, value] : layout.meta) {
      if (!Travels(name)) continue;
      meta.Reset();
      meta.BindText(1, name);
      meta.BindBlob(2, std::string_view(value));
      MustBeDone(meta.Step());
    }
    Statement key;
    Must(key.Prepare(db(), catalog::kInsertKey));
    for (std::size_t k = 0; k < layout.serials.size(); ++k) {
      key.Reset();
      key.BindInt(1, static_cast<int64_t>(k));
      key.BindInt(2, layout.serials[k]);
      key.BindInt(3, layout.def.keys[k].supplemental ? 1 : 0);
      MustBeDone(key.Step());
    }
    layout_ = &layout;
    Must(insert_.Prepare(db(), catalog::InsertRecord(layout.serials, true)));
  }

  void Add(int64_t id, std::span<const uint8_t> data, const std::vector<std::string>& columns,
           const std::vector<bool>& present, int64_t checksum) override {
    insert_.Reset();
    insert_.BindInt(1, id);
    insert_.BindBlob(2, data);
    int parameter = 3;
    for (std::size_t k = 0; k < columns.size(); ++k, ++parameter) {
      if (present[k]) {
        insert_.BindBlob(parameter, std::string_view(columns[k]));
      } else {
        insert_.BindNull(parameter);
      }
    }
    insert_.BindInt(parameter, checksum);
    MustBeDone(insert_.Step());
  }

  void Finish() override {
    insert_ = Statement();
    for (std::size_t k = 0; k < layout_->serials.size(); ++k) {
      const std::string index =
          catalog::CreateKeyIndex(layout_->serials[k], layout_->def.keys[k].duplicates);
      Must(Execute(db(), index.c_str()));
    }
    Must(Execute(db(), catalog::kCommit));
    // The journal mode is kept in the file: every later connection writes ahead.
    Must(Execute(db(), catalog::kNewFileJournalMode));
    Close();
  }

  std::unique_ptr<FileRows> ReadBack() override {
    std::unique_ptr<LocalRows> rows;
    std::string why;
    if (LocalRows::Open(temp_, rows, why) != kStatusOk) {
      throw CopyFailure{"the new file does not read back: " + why};
    }
    return rows;
  }

  CheckReport Check(const std::function<void(uint64_t)>& onRecord) override {
    return CheckFile(temp_, onRecord);
  }

  void PlaceAt(const std::string& path) override {
    // Journals of a file it replaces belong to that file and must not meet this one.
    ::unlink((path + std::string(platform::kJournalSuffix)).c_str());
    ::unlink((path + std::string(platform::kJournalIndexSuffix)).c_str());
    if (::rename(temp_.c_str(), path.c_str()) != 0) {
      throw CopyFailure{"cannot put the new file in place: " + std::string(std::strerror(errno))};
    }
    placed_ = true;
  }

  std::string StoreText() const override { return "local"; }

 private:
  sqlite3* db() const { return db_.get(); }
  void Close() {
    insert_ = Statement();
    db_.reset();
  }
  void Must(int rc) const {
    if (rc == SQLITE_OK) return;
    const std::string message = db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(rc);
    throw CopyFailure{
        ((rc & 0xFF) == SQLITE_FULL ? "the disk is full: " : "writing the new file: ") + message};
  }
  void MustBeDone(int rc) const { Must(rc == SQLITE_DONE ? SQLITE_OK : rc); }

  std::string temp_;
  Connection db_;
  Statement insert_;
  const FileLayout* layout_ = nullptr;
  bool placed_ = false;
};

class ServerNewFile final : public NewFile {
 public:
  explicit ServerNewFile(const ServerAddress& server) {
    link_.server = server;
    if (const Status status = db_.Connect(server); status != kStatusOk) {
      throw CopyFailure{ConnectFailureText(server, status, db_.lastError())};
    }
    const std::optional<std::string> tableSet = NewTableSetName();
    if (!tableSet) throw CopyFailure{"the system gives no random bytes for a table set name"};
    link_.tableSet = *tableSet;
  }
  ~ServerNewFile() override {
    // Before the commit the server takes everything back with the connection; after it, the
    // tables are dropped unless the link that names them is in place.
    if (committed_ && !placed_)
      static_cast<void>(db_.Run(server_catalog::DropFile(link_.tableSet)));
  }

  void Begin(const FileLayout& layout) override {
    const std::string& tableSet = link_.tableSet;
    Must(db_.Run(server_catalog::kBegin));
    // The copy belongs to the database's owner, as a created file does.
    if (std::string why; BecomeFilesOwner(db_, why) != kStatusOk) throw CopyFailure{why};
    Must(db_.RunScript(server_catalog::CreateTables(tableSet, layout.serials)));
    const std::string putMeta = server_catalog::PutMeta(tableSet);
    auto put = [&](std::string_view name, std::span<const uint8_t> value) {
      const PgParam params[] = {PgParam::Text(name), PgParam::Bytes(value)};
      Must(db_.Run(putMeta, params));
    };
    put(server_catalog::kMetaApplication, Bytes(server_catalog::kApplicationText));
    put(server_catalog::kMetaFormat, Bytes(server_catalog::kFormatText));
    for (const auto& [name, value] : layout.meta) {
      if (Travels(name)) put(name, Bytes(value));
    }
    const std::string insertKey = server_catalog::InsertKey(tableSet);
    for (std::size_t k = 0; k < layout.serials.size(); ++k) {
      const PgParam params[] = {PgParam::Int64(static_cast<int64_t>(k)),
                                PgParam::Int64(layout.serials[k]),
                                PgParam::Int64(layout.def.keys[k].supplemental ? 1 : 0)};
      Must(db_.Run(insertKey, params));
    }
    layout_ = &layout;
    copySql_ = server_catalog::CopyRecords(tableSet, layout.serials);
  }

  void Add(int64_t id, std::span<const uint8_t> data, const std::vector<std::string>& columns,
           const std::vector<bool>& present, int64_t checksum) override {
    copy_.BeginRow(static_cast<int16_t>(columns.size() + 3));
    copy_.Int8(id);
    copy_.Bytes(data);
    for (std::size_t k = 0; k < columns.size(); ++k) {
      if (present[k]) {
        copy_.Bytes(std::string_view(columns[k]));
      } else {
        copy_.Null();
      }
    }
    copy_.Int8(checksum);
    if (copy_.rows() >= kServerBatchRows) Flush();
  }

  void Finish() override {
    Flush();
    for (std::size_t k = 0; k < layout_->serials.size(); ++k) {
      Must(db_.Run(server_catalog::CreateKeyIndex(link_.tableSet, layout_->serials[k],
                                                  layout_->def.keys[k].duplicates, false)));
    }
    Must(db_.Run(server_catalog::kCommit));
    committed_ = true;
  }

  std::unique_ptr<FileRows> ReadBack() override {
    std::unique_ptr<ServerRows> rows;
    std::string why;
    if (ServerRows::Open(link_, rows, why) != kStatusOk) {
      throw CopyFailure{"the new file does not read back: " + why};
    }
    return rows;
  }

  CheckReport Check(const std::function<void(uint64_t)>& onRecord) override {
    return CheckServerFile(link_, onRecord);
  }

  void PlaceAt(const std::string& path) override {
    const std::string putMeta = server_catalog::PutMeta(link_.tableSet);
    const auto record = [&](const LinkIdentity& identity) {
      const std::string text = LinkIdentityText(identity);
      const PgParam params[] = {PgParam::Text(server_catalog::kMetaLink),
                                PgParam::Bytes(Bytes(text))};
      return db_.Run(putMeta, params);
    };
    if (WriteLinkFile(path, link_, record) != kStatusOk) {
      throw CopyFailure{"cannot write the link file " + path + ": " + db_.lastError()};
    }
    placed_ = true;
    // Journals of a local file it replaced belonged to that file.
    ::unlink((path + std::string(platform::kJournalSuffix)).c_str());
    ::unlink((path + std::string(platform::kJournalIndexSuffix)).c_str());
  }

  std::string StoreText() const override { return ServerFileText(link_); }

 private:
  void Flush() {
    if (copy_.rows() == 0) return;
    Must(db_.CopyIn(copySql_, copy_.Finish()));
    copy_.Clear();
  }
  void Must(Status status) const {
    if (status == kStatusOk) return;
    throw CopyFailure{(status == kStatusDiskFull ? "the server's disk is full: "
                                                 : "writing the new file on the server: ") +
                      db_.lastError()};
  }

  PgConnection db_;
  LinkFile link_;
  PgCopyBinary copy_;
  std::string copySql_;
  const FileLayout* layout_ = nullptr;
  bool committed_ = false;
  bool placed_ = false;
};

std::unique_ptr<FileRows> OpenRows(const std::string& path, const std::string& shown) {
  std::unique_ptr<FileRows> rows;
  std::string why;
  if (OpenFileRows(path, rows, why) != kStatusOk) throw CopyFailure{shown + ": " + why};
  return rows;
}

// Where the new file goes, as the options and the setting say: a server, or none for local.
std::optional<ServerAddress> DestinationServer(const CopyOptions& options) {
  std::optional<ServerAddress> server;
  std::string why;
  if (options.server) {
    ServerAddress address;
    if (ParseServerAddress(*options.server, address, why) != kStatusOk) {
      throw CopyFailure{"the server given: " + why};
    }
    server = address;
  } else if (!options.local && ServerAddressFromEnvironment(server, why) != kStatusOk) {
    throw CopyFailure{why};
  }
  return server;
}

// Writes every record of `source` into `target`, each verified against its checksum first.
uint64_t CopyRecords(FileRows& source, NewFile& target, const CopyOptions& options) {
  const FileLayout& layout = source.layout();
  const FileDef& def = layout.def;
  std::vector<std::string> columns(def.keys.size());
  std::vector<bool> present(def.keys.size());
  uint64_t copied = 0;
  Status status = kStatusOk;
  while ((status = source.Next()) == kStatusOk) {
    const int64_t id = source.id();
    const std::span<const uint8_t> data = source.data();
    const int64_t checksum = RecordChecksum(id, data);
    if (data.size() != def.recordLength || (layout.checksums && source.checksum() != checksum)) {
      throw CopyFailure{"record " + std::to_string(id) +
                        " of the source is damaged (its length or checksum is wrong): check it "
                        "with rmutil check"};
    }
    for (std::size_t k = 0; k < def.keys.size(); ++k) {
      present[k] = StoredKeyColumn(def, def.keys[k], data, id, columns[k]);
    }
    target.Add(id, data, columns, present, checksum);
    ++copied;
    if (options.progress) options.progress(CopyStage::kCopying, copied);
  }
  if (status != kStatusEndOfFile) throw CopyFailure{"reading the source: " + source.why()};
  return copied;
}

std::vector<std::pair<std::string, std::string>> TravellingMeta(const FileLayout& layout) {
  std::vector<std::pair<std::string, std::string>> meta;
  for (const auto& row : layout.meta) {
    if (Travels(row.first)) meta.push_back(row);
  }
  return meta;
}

// Reads both files again side by side: the same layout and meta rows, the same records at the
// same positions.
void Compare(FileRows& source, FileRows& copy, const CopyOptions& options) {
  const FileLayout& a = source.layout();
  const FileLayout& b = copy.layout();
  bool sameKeys = a.serials == b.serials;
  for (std::size_t k = 0; sameKeys && k < a.def.keys.size(); ++k) {
    sameKeys = a.def.keys[k].supplemental == b.def.keys[k].supplemental;
  }
  if (!sameKeys) throw CopyFailure{"the copy's keys differ from the source's"};
  const auto metaA = TravellingMeta(a);
  const auto metaB = TravellingMeta(b);
  if (metaA != metaB) {
    std::string which = "a row";
    for (std::size_t i = 0; i < std::max(metaA.size(), metaB.size()); ++i) {
      if (i >= metaA.size() || i >= metaB.size() || metaA[i] != metaB[i]) {
        which = i < metaA.size() ? metaA[i].first : metaB[i].first;
        break;
      }
    }
    throw CopyFailure{"the copy's " + which + " differs from the source's"};
  }
  uint64_t compared = 0;
  for (;;) {
    const Status left = source.Next();
    const Status right = copy.Next();
    for (const auto& [status, rows, shown] :
         {std::tuple{left, &source, "the source"}, std::tuple{right, &copy, "the copy"}}) {
      if (status != kStatusOk && status != kStatusEndOfFile) {
        throw CopyFailure{std::string("reading back ") + shown + ": " + rows->why()};
      }
    }
    if (left != right) {
      throw CopyFailure{std::string("the copy has ") + (left == kStatusOk ? "fewer" : "more") +
                        " records than the source (" + std::to_string(compared) + " matched)"};
    }
    if (left == kStatusEndOfFile) return;
    const std::span<const uint8_t> bytesA = source.data();
    const std::span<const uint8_t> bytesB = copy.data();
    if (source.id() != copy.id() ||
        !std::equal(bytesA.begin(), bytesA.end(), bytesB.begin(), bytesB.end())) {
      throw CopyFailure{"record " + std::to_string(source.id()) +
                        " of the source is not in the copy at its position"};
    }
    ++compared;
    if (options.progress) options.progress(CopyStage::kVerifying, compared);
  }
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::string ResolvedPath(const std::string& name, const char* role, bool& exists) {
  const platform::ResolvedName resolved = platform::ResolveName(name);
  switch (resolved.status) {
    case platform::NameStatus::kOk:
      exists = resolved.exists;
      return resolved.path;
    case platform::NameStatus::kAmbiguous:
      throw CopyFailure{std::string(role) + " " + name +
                        ": several files of that name differ only in case"};
    case platform::NameStatus::kNoDirectory:
      throw CopyFailure{std::string(role) + " " + name + ": its directory does not exist"};
    case platform::NameStatus::kInvalid:
      break;
  }
  throw CopyFailure{std::string(role) + " " + name + ": not a valid file name"};
}

}  // namespace

CopyReport CopyFile(const std::string& source, const std::string& destination,
                    const CopyOptions& options) {
  CopyReport report;
  try {
    bool sourceExists = false;
    bool destinationExists = false;
    const std::string from = ResolvedPath(source, "SRC", sourceExists);
    // A new DST is named as the record manager names every file it makes: upper-cased, as the
    // library hands names over (an existing one is found whatever its case).
    std::string upper = destination;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    const std::string to = ResolvedPath(upper, "DST", destinationExists);
    if (!sourceExists) throw CopyFailure{"SRC " + source + " does not exist"};
    if (destinationExists && SameFile(from, to)) {
      throw CopyFailure{"SRC and DST are the same file"};
    }
    const std::optional<ServerAddress> server = DestinationServer(options);

    // An existing DST is held exclusively until the new file is in place, as a create holds
    // the file it replaces: no one has it open, and no one opens it meanwhile.
    HandleLocks replacing;
    std::optional<LinkFile> replacedLink;
    if (destinationExists) {
      if (!options.replace) {
        throw CopyFailure{"DST " + destination + " exists (--replace replaces it)"};
      }
      struct stat info {};
      if (::stat(to.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        throw CopyFailure{"DST " + destination + " is not a file"};
      }
      const std::shared_ptr<const LockSpace> space = LockSpaceOf(to);
      if (!space) {
        throw CopyFailure{"DST " + destination +
                          " is a server file whose server cannot be reached: whether it is in "
                          "use cannot be told"};
      }
      if (replacing.Open(space, true) != kStatusOk) {
        throw CopyFailure{"DST " + destination + " is in use: another program has it open"};
      }
      if (LinkAt(to, replacedLink) != kStatusOk) replacedLink.reset();
      // A copy of a link names tables that belong to another link: they stay with it.
      std::string why;
      if (replacedLink && CheckOriginalLink(to, *replacedLink, why) != kStatusOk) {
        replacedLink.reset();
      }
      // Two links may name one table set: dropping DST's tables would then take SRC's.
      std::optional<LinkFile> sourceLink;
      if (replacedLink && LinkAt(from, sourceLink) == kStatusOk && sourceLink &&
          sourceLink->tableSet == replacedLink->tableSet) {
        throw CopyFailure{"SRC and DST name the same tables " + sourceLink->tableSet};
      }
    }

    std::unique_ptr<FileRows> rows = OpenRows(from, "SRC " + source);
    std::unique_ptr<NewFile> target;
    if (server) {
      target = std::make_unique<ServerNewFile>(*server);
    } else {
      target = std::make_unique<LocalNewFile>(to);
    }
    target->Begin(rows->layout());
    report.records = CopyRecords(*rows, *target, options);
    target->Finish();
    rows.reset();

    std::unique_ptr<FileRows> again = OpenRows(from, "SRC " + source);
    std::unique_ptr<FileRows> copy = target->ReadBack();
    Compare(*again, *copy, options);
    copy.reset();
    again.reset();
    const CheckReport check = target->Check([&options](uint64_t done) {
      if (options.progress) options.progress(CopyStage::kChecking, done);
    });
    if (!check.ok) throw CopyFailure{"the copy does not check: " + check.detail};

    if (!destinationExists && ::access(to.c_str(), F_OK) == 0) {
      throw CopyFailure{"DST " + destination + " was made by another program meanwhile"};
    }
    target->PlaceAt(to);
    report.store = target->StoreText();
    // A server file's tables go with the link that named them.
    if (replacedLink) static_cast<void>(DropServerFile(*replacedLink));
    report.ok = true;
    report.detail = std::to_string(report.records) + " records copied and compared, keys checked";
  } catch (const CopyFailure& failure) {
    report.ok = false;
    report.detail = failure.why;
  }
  return report;
}

Status RemoveFile(const std::string& path, std::string& why) {
  std::optional<LinkFile> link;
  if (const Status status = LinkAt(path, link); status != kStatusOk) {
    why = path + " looks like a link file but does not read as one: remove it by hand";
    return status;
  }
  if (link) {
    std::string reason;
    const Status status = DropServerFileThrough(path, *link, reason);
    if (status == kStatusLinkIsCopy) {
      why = path + " is a copy of a server file's link (" + reason + " on " +
            ServerAddressText(link->server) +
            "); those tables belong to that link and are kept. To remove only this copy of the "
            "link: rm " +
            path;
      return status;
    }
    if (status != kStatusOk) {
      why = "the tables of " + path + " on the server " + ServerAddressText(link->server) +
            " cannot be dropped: " + reason;
      return status;
    }
  }
  for (const std::string_view suffix : platform::kCompanionSuffixes) {
    const std::string companion = path + std::string(suffix);
    if (::unlink(companion.c_str()) != 0 && errno != ENOENT) {
      why = "cannot remove " + companion + ": " + std::strerror(errno);
      return kStatusIoError;
    }
  }
  if (::unlink(path.c_str()) != 0) {
    why = "cannot remove " + path + ": " + std::strerror(errno);
    return kStatusIoError;
  }
  return kStatusOk;
}

bool IsCopyOfLink(const std::string& path) {
  std::optional<LinkFile> link;
  std::string why;
  return LinkAt(path, link) == kStatusOk && link &&
         CheckOriginalLink(path, *link, why) == kStatusLinkIsCopy;
}

}  // namespace recmgr
