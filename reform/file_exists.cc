#include "reform/file_exists.h"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/names.h"

namespace reform {
namespace {

// The name pattern with its terminator, as the directory search receives it. A longer one
// than fits is answered 0 without being copied.
constexpr std::size_t kNameAreaSize = 1024;
std::array<char, kNameAreaSize> name_area;

char FoldCase(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// '*' matches any run of characters (the empty one included), '?' exactly one; other characters
// match themselves regardless of case (a-z).
bool MatchesPattern(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || FoldCase(pattern[p]) == FoldCase(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The POSIX directory that the directory part of a name pattern names, or "" when there is
// none (missing, not a directory, ambiguous, or wildcards in it).
std::string ResolveDirectory(std::string_view dirPart, bool rooted) {
  if (dirPart.find_first_of("*?") != std::string_view::npos) return {};
  if (dirPart.empty()) return rooted ? "/" : ".";
  platform::ResolvedName resolved = platform::ResolveName(dirPart);
  if (resolved.status != platform::NameStatus::kOk || !resolved.exists) return {};
  return IsDirectory(resolved.path) ? resolved.path : std::string{};
}

bool AnyRegularFileMatches(std::string_view spec) {
  spec = platform::NameProper(spec);
  if (spec.size() >= 2 && spec[1] == ':' &&
      ((spec[0] >= 'A' && spec[0] <= 'Z') || (spec[0] >= 'a' && spec[0] <= 'z'))) {
    spec.remove_prefix(2);  // one drive only
  }
  const std::size_t cut = spec.find_last_of("/\\");
  std::string_view dirPart, pattern = spec;
  bool rooted = false;
  if (cut != std::string_view::npos) {
    dirPart = spec.substr(0, cut);
    pattern = spec.substr(cut + 1);
    rooted = cut == 0;
  }
  if (pattern.empty()) return false;
  const std::string dir = ResolveDirectory(dirPart, rooted);
  if (dir.empty()) return false;

  std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), &::closedir);
  if (!stream) return false;
  const std::string prefix = dir.back() == '/' ? dir : dir + "/";
  while (const dirent* entry = ::readdir(stream.get())) {
    if (MatchesPattern(pattern, entry->d_name) && IsRegularFile(prefix + entry->d_name)) {
      return true;  // the first match decides
    }
  }
  return false;
}

}  // namespace

int16_t FileExists(const std::string& spec) {
  if (spec.empty()) return 0;
  std::string_view search;
  if (spec.back() == '\0') {
    search = std::string_view(spec.data(), std::strlen(spec.data()));
  } else {
    if (spec.size() >= kNameAreaSize) return 0;  // would not fit with its terminator
    std::memcpy(name_area.data(), spec.data(), spec.size());
    name_area[spec.size()] = '\0';
    search = std::string_view(name_area.data(), std::strlen(name_area.data()));
  }
  try {
    return AnyRegularFileMatches(search) ? -1 : 0;
  } catch (...) {
    return 0;  // any error of the search answers 0
  }
}

}  // namespace reform
