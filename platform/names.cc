/*
 * Turns a DOS-style name into a path on a case-sensitive file system. The name is cut at its first
 * blank or zero byte, loses a drive prefix and is split at either slash; then each component is
 * looked up in the directory resolved so far. An exact spelling wins, and only without one is the
 * directory scanned for matches regardless of case. The walk stops at the first component that is
 * invalid, ambiguous or not a directory where one is needed.
 */
#include "platform/names.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

namespace platform {
namespace {

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
char Fold(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool IsDriveLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Characters no DOS file name holds: wildcards, separators' cousins and control characters.
bool IsValidComponent(std::string_view component) {
  if (component.empty()) return false;
  for (const char c : component) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '*' || c == '?' || c == '<' || c == '>' || c == '|' || c == '"' ||
        c == ':') {
      return false;
    }
  }
  return true;
}

bool EntryExists(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a link to nothing still counts as a taken name.
  return ::lstat(path.c_str(), &info) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string Join(const std::string& dir, std::string_view component) {
  if (dir.empty()) return std::string(component);
  if (dir.back() == '/') return dir + std::string(component);
  return dir + "/" + std::string(component);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The entries of `dir` that equal `component` regardless of case.
std::vector<std::string> CaseMatches(const std::string& dir, std::string_view component) {
  std::vector<std::string> matches;
  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.empty() ? "." : dir.c_str()));
  // A directory that cannot be opened yields no matches, so the component then counts as not
  // there.
  if (!handle) return matches;
  while (const dirent* entry = ::readdir(handle.get())) {
    const std::string_view name(entry->d_name);
    if (SameIgnoringCase(name, component)) matches.emplace_back(name);
  }
  return matches;
}

}  // namespace

std::string_view NameProper(std::string_view name) {
  // The length is given because the second character sought is a zero byte, which would end a
  // plain literal.
  const std::size_t end = name.find_first_of(std::string_view(" \0", 2));
  return end == std::string_view::npos ? name : name.substr(0, end);
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

ResolvedName ResolveName(std::string_view name) {
  ResolvedName result;
  std::string_view proper = NameProper(name);
  if (proper.size() >= 2 && proper[1] == ':' && IsDriveLetter(proper[0])) proper.remove_prefix(2);
  if (proper.empty()) return result;

  std::string dir;
  if (proper.front() == '/' || proper.front() == '\\') dir = "/";

  std::vector<std::string_view> components;
  std::size_t start = 0;
  // The <= lets a trailing separator yield an empty last component: "a/" gives "a" and "", which
  // the check after the loop turns away.
  while (start <= proper.size()) {
    std::size_t end = proper.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = proper.size();
    components.push_back(proper.substr(start, end - start));
    start = end + 1;
  }
  // A name ending in a separator names no file.
  if (components.back().empty()) return result;

  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string_view component = components[i];
    const bool last = i + 1 == components.size();
    if (component.empty()) continue;  // doubled or leading separator
    if (component == "." || component == "..") {
      if (last) return result;
      dir = Join(dir, component);
      continue;
    }
    if (!IsValidComponent(component)) return result;

    std::string path = Join(dir, component);
    bool exists = EntryExists(path);
    if (!exists) {
      const std::vector<std::string> matches = CaseMatches(dir, component);
      if (matches.size() > 1) {
        result.status = NameStatus::kAmbiguous;
        return result;
      }
      if (matches.size() == 1) {
        path = Join(dir, matches.front());
        exists = true;
      }
    }
    // A last component that is not there is still kOk, with the path as typed and exists false, so
    // a caller can use it as a new name.
    if (last) {
      result.status = NameStatus::kOk;
      result.path = std::move(path);
      result.exists = exists;
      return result;
    }
    if (!exists || !IsDirectory(path)) {
      result.status = NameStatus::kNoDirectory;
      return result;
    }
    dir = std::move(path);
  }
  return result;  // only separators and dots: no file named
}

}  // namespace platform
