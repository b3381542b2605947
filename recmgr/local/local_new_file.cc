#include "recmgr/local/local_new_file.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "recmgr/local/catalog.h"
#include "recmgr/local/local_rows.h"
#include "recmgr/local/sqlite.h"
#include "recmgr/local/sqlite_store.h"

namespace recmgr {
namespace {

// This machine's name as it may stand in a file name: letters, digits and '-' only.
std::string MachineInName() {
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0) return "host";
  std::string name;
  for (const char c : std::string_view(host.data())) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name.push_back(plain ? c : '-');
  }
  return name.empty() ? "host" : name;
}

// The hidden file a new file is built in beside `dir` + `base`: named for this machine and
// process, so that one left by a killed process of this machine can be told (and removed).
std::string NewFilePrefix(const std::string& base) {
  return "." + base + ".new-" + MachineInName() + "-";
}

// Removes the new files that processes of this machine which are gone left beside `dir` + `base`
// (a copy or create that was killed). Another machine's, in a shared directory, are left alone:
// whether their process lives cannot be told from here.
void RemoveLeftNewFiles(const std::string& dir, const std::string& base) {
  const std::string prefix = NewFilePrefix(base);
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.empty() ? "." : dir.c_str()),
                                             &::closedir);
  if (!stream) return;
  std::vector<std::string> left;
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with(prefix)) continue;
    const std::string_view digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;  // a companion file goes with its file
    }
    const auto pid = static_cast<pid_t>(std::stol(std::string(digits)));
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    left.emplace_back(name);
  }
  for (const std::string& name : left) static_cast<void>(RemoveWithCompanions(dir + name));
}

// The tables of a new file in an open, empty database: SQLite codes, as Execute answers.
class NewTables {
 public:
  int Begin(sqlite3* db, const FileLayout& layout, int cacheKiB) {
    db_ = db;
    layout_ = &layout;
    int rc = Execute(db, catalog::kNewFilePageSize);
    if (rc == SQLITE_OK) {
      rc = Execute(db, catalog::NewFileIdentity(kApplicationId, kFormatVersion).c_str());
    }
    if (rc == SQLITE_OK && cacheKiB > 0) rc = Execute(db, catalog::CacheSize(cacheKiB).c_str());
    for (const std::string& sql :
         {std::string(catalog::kBegin), std::string(catalog::kCreateMetaTable),
          std::string(catalog::kCreateKeysTable), catalog::CreateRecordsTable(layout.serials)}) {
      if (rc == SQLITE_OK) rc = Execute(db, sql.c_str());
    }
    Statement meta;
    if (rc == SQLITE_OK) rc = meta.Prepare(db, catalog::kInsertMeta);
    for (const auto& [name, value] : layout.meta) {
      if (rc != SQLITE_OK) break;
      meta.Reset();
      meta.BindText(1, name);
      meta.BindBlob(2, std::string_view(value));
      rc = Done(meta.Step());
    }
    Statement key;
    if (rc == SQLITE_OK) rc = key.Prepare(db, catalog::kInsertKey);
    for (std::size_t k = 0; k < layout.serials.size() && rc == SQLITE_OK; ++k) {
      key.Reset();
      key.BindInt(1, static_cast<int64_t>(k));
      key.BindInt(2, layout.serials[k]);
      key.BindInt(3, layout.def.keys[k].supplemental ? 1 : 0);
      rc = Done(key.Step());
    }
    if (rc == SQLITE_OK) rc = insert_.Prepare(db, catalog::InsertRecord(layout.serials, true));
    return rc;
  }

  int Add(int64_t id, std::span<const uint8_t> data, const std::vector<std::string>& columns,
          const std::vector<bool>& present, int64_t checksum) {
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
    return Done(insert_.Step());
  }

