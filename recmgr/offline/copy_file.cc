#include "recmgr/copy_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/names.h"
#include "recmgr/check.h"
#include "recmgr/format/key_column.h"
#include "recmgr/format/record_checksum.h"
#include "recmgr/offline/check_rows.h"
#include "recmgr/offline/compared_rows.h"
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
    std::erase_if(layout.meta, [](const auto& row) { return !TravelsWithACopy(row.first); });
    Must(target->Begin(layout), *target);
    report.records = CopyRecords(*rows, *target, options);
    Must(target->Finish(), *target);
    rows.reset();

    {
      std::unique_ptr<FileRows> again = OpenRows(from, "SRC " + source);
      std::unique_ptr<FileRows> copy = ReadBack(*target);
      const std::string fault = CompareAndCheckRows(*again, *copy, [&options](uint64_t done) {
        if (options.progress) options.progress(CopyStage::kVerifying, done);
      });
      if (!fault.empty()) throw CopyFailure{fault};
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
