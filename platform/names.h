// DOS-style file names on a POSIX file system.
//
// A name as a DOS program gives it ends at the first blank or zero byte, may start with a
// drive prefix ("C:", ignored: there is one drive), and separates components with '\' or '/'.
// Each component is looked up in its directory regardless of case: an exact match wins;
// otherwise the one entry that matches regardless of case; two or more such entries make the
// name ambiguous. The record manager, the command interpreter and the file-presence test all
// resolve names this way.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace platform {

// The companion files a record-manager file may have beside it, by the suffix added to its name:
// the write-ahead journal, its shared-memory index and the lock file. They belong to the file:
// they move, and are removed, with it. The journal comes first.
inline constexpr std::string_view kJournalSuffix = "-wal";
inline constexpr std::string_view kJournalIndexSuffix = "-shm";
inline constexpr std::string_view kLockFileSuffix = "-lck";
inline constexpr std::array<std::string_view, 3> kCompanionSuffixes = {
    kJournalSuffix, kJournalIndexSuffix, kLockFileSuffix};
// The rollback journal a file has only while the record manager writes it new, before it turns
// to the write-ahead journal: only a create that failed part way leaves one, beside its
// temporary name.
inline constexpr std::string_view kCreationJournalSuffix = "-journal";

enum class NameStatus {
  kOk,           // `path` is the file's POSIX path (`exists` says whether it is there)
  kInvalid,      // empty after trimming, or a component that cannot be a file name
  kAmbiguous,    // a component matches two or more entries differing only in case
  kNoDirectory,  // a directory on the way does not exist
};

struct ResolvedName {
  NameStatus status = NameStatus::kInvalid;
  std::string path;     // usable with POSIX calls; the last component keeps the given spelling
                        // when no entry matches it
  bool exists = false;  // an entry of that name (of any kind) is there
};

// The DOS name as far as its first blank or zero byte.
std::string_view NameProper(std::string_view name);

// Resolves `name` (relative names against the process's working directory).
ResolvedName ResolveName(std::string_view name);

// Case-insensitive (a-z only) equality of two components.
bool SameIgnoringCase(std::string_view a, std::string_view b);

}  // namespace platform
