#include "recmgr/copy_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <tuple>

#include "platform/names.h"
#include "recmgr/check.h"
#include "recmgr/format/file_format.h"
#include "recmgr/format/key_column.h"
#include "recmgr/format/record_checksum.h"
#include "recmgr/offline/check_rows.h"
#include "recmgr/store/locks.h"
#include "recmgr/store/new_file.h"
#include "recmgr/store/stores.h"

namespace recmgr {
namespace {

// A failure that ends a copy, with its one line.
struct CopyFailure {
  std::string why;
};

// The new file's page cache while it is written (KiB), when it is a local file.
constexpr int kCopyCacheKiB = 64 * 1024;

// Meta rows that do not travel: the indexes a load put off (the copy builds them). A store's own
// marks are no part of a layout: the new file's store writes its own.
bool Travels(std::string_view name) {
  return name != catalog::kMetaDeferredIndexes;
}

// A failure of the new file's writer, as the copy says it.
void Must(Status status, const NewFileWriter& target) {
  if (status != kStatusOk) throw CopyFailure{target.why()};
}

// The new file's rows, read back with the store's own integrity checked.
std::unique_ptr<FileRows> ReadBack(NewFileWriter& target) {
  std::unique_ptr<FileRows> rows;
  if (target.ReadBack(rows, true) != kStatusOk) {
    throw CopyFailure{"the new file does not read back: " + target.why()};
  }
  return rows;
}

std::unique_ptr<FileRows> OpenRows(const std::string& path, const std::string& shown) {
  std::unique_ptr<FileRows> rows;
  std::string why;
  if (OpenFileRows(path, rows, why) != kStatusOk) throw CopyFailure{shown + ": " + why};
  return rows;
}

// Writes every record of `source` into `target`, each verified against its checksum first.
uint64_t CopyRecords(FileRows& source, NewFileWriter& target, const CopyOptions& options) {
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
    Must(target.Add(id, data, columns, present, checksum), target);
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

// The same layout and meta rows in both files.
void CompareLayouts(const FileLayout& a, const FileLayout& b) {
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
}

// The copy's rows read back once for both the comparison and the check: each step reads the
// source's next record too, and the two must be the same record at the same position; the
// check then sees the copy's row as stored (its checksum and key columns) and its indexes. A
// difference ends the read with `mismatch` saying what it was.
class ComparedRows final : public FileRows {
 public:
  ComparedRows(FileRows& source, FileRows& copy) : source_(source), copy_(copy) {
    layout_ = copy.layout();
  }

  Status Next() override {
    const Status left = source_.Next();
    const Status right = copy_.Next();
    for (const auto& [status, rows, shown] :
         {std::tuple{left, &source_, "the source"}, std::tuple{right, &copy_, "the copy"}}) {
      if (status != kStatusOk && status != kStatusEndOfFile) {
        return Differ(status, std::string("reading back ") + shown + ": " + rows->why());
      }
    }
    if (left != right) {
      return Differ(kStatusIoError,
                    std::string("the copy has ") + (left == kStatusOk ? "fewer" : "more") +
                        " records than the source (" + std::to_string(matched_) + " matched)");
    }
    if (left == kStatusEndOfFile) return left;
    const std::span<const uint8_t> bytesA = source_.data();
    const std::span<const uint8_t> bytesB = copy_.data();
    if (source_.id() != copy_.id() ||
        !std::equal(bytesA.begin(), bytesA.end(), bytesB.begin(), bytesB.end())) {
      return Differ(kStatusIoError, "record " + std::to_string(source_.id()) +
                                        " of the source is not in the copy at its position");
    }
    ++matched_;
    return kStatusOk;
  }
  int64_t id() const override { return copy_.id(); }
  std::span<const uint8_t> data() const override { return copy_.data(); }
  std::optional<int64_t> checksum() const override { return copy_.checksum(); }
  std::optional<std::span<const uint8_t>> keyColumn(std::size_t key) const override {
    return copy_.keyColumn(key);
  }
  Status ProbeIndex(std::size_t key, IndexProbe& out) override {
    const Status status = copy_.ProbeIndex(key, out);
    why_ = copy_.why();
    return status;
  }
  const std::string& mismatch() const { return mismatch_; }

 private:
  Status Differ(Status status, std::string what) {
    mismatch_ = std::move(what);
    why_ = mismatch_;
    return status;
  }

  FileRows& source_;
  FileRows& copy_;
  uint64_t matched_ = 0;
  std::string mismatch_;
};

// Reads the copy back, compares it with the source record by record and checks it: its
// records against their checksums and key columns, each key's index against its records.
void CompareAndCheck(FileRows& source, FileRows& copy, const CopyOptions& options) {
  CompareLayouts(source.layout(), copy.layout());
  ComparedRows compared(source, copy);
  const CheckReport check = CheckRows(compared, [&options](uint64_t done) {
    if (options.progress) options.progress(CopyStage::kVerifying, done);
  });
  if (!compared.mismatch().empty()) throw CopyFailure{compared.mismatch()};
  if (!check.ok) throw CopyFailure{"the copy does not check: " + check.detail};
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
    NewFileTarget where;
    std::string why;
    if (ChooseNewFileTarget(options.server, options.local, where, why) != kStatusOk) {
      throw CopyFailure{why};
    }

    // An existing DST is held exclusively until the new file is in place, as a create holds
    // the file it replaces: no one has it open, and no one opens it meanwhile.
    HandleLocks replacing;
    ReplacedFile replaced;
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
      replaced.Note(to);
      // Two links may name one table set: dropping DST's tables would then take SRC's.
      if (std::string tableSet; replaced.SameTablesAs(from, tableSet)) {
        throw CopyFailure{"SRC and DST name the same tables " + tableSet};
      }
    }

    std::unique_ptr<FileRows> rows = OpenRows(from, "SRC " + source);
    std::unique_ptr<NewFileWriter> target;
    if (StartNewFile(where, to, kCopyCacheKiB, target, why) != kStatusOk) throw CopyFailure{why};
    FileLayout layout = rows->layout();
    std::erase_if(layout.meta, [](const auto& row) { return !Travels(row.first); });
    Must(target->Begin(layout), *target);
    report.records = CopyRecords(*rows, *target, options);
    Must(target->Finish(), *target);
    rows.reset();

    {
      std::unique_ptr<FileRows> again = OpenRows(from, "SRC " + source);
      std::unique_ptr<FileRows> copy = ReadBack(*target);
      CompareAndCheck(*again, *copy, options);
    }

    if (!destinationExists && ::access(to.c_str(), F_OK) == 0) {
      throw CopyFailure{"DST " + destination + " was made by another program meanwhile"};
    }
    Must(target->PlaceAt(to), *target);
    report.store = target->StoreText();
    // A server file's tables go with the link that named them.
    replaced.DropTables();
    report.ok = true;
    report.detail = std::to_string(report.records) + " records copied and compared, keys checked";
  } catch (const CopyFailure& failure) {
    report.ok = false;
    report.detail = failure.why;
  }
  return report;
}

Status RemoveFile(const std::string& path, std::string& why) {
  return RemoveFileAt(path, why);
}

bool IsCopyOfLink(const std::string& path) {
  return IsCopyOfLinkAt(path);
}

}  // namespace recmgr
