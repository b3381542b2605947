/*
 * Sorts a path into a FileKind from its metadata alone and puts each kind into words for messages.
 * A failed stat is told apart by errno, a successful one by the mode bits. Only a regular file
 * goes on to the permission check, so a directory counts as a directory even if it may not be
 * read.
 */
#include "platform/file_kind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

FileKind KindOfFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    switch (errno) {
      case ENOENT:
      // Some part of the path before the last is not a directory, as in "regular/below", so
      // nothing can exist there.
      case ENOTDIR:
        return FileKind::kMissing;
      case ELOOP:
        return FileKind::kSymlinkLoop;
      case EACCES:
        return FileKind::kUnreadable;
      default:
        return FileKind::kOther;
    }
  }
  if (S_ISDIR(info.st_mode)) return FileKind::kDirectory;
  if (S_ISFIFO(info.st_mode)) return FileKind::kFifo;
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return FileKind::kDevice;
  if (S_ISSOCK(info.st_mode)) return FileKind::kSocket;
  if (!S_ISREG(info.st_mode)) return FileKind::kOther;
  // The effective ids decide, as they do for an open; asking opens nothing (closing a
  // descriptor of a file would drop this process's locks on it).
  return ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0 ? FileKind::kRegular
                                                                    : FileKind::kUnreadable;
}

std::string_view DescribeFileKind(FileKind kind) {
  switch (kind) {
    case FileKind::kMissing:
      return "nothing (no such file)";
    case FileKind::kRegular:
      return "a regular file";
    case FileKind::kUnreadable:
      return "a file this user may not read";
    case FileKind::kDirectory:
      return "a directory";
    case FileKind::kFifo:
      return "a named pipe (FIFO)";
    case FileKind::kDevice:
      return "a device";
    case FileKind::kSocket:
      return "a socket";
    case FileKind::kSymlinkLoop:
      return "a loop of symbolic links";
    case FileKind::kOther:
      // With no default label, a compiler can warn when a new kind lacks its text.
      break;
  }
  return "something that cannot be examined";
}

}  // namespace platform
