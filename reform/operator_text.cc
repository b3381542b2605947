/*
 * Turns file names, raw bytes, record lengths and tool names into text for operators. Both
 * file-name functions look the name up through platform::ResolveName, then join the caller's own
 * directory part to the base name found. UndoCommand builds on ToolCommand, which passes a path it
 * finds through ShellWord.
 */
#include "reform/operator_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "platform/names.h"
#include "reform/hist_layouts.h"

namespace reform {
namespace {

std::string BaseName(const std::string& path) {
  const std::size_t cut = path.rfind('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string DirectoryPart(std::string_view name) {
  const std::size_t cut = name.find_last_of("/\\");
  // The separator stays on, so a base name can be appended directly: "data\a.dat" gives "data\",
  // and a bare name gives "".
  return cut == std::string_view::npos ? std::string() : std::string(name.substr(0, cut + 1));
}

bool IsPresent(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link counts as present even if its target is gone.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string OnDiskName(std::string_view name) {
  const platform::ResolvedName resolved = platform::ResolveName(name);
  if (resolved.status != platform::NameStatus::kOk || !resolved.exists) return std::string(name);
  return DirectoryPart(name) + BaseName(resolved.path);
}

std::vector<std::string> WithCompanions(std::string_view name) {
  const platform::ResolvedName resolved = platform::ResolveName(name);
  if (resolved.status != platform::NameStatus::kOk || !resolved.exists) return {};
  const std::string shown = DirectoryPart(name) + BaseName(resolved.path);
  std::vector<std::string> files = {shown};
  for (const std::string_view suffix : platform::kCompanionSuffixes) {
    // The check needs the resolved path, while the list gets the spelling built from the caller's
    // directory.
    if (IsPresent(resolved.path + std::string(suffix)))
      files.push_back(shown + std::string(suffix));
  }
  return files;
}

std::string Quoted(std::string_view bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
    // Where char is signed, bytes from 0x80 up would be negative and print wrongly as hex;
    // unsigned, 0xE9 gives \xE9.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte >= 0x20 && byte < 0x7f) {
      out.push_back(c);
    } else {
      // Four characters, such as \x0A, and the terminating null.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out.append(hex);
    }
  }
  return out + "\"";
}

std::string ShellWord(std::string_view word) {
  // An empty word must be quoted, as '', or the shell would drop it.
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_-./+,:@%") == std::string_view::npos;
  if (plain) return std::string(word);
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so close them, add an escaped quote and
      // reopen: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

std::string ToolCommand(std::string_view tool) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    // readlink writes no terminating null, so the length has to come from n.
    const std::string exe(self, static_cast<std::size_t>(n));
    const std::string beside = exe.substr(0, exe.rfind('/') + 1) + std::string(tool);
    if (::access(beside.c_str(), X_OK) == 0) return ShellWord(beside);
  }
  return std::string(tool);
}

std::string UndoCommand() {
  return ToolCommand("histtool") + " undo";
}

std::string DescribeRecords(std::size_t recordLength) {
  const int layout = LayoutOfRecordLength(recordLength);
  // Layout 0 means that no layout has this record length.
  if (layout == 0) {
    return "records of " + std::to_string(recordLength) + " bytes, which is no history layout";
  }
  return "layout-" + std::to_string(layout) + " records (" + std::to_string(recordLength) +
         " bytes)";
}

}  // namespace reform
