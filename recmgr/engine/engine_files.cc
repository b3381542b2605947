// Opening, creating and closing files, and the file and engine services.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/file_kind.h"
#include "platform/names.h"
#include "recmgr/engine/engine.h"
#include "recmgr/format/file_format.h"
#include "recmgr/format/status.h"
#include "recmgr/store/locks.h"
#include "recmgr/store/stores.h"
#include "rmcall/little_endian.h"
#include "rmcall/operations.h"

namespace recmgr {
namespace {

// Open modes as the low byte of the key number.
constexpr uint8_t kModeNormal = 0;
constexpr uint8_t kModeAccelerated = 255;  // -1
constexpr uint8_t kModeReadOnly = 254;     // -2
constexpr uint8_t kModeVerify = 253;       // -3
constexpr uint8_t kModeExclusive = 252;    // -4
// Create's key numbers: 0 replaces an existing file, -1 keeps it.
constexpr uint8_t kCreateReplaceExisting = 0;
constexpr uint8_t kCreateKeepExisting = 255;
// The longest extension name stat can hand back, with its closing zero, in a 64-byte key buffer.
constexpr std::size_t kMaxExtensionName = 63;

constexpr uint16_t kVersionMajor = 1;
constexpr uint16_t kVersionMinor = 0;
constexpr std::size_t kVersionSize = 5;

std::string_view NameIn(rmcall::KeyView key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

Status StatusOfName(platform::NameStatus status) {
  switch (status) {
    case platform::NameStatus::kOk:
      return kStatusOk;
    case platform::NameStatus::kNoDirectory:
      return kStatusDirectoryError;
    case platform::NameStatus::kInvalid:
    case platform::NameStatus::kAmbiguous:
    default:
      return kStatusInvalidFileName;
  }
}

void WriteU32(std::vector<uint8_t>& bytes, std::size_t at, uint64_t value) {
  const auto clipped =
      static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
  rmcall::WriteLittle<uint32_t>(bytes, at, clipped);
}

// True when `path` still names the file with `identity`: a create in another process may have
// replaced it since it was looked up.
bool StillNamed(const std::string& path, const FileIdentity& identity) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && FileIdentity{info.st_dev, info.st_ino} == identity;
}

// How often an open looks the file up again when it was replaced while being opened.
constexpr int kOpenAttempts = 3;

}  // namespace

Status Engine::OpenOp(CallArgs& args) {
  bool readOnly = false;
  bool exclusive = false;
  switch (args.keyNum) {
    case kModeNormal:
    case kModeAccelerated:
    case kModeVerify:
      break;
    case kModeReadOnly:
      readOnly = true;
      break;
    case kModeExclusive:
      exclusive = true;
      break;
    default:
      return kStatusInvalidOperation;  // a mode we do not know
  }
  const platform::ResolvedName name = platform::ResolveName(NameIn(args.key));
  if (name.status != platform::NameStatus::kOk) return StatusOfName(name.status);
  if (!name.exists) return kStatusFileNotFound;
  for (int attempt = 1;; ++attempt) {
    // Anything but a regular file is refused before it is opened (a named pipe would hold the
    // open until a writer came).
    if (platform::IsNoFile(platform::KindOfFile(name.path))) return kStatusNotRegularFile;
    struct stat info {};
    if (::stat(name.path.c_str(), &info) != 0) return kStatusFileNotFound;
    if (!S_ISREG(info.st_mode)) return kStatusNotRegularFile;

    const FileIdentity identity{info.st_dev, info.st_ino};
    std::shared_ptr<OpenFile>& file = files_[identity];
    if (!file) {
      std::unique_ptr<OpenFile> opened;
      std::unique_ptr<Store> store;
      Status status = OpenStore(name.path, store);
      if (status == kStatusOk)
        status = OpenFile::Open(std::move(store), name.path, identity, opened);
      if (status != kStatusOk) {
        files_.erase(identity);
        return status;
      }
      file = std::move(opened);
    }
    const uint32_t number = nextHandle_++;
    Handle& handle = handles_[number];
    handle.number = number;
    handle.file = file;
    handle.readOnly = readOnly;
    handle.exclusive = exclusive;
    // The handle's own lock file description (85 against an exclusive holder), then the owner.
    Status status = handle.locks.Open(file->lockSpace(), exclusive);
    // Once the handle holds its open marker no create can replace the file; one may have done
    // so just before, after this open looked the file up, and left it open on the old one.
    if (status == kStatusOk && !StillNamed(name.path, identity)) {
      CloseHandle(number);
      if (attempt < kOpenAttempts) continue;
      return kStatusFileInUse;
    }
    if (status == kStatusOk) status = CheckOwnerAtOpen(handle, args);
    if (status != kStatusOk) {
      CloseHandle(number);
      return status;
    }
    if (HandleCountOf(*file) == 1) {
      if (created_.count(identity) != 0) file->AllowDeferredIndexes();
      // A load that was cut short left indexes unbuilt. Opening and reading never write, so the
      // first write after an open made while no other process (that load's, perhaps) had the
      // file builds them.
      if (file->HasInterruptedBuild() && !handle.readOnly && !handle.locks.OpenInOtherProcess()) {
        file->BuildOnFirstWrite();
      }
    }
    WriteBlock(args.pos, number);
    return kStatusOk;
  }
}

std::size_t Engine::HandleCountOf(const OpenFile& file) const {
  return static_cast<std::size_t>(
      std::count_if(handles_.begin(), handles_.end(),
                    [&](const auto& entry) { return entry.second.file.get() == &file; }));
}

void Engine::CloseHandle(uint32_t number) {
  const auto found = handles_.find(number);
  if (found == handles_.end()) return;
  std::shared_ptr<OpenFile> file = found->second.file;
  if (lastHandle_ == &found->second) lastHandle_ = nullptr;
  handles_.erase(found);
  // The file closes with its last handle.
  if (HandleCountOf(*file) == 0) files_.erase(file->identity());
}

Status Engine::CloseOp(CallArgs& args) {
  Handle* handle = HandleOf(args.pos);
  if (handle == nullptr) return kStatusFileNotOpen;
  // Changes of a transaction still open must not be committed, nor lost, by a close.
  if (handle->file->heldByTransaction) return kStatusNotAllowed;
  Status status = handle->file->TakeDeferredStatus();
  // The last handle of this process ends a load: the indexes it put off are built.
  const Status committed =
      HandleCountOf(*handle->file) == 1 ? handle->file->FinishLoad() : handle->file->CommitGroup();
  if (status == kStatusOk) status = committed;
  if (status == kStatusOk) status = handle->file->lostCommit();  // said again on every close
  CloseHandle(handle->number);
  return status;
}

Status Engine::CreateOp(CallArgs& args) {
  if (args.keyNum != kCreateReplaceExisting && args.keyNum != kCreateKeepExisting) {
    return kStatusInvalidOperation;
  }
  FileDef def;
  const auto length = static_cast<std::size_t>(args.dataLen);
  const Status parsed = ParseFileDefinition(args.data.first(length), def);
  if (parsed != kStatusOk) return parsed;

  const platform::ResolvedName name = platform::ResolveName(NameIn(args.key));
  if (name.status != platform::NameStatus::kOk) return StatusOfName(name.status);
  bool onServer = false;
  if (const Status status = NewFilePlace(onServer); status != kStatusOk) {
    return status;  // a setting no one could open a link of
  }
  // Held exclusively until the new file is in place: no handle anywhere has the old one open,
  // and none opens it meanwhile (its writes would go to a file no longer there).
  HandleLocks replacing;
  if (name.exists) {
    if (args.keyNum == kCreateKeepExisting) return kStatusFileExists;
    struct stat info {};
    if (::stat(name.path.c_str(), &info) == 0) {
      if (files_.count(FileIdentity{info.st_dev, info.st_ino}) != 0) return kStatusFileInUse;
      if (S_ISDIR(info.st_mode)) return kStatusCreateIoError;
    }
    const std::shared_ptr<const LockSpace> space = LockSpaceOf(name.path);
    if (!space) return kStatusFileInUse;  // its server cannot say who has it open
    const Status held = replacing.Open(space, true);
    if (held == kStatusFileInUse || (held != kStatusOk && OpenByAnyHandle(*space))) {
      return kStatusFileInUse;
    }
  }

  if (const Status made = CreateFileAt(name.path, def); made != kStatusOk) return made;
  struct stat created {};
  if (::stat(name.path.c_str(), &created) == 0) created_.insert({created.st_dev, created.st_ino});
  return kStatusOk;
}

Status Engine::StatOp(CallArgs& args) {
  Handle* handle = nullptr;
  if (const Status status = Resolve(args.pos, handle); status != kStatusOk) return status;
  OpenFile& file = *handle->file;
  const FileDef& def = file.def();

  std::vector<uint8_t> stat = SerialiseDefinition(def);
  if (static_cast<std::size_t>(args.dataLen) < stat.size()) return kStatusDataLengthWrong;
  const std::string& extension = file.extension();
  if (!extension.empty() && args.key.size() < extension.size() + 1) {
    return kStatusKeyBufferTooShort;
  }
  // The definition alone: its counts stay 0 (an open's check of the record length asks so).
  const bool counts = args.keyNum != static_cast<uint8_t>(rmcall::kStatDefinitionOnly);
  uint64_t records = 0;
  if (counts) {
    if (const Status status = file.CountRecords(records); status != kStatusOk) return status;
  }
  WriteU32(stat, kStatRecordsAt, records);
  std::vector<uint64_t> distinct(def.keys.size(), 0);
  if (counts) {
    if (const Status status = file.CountDistinctOfKeys(records, distinct); status != kStatusOk) {
      return status;
    }
  }
  std::size_t entry = kDefinitionHeaderSize;
  for (std::size_t k = 0; k < def.keys.size(); ++k) {
    WriteU32(stat, entry + kStatDistinctAt, distinct[k]);
    entry += kKeySegmentSize * def.keys[k].segments.size();
  }
  std::memcpy(args.data.data(), stat.data(), stat.size());
  args.dataLen = static_cast<int16_t>(stat.size());
  if (!extension.empty()) {
    std::memcpy(args.key.data(), extension.data(), extension.size());
    args.key[extension.size()] = 0;
  }
  return kStatusOk;
}

Status Engine::ExtendOp(CallArgs& args) {
  Handle* handle = nullptr;
  if (const Status status = Resolve(args.pos, handle); status != kStatusOk) return status;
  if (!handle->mayWrite()) return kStatusAccessDenied;
  OpenFile& file = *handle->file;
  const std::string_view extension = platform::NameProper(NameIn(args.key));
  if (extension.empty() || extension.size() > kMaxExtensionName) return kStatusInvalidFileName;
  if (!file.extension().empty()) return kStatusAlreadyExtended;
  if (const Status status = StartWrite(handle->file); status != kStatusOk) return status;
  const Status status =
      file.PutMeta(catalog::kMetaExtension,
                   {reinterpret_cast<const uint8_t*>(extension.data()), extension.size()});
  if (status != kStatusOk) return status;
  return file.EndWrite();
}

Status Engine::SetDirectoryOp(CallArgs& args) {
  const platform::ResolvedName name = platform::ResolveName(NameIn(args.key));
  if (name.status != platform::NameStatus::kOk || !name.exists) return kStatusDirectoryError;
  if (::chdir(name.path.c_str()) != 0) return kStatusDirectoryError;
  return kStatusOk;
}

Status Engine::GetDirectoryOp(CallArgs& args) {
  if (args.keyNum != 0) return kStatusDirectoryError;  // one drive: the current one
  std::string path(4096, '\0');
  if (::getcwd(path.data(), path.size()) == nullptr) return kStatusDirectoryError;
  path.resize(std::strlen(path.c_str()));
  if (args.key.size() < path.size() + 1) return kStatusDirectoryError;
  std::memcpy(args.key.data(), path.data(), path.size());
  args.key[path.size()] = 0;
  return kStatusOk;
}

Status Engine::VersionOp(CallArgs& args) {
  if (static_cast<std::size_t>(args.dataLen) < kVersionSize) return kStatusDataLengthWrong;
  rmcall::WriteLittle<uint16_t>(args.data, 0, kVersionMajor);
  rmcall::WriteLittle<uint16_t>(args.data, 2, kVersionMinor);
  args.data[4] = 'E';
  args.dataLen = static_cast<int16_t>(kVersionSize);
  return kStatusOk;
}

Status Engine::ResetOp() {
  return CloseEverything();
}

Status Engine::StopOp() {
  const Status status = CloseEverything();
  stopped_ = true;
  if (rmcall::Installed() == this) rmcall::Install(nullptr);
  return status;
}

}  // namespace recmgr
