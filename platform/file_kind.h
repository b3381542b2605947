// What a name on disk is, when it is not simply a file that can be read: a record-manager file is
// only ever a regular file, and anything else is refused at once by its name for what it is,
// without opening it (an open of a named pipe waits for a writer; a device hands out bytes no
// file holds).
#pragma once

#include <string>
#include <string_view>

namespace platform {

enum class FileKind {
  kMissing,      // nothing there (a symbolic link to nothing included)
  kRegular,      // a regular file this process may read (through any symbolic links)
  kUnreadable,   // a regular file this process may not read, or one in a directory it may not
                 // search
  kDirectory,    // a directory
  kFifo,         // a named pipe
  kDevice,       // a character or block device
  kSocket,       // a socket
  kSymlinkLoop,  // symbolic links that lead round in a loop (or too deep)
  kOther,        // it cannot be told (an error of the file system)
};

// The kind of `path`, following symbolic links; nothing is opened.
FileKind KindOfFile(const std::string& path);

// Whether a file of that kind is anything but missing or a regular file (of either kind).
constexpr bool IsNoFile(FileKind kind) {
  return kind != FileKind::kMissing && kind != FileKind::kRegular && kind != FileKind::kUnreadable;
}

// "a directory", "a named pipe (FIFO)", "a device", "a socket", "a loop of symbolic links",
// "a file this user may not read", "a regular file", "nothing", ...
std::string_view DescribeFileKind(FileKind kind);

}  // namespace platform
