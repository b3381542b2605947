#include "platform/command_interpreter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/names.h"

namespace platform {
namespace {

// A record-manager file's companions (kCompanionSuffixes) move with it. The write-ahead journal
// goes first: if the process dies part way, the old name keeps a file without its journal and the
// new name a stray journal, which blocks a later rename instead of being picked up by another
// file.

std::vector<std::string> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t cut = path.rfind('/');
  if (cut == std::string::npos) return {};
  return path.substr(0, cut + 1);
}

bool HasWildcard(std::string_view name) {
  return name.find_first_of("*?") != name.npos;
}

// Where a refusal is said: standard error, each line led by the program's name.
struct Speaker {
  Console& console;
  std::string_view program;
};

int Refuse(const Speaker& to, const std::string& message) {
  to.console.Error(std::string(to.program) + ": " + message);
  return 1;
}

std::string BaseName(const std::string& path) {
  const std::size_t cut = path.rfind('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

int Rename(const std::string& from, const std::string& to, const Speaker& console) {
  if (HasWildcard(from) || HasWildcard(to)) {
    return Refuse(console, "ren takes no wildcards: ren " + from + " " + to);
  }
  if (to.find_first_of("/\\:") != std::string::npos) {
    return Refuse(
        console, "cannot rename " + from + " to " + to + ": the new name must be a bare file name");
  }

  const ResolvedName old_name = ResolveName(from);
  if (old_name.status == NameStatus::kAmbiguous) {
    return Refuse(console,
                  "cannot rename " + from + ": several files match this name regardless of case");
  }
  if (old_name.status != NameStatus::kOk || !old_name.exists) {
    return Refuse(console, "cannot rename " + from + ": there is no such file");
  }
  // From here on the files are named as they are spelled on disk.
  const std::string shown = BaseName(old_name.path);
  struct stat st {};
  if (::stat(old_name.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Refuse(console, "cannot rename " + shown + ": it is not a file");
  }

  const std::string dir = DirectoryOf(old_name.path);
  const std::string new_spec = dir + std::string(NameProper(to));
  const ResolvedName new_name = ResolveName(new_spec);
  if (new_name.status != NameStatus::kOk) {
    return Refuse(console, "cannot rename " + shown + " to " + to + ": not a valid name");
  }
  if (new_name.exists) {
    return Refuse(console, "cannot rename " + shown + " to " + to + ": " + BaseName(new_name.path) +
                               " is already there");
  }

  // A companion of the new name without its file would be taken for the moved file's own.
  for (std::string_view suffix : kCompanionSuffixes) {
    const std::string stray = new_name.path + std::string(suffix);
    if (suffix == kJournalSuffix && Exists(stray) && !Exists(old_name.path + std::string(suffix))) {
      return Refuse(console, "cannot rename " + shown + " to " + to + ": " + BaseName(stray) +
                                 " is in the way; remove it first");
    }
  }

  // Companions first, then the file; any failure puts back what was moved.
  std::vector<std::pair<std::string, std::string>> moved;
  std::vector<std::string> stale;
  auto undo = [&moved] {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      std::rename(it->second.c_str(), it->first.c_str());
    }
  };
  for (std::string_view suffix : kCompanionSuffixes) {
    const std::string source = old_name.path + std::string(suffix);
    const std::string target = new_name.path + std::string(suffix);
    if (!Exists(source)) {
      if (Exists(target)) stale.push_back(target);
      continue;
    }
    if (std::rename(source.c_str(), target.c_str()) != 0) {
      const std::string reason = std::strerror(errno);
      undo();
      return Refuse(console, "cannot rename " + shown + std::string(suffix) + ": " + reason);
    }
    moved.emplace_back(source, target);
  }
  if (std::rename(old_name.path.c_str(), new_name.path.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    undo();
    return Refuse(console, "cannot rename " + shown + ": " + reason);
  }
  // Shared-memory index and lock file left by an earlier file of the new name carry no data.
  for (const std::string& path : stale) ::unlink(path.c_str());
  return 0;
}

char FoldCase(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Folded(std::string word) {
  for (char& c : word) c = FoldCase(c);
  return word;
}

}  // namespace

int RunCommand(std::string_view commandLine, Console& console, std::string_view program) {
  const Speaker speaker{console, program};
  const std::vector<std::string> words = SplitWords(commandLine);
  if (words.empty()) return 0;  // an empty command line does nothing
  const std::string command = Folded(words[0]);
  if (command == "ren" || command == "rename") {
    if (words.size() != 3) return Refuse(speaker, "ren wants two names: ren OLD NEW");
    return Rename(words[1], words[2], speaker);
  }
  return Refuse(speaker, "'" + words[0] + "' is not a command the command interpreter knows");
}

}  // namespace platform