  int Finish() {
    insert_ = Statement();
    int rc = SQLITE_OK;
    for (std::size_t k = 0; k < layout_->serials.size() && rc == SQLITE_OK; ++k) {
      const std::string index =
          catalog::CreateKeyIndex(layout_->serials[k], layout_->def.keys[k].duplicates);
      rc = Execute(db_, index.c_str());
    }
    if (rc == SQLITE_OK) rc = Execute(db_, catalog::kCommit);
    // The journal mode is kept in the file: every later connection writes ahead.
    if (rc == SQLITE_OK) rc = Execute(db_, catalog::kNewFileJournalMode);
    return rc;
  }

  void Close() { insert_ = Statement(); }

 private:
  static int Done(int rc) { return rc == SQLITE_DONE ? SQLITE_OK : rc; }

  sqlite3* db_ = nullptr;
  const FileLayout* layout_ = nullptr;
  Statement insert_;
};

class LocalNewFile final : public NewFileWriter {
 public:
  LocalNewFile(const std::string& destination, int cacheKiB) : cacheKiB_(cacheKiB) {
    // Beside its final place, hidden, under a name of this process's.
    const std::size_t slash = destination.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : destination.substr(0, slash + 1);
    const std::string base =
        slash == std::string::npos ? destination : destination.substr(slash + 1);
    RemoveLeftNewFiles(dir, base);
    temp_ = dir + NewFilePrefix(base) + std::to_string(::getpid());
    static_cast<void>(RemoveWithCompanions(temp_));
  }
  ~LocalNewFile() override {
    Close();
    if (!placed_) static_cast<void>(RemoveWithCompanions(temp_));
  }

  Status Begin(const FileLayout& layout) override {
    layout_ = layout;
    sqlite3* raw = nullptr;
    const int opened =
        sqlite3_open_v2(temp_.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    db_.reset(raw);
    if (opened != SQLITE_OK) return Failed(opened);
    return Failed(tables_.Begin(db_.get(), layout_, cacheKiB_));
  }
  Status Add(int64_t id, std::span<const uint8_t> data, const std::vector<std::string>& columns,
             const std::vector<bool>& present, int64_t checksum) override {
    return Failed(tables_.Add(id, data, columns, present, checksum));
  }
  Status Finish() override {
    const Status status = Failed(tables_.Finish());
    Close();
    return status;
  }
  Status ReadBack(std::unique_ptr<FileRows>& out, bool checkStorage) override {
    return OpenLocalRows(temp_, out, why_, checkStorage);
  }
  Status PlaceAt(const std::string& path) override {
    // Journals of a file it replaces belong to that file and must not meet this one.
    RemoveJournals(path);
    if (::rename(temp_.c_str(), path.c_str()) != 0) {
      why_ = "cannot put the new file in place: " + std::string(std::strerror(errno));
      return kStatusCreateIoError;
    }
    placed_ = true;
    return kStatusOk;
  }
  std::string StoreText() const override { return "local"; }

 private:
  void Close() {
    tables_.Close();
    db_.reset();
  }
  // 0 for SQLITE_OK; else 18 for a full disk, 25 for anything else, with `why_`.
  Status Failed(int rc) {
    if (rc == SQLITE_OK) return kStatusOk;
    const std::string message = db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(rc);
    const bool full = (rc & 0xFF) == SQLITE_FULL;
    why_ = (full ? "the disk is full: " : "writing the new file: ") + message;
    return full ? kStatusDiskFull : kStatusCreateIoError;
  }

  const int cacheKiB_;
  std::string temp_;
  FileLayout layout_;
  Connection db_;
  NewTables tables_;
  bool placed_ = false;
};

}  // namespace

std::unique_ptr<NewFileWriter> NewLocalFile(const std::string& destination, int cacheKiB) {
  return std::make_unique<LocalNewFile>(destination, cacheKiB);
}

int WriteNewFile(sqlite3* db, const FileDef& def) {
  const FileLayout layout = NewFileLayout(def);
  NewTables tables;
  const int rc = tables.Begin(db, layout, 0);
  return rc == SQLITE_OK ? tables.Finish() : rc;
}

}  // namespace recmgr
