/*
 * Turns the link of a server file into text and back, and moves that text to and from disk. LinkAt
 * takes a path that may hold any kind of file and calls ReadLinkFile only once size and first
 * bytes say it is a link; ReadLinkFile reads a bounded amount and leaves the judging to
 * ParseLinkFile. WriteLinkFile goes the other way: LinkFileText into a temporary file, its
 * identity to the caller's callback, then a rename over the target. Writer and parser share the
 * prefixes below, so the format changes in both at once. Nothing is remembered between calls.
 */
#include "recmgr/server/link_file.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/file_kind.h"

namespace recmgr {
namespace {

// Each prefix includes its one blank, and the parser strips exactly that much. A second blank
// therefore lands in the value: "tables  rm_..." gives a name of 20 characters, which
// ValidTableSet refuses.
constexpr std::string_view kServerPrefix = "server ";
constexpr std::string_view kTablesPrefix = "tables ";
constexpr std::string_view kTableSetPrefix = "rm_";
// Must stay even: NewTableSetName draws half as many random bytes, 8 for 16 digits.
constexpr size_t kTableSetHexDigits = 16;

Status Refuse(std::string& why, std::string reason) {
  why = std::move(reason);
  return kStatusNotOurFile;
}

// High half first, so 0x0a becomes "0a". The digits are lowercase because ValidTableSet accepts no
// others.
std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0f];
  }
  return hex;
}

// A file descriptor closed on destruction.
class Descriptor {
 public:
  // Takes ownership of `fd`. The -1 of a failed open is accepted and never closed, so callers test
  // get() afterwards.
  explicit Descriptor(int fd) : fd_(fd) {}
  // Two owners would close the same number twice, and by the second time it may belong to another
  // open file.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting whether the close succeeded.
  bool Close() {
    // Forgotten before the close, so the destructor does not close the number again even when this
    // close fails. Call it only while a descriptor is held.
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

// write may take only part of the text, so the loop goes on with the rest, and an interrupted call
// is repeated. On false, part of the text may already be in the file; WriteLinkFile then removes
// it.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace

// Compares the magic without the version digit, so a link of another version still counts as a
// link and ParseLinkFile can refuse it by name. The size test keeps the view inside `head`.
bool LooksLikeLinkFile(std::span<const uint8_t> head) {
  return head.size() >= kLinkFileMagic.size() &&
         std::string_view(reinterpret_cast<const char*>(head.data()), kLinkFileMagic.size()) ==
             kLinkFileMagic;
}

bool ValidTableSet(std::string_view name) {
  // 3 + 16 = 19 characters. With the length settled first, the loop below sees exactly the 16
  // digits.
  if (name.size() != kTableSetPrefix.size() + kTableSetHexDigits) return false;
  if (!name.starts_with(kTableSetPrefix)) return false;
  for (char c : name.substr(kTableSetPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> NewTableSetName() {
  std::array<uint8_t, kTableSetHexDigits / 2> bytes{};
  // RAND_bytes answers 1 only on success. Otherwise there is no name at all, rather than one made
  // of the zeros in the buffer.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  return std::string(kTableSetPrefix) + Hex(bytes);
}

std::string LinkFileText(const LinkFile& link) {
  return std::string(kLinkFileFirstLine) + "\n" + std::string(kServerPrefix) +
         ServerAddressText(link.server) + "\n" + std::string(kTablesPrefix) + link.tableSet + "\n";
}

Status ParseLinkFile(std::string_view text, LinkFile& out, std::string& why) {
  if (text.size() > kMaxLinkFileSize) return Refuse(why, "the link file is too long");
  std::array<std::string_view, 3> lines;
  // Each pass cuts one line off the front of `text`. The newline is required, so a last line
  // without one is refused, and a carriage return stays in its line, where the first line's
  // comparison fails on it.
  for (std::string_view& line : lines) {
    const size_t newline = text.find('\n');
    if (newline == std::string_view::npos) {
      return Refuse(why, "the link file ends before its three lines do");
    }
    line = text.substr(0, newline);
    text.remove_prefix(newline + 1);
  }
  if (!text.empty()) return Refuse(why, "the link file has more than three lines");

  if (lines[0] != kLinkFileFirstLine) {
    if (lines[0].starts_with(kLinkFileMagic)) {
      return Refuse(why, "the link file is of a version this program does not read");
    }
    return Refuse(why, "the file is not a server file's link");
  }
  // Filled on the side and moved to `out` only after the last check, so a refusal leaves the
  // caller's `out` as it was.
  LinkFile parsed;
  if (!lines[1].starts_with(kServerPrefix)) {
    return Refuse(why, "the link file's second line is not its server line");
  }
  std::string addressWhy;
  if (!ParseServerAddress(lines[1].substr(kServerPrefix.size()), parsed.server, addressWhy).ok()) {
    return Refuse(why, "the link file's server line: " + addressWhy);
  }
  if (!lines[2].starts_with(kTablesPrefix)) {
    return Refuse(why, "the link file's third line is not its tables line");
  }
  parsed.tableSet = lines[2].substr(kTablesPrefix.size());
  if (!ValidTableSet(parsed.tableSet)) {
    return Refuse(why, "the link file names no valid table set");
  }
  out = std::move(parsed);
  return kStatusOk;
}

Status ReadLinkFile(const std::string& path, LinkFile& out, std::string* why) {
  std::string ignored;
  std::string& reason = why != nullptr ? *why : ignored;
  // Non-blocking, so that a pipe put in a link's place cannot hold the open.
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    // ENOTDIR means that a parent in the path is not a directory, so no file can exist under that
    // name either.
    if (errno == ENOENT || errno == ENOTDIR) {
      reason = "no such file";
      return kStatusFileNotFound;
    }
    reason = "the link file cannot be opened";
    return kStatusIoError;
  }
  struct stat info {};
  // Asks the open descriptor, not the path, so the answer is about the very file read below even
  // if the name is replaced meanwhile.
  if (fstat(fd.get(), &info) != 0) {
    reason = "the link file cannot be read";
    return kStatusIoError;
  }
  if (!S_ISREG(info.st_mode)) return Refuse(reason, "the link is not a regular file");

  // One byte more than a link may hold tells an oversize file from one that just fits.
  std::string text(kMaxLinkFileSize + 1, '\0');
  size_t length = 0;
  // read may return less than asked. The loop ends at the end of the file or at 1025 bytes, and
  // 1025 means too long.
  while (length < text.size()) {
    const ssize_t got = read(fd.get(), text.data() + length, text.size() - length);
    if (got < 0) {
      if (errno == EINTR) continue;
      reason = "the link file cannot be read";
      return kStatusIoError;
    }
    if (got == 0) break;
    length += static_cast<size_t>(got);
  }
  if (length > kMaxLinkFileSize) return Refuse(reason, "the link file is too long");
  // Drops the unused zero bytes, which would otherwise count as text after the third line.
  text.resize(length);
  return ParseLinkFile(text, out, reason);
}

std::string LinkIdentityText(const LinkIdentity& identity) {
  std::string text = "inode " + std::to_string(identity.inode);
  if (identity.birth) {
    std::string nanoseconds = std::to_string(identity.birth->second);
    // Pads to nine digits so that the text is a true decimal fraction: 5000 ns after second 12 is
    // "12.000005000". The min keeps the subtraction from wrapping below zero for a ten-digit
    // value.
    nanoseconds.insert(0, 9 - std::min<size_t>(9, nanoseconds.size()), '0');
    text += " born " + std::to_string(identity.birth->first) + "." + nanoseconds;
  }
  return text;
}

std::optional<LinkIdentity> ParseLinkIdentity(std::string_view text) {
  // Read back only from our own meta row; anything unexpected reads as no identity.
  unsigned long long inode = 0;
  long long seconds = 0;
  unsigned nanoseconds = 0;
  int consumed = 0;
  const std::string copy(text);
  LinkIdentity identity;
  // %n stores how far the scan got and is not counted in the result. Comparing it with the length
  // refuses trailing text: "inode 12 born" matches the shorter form below, but only 8 of its 13
  // characters.
  if (std::sscanf(copy.c_str(), "inode %llu born %lld.%9u%n", &inode, &seconds, &nanoseconds,
                  &consumed) == 3 &&
      static_cast<size_t>(consumed) == copy.size()) {
    identity.inode = inode;
    identity.birth = std::pair<int64_t, uint32_t>(seconds, nanoseconds);
    return identity;
  }
  if (std::sscanf(copy.c_str(), "inode %llu%n", &inode, &consumed) == 1 &&
      static_cast<size_t>(consumed) == copy.size()) {
    identity.inode = inode;
    return identity;
  }
  return std::nullopt;
}

namespace {

// Serves a path (AT_FDCWD) as well as an open descriptor (an empty path with AT_EMPTY_PATH).
std::optional<LinkIdentity> IdentityAt(int dirfd, const char* path, int flags) {
  struct statx info {};
  if (::statx(dirfd, path, flags | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &info) != 0) {
    return std::nullopt;
  }
  LinkIdentity identity;
  identity.inode = info.stx_ino;
  // The mask says whether the file system supplied a birth time; without this test a missing one
  // would be kept as a real time.
  if ((info.stx_mask & STATX_BTIME) != 0) {
    identity.birth = std::pair<int64_t, uint32_t>(info.stx_btime.tv_sec, info.stx_btime.tv_nsec);
  }
  return identity;
}

}  // namespace

std::optional<LinkIdentity> IdentityOfFile(const std::string& path) {
  return IdentityAt(AT_FDCWD, path.c_str(), 0);
}

bool SameLinkFile(const LinkIdentity& recorded, const LinkIdentity& now) {
  if (recorded.inode != now.inode) return false;
  // The birth time tells apart two files that had the same inode number one after the other.
  return !recorded.birth || !now.birth || *recorded.birth == *now.birth;
}

Status WriteLinkFile(const std::string& path, const LinkFile& link,
                     const std::function<Status(const LinkIdentity&)>& beforePlacing) {
  const std::filesystem::path target(path);
  std::array<uint8_t, 8> suffix{};
  if (RAND_bytes(suffix.data(), static_cast<int>(suffix.size())) != 1) {
    return kStatusCreateIoError;
  }
  // A bare file name has no parent path, hence ".". The temporary file must share the target's
  // directory because rename does not cross file systems.
  const std::filesystem::path directory =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::string temporary =
      (directory / ("." + target.filename().string() + "." + Hex(suffix) + ".tmp")).string();

  Descriptor fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return kStatusCreateIoError;
  // Synced before the rename, or a crash could leave the final name on a file whose text never
  // reached the disk.
  const bool written = WriteAll(fd.get(), LinkFileText(link)) && fsync(fd.get()) == 0;
  // The file keeps its inode and birth time through the rename.
  const std::optional<LinkIdentity> identity = IdentityAt(fd.get(), "", AT_EMPTY_PATH);
  // Close comes first in the condition so that it runs whatever the other two say; a failed close
  // counts as a failed write.
  if (!fd.Close() || !written || !identity) {
    unlink(temporary.c_str());
    return kStatusCreateIoError;
  }
  if (beforePlacing) {
    // Runs when the text is complete but not yet visible under `path`. The rename can still fail
    // after it answers 0, and nothing here undoes what it did.
    if (const Status status = beforePlacing(*identity); status != kStatusOk) {
      unlink(temporary.c_str());
      return status;
    }
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return kStatusCreateIoError;
  }
  // The rename is durable once the directory is synced; a directory that cannot be opened for
  // this (a network file system may refuse) still holds the link.
  Descriptor dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) fsync(dir.get());
  return kStatusOk;
}

Status LinkAt(const std::string& path, std::optional<LinkFile>& out) {
  out.reset();
  // A record-manager file, local or a link, is a regular file; nothing else is opened (a named
  // pipe would hold the open until a writer came).
  if (platform::IsNoFile(platform::KindOfFile(path))) return kStatusNotRegularFile;
  // Only a file no longer than a link is read. Closing a descriptor of a file drops every lock
  // this process's SQLite connections hold on it, and a local file is never that small (its
  // first page alone is larger).
  struct stat info {};
  // stat follows symbolic links, so a symlink to a link file is read as one, while IdentityOfFile
  // describes the symlink itself.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::size_t>(info.st_size) > kMaxLinkFileSize) {
    return kStatusOk;
  }
  std::array<uint8_t, 64> head{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kStatusOk;  // the store's own open says what is wrong
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  if (got <= 0 || !LooksLikeLinkFile(std::span(head.data(), static_cast<std::size_t>(got)))) {
    return kStatusOk;
  }
  LinkFile link;
  // Opens the path afresh and checks again, so its statuses pass through, such as 12 when the file
  // vanished in between.
  if (const Status status = ReadLinkFile(path, link); status != kStatusOk) return status;
  out = std::move(link);
  return kStatusOk;
}

std::optional<LinkFile> LinkOf(const std::string& path) {
  std::optional<LinkFile> link;
  // The status is dropped here; a caller that must tell a damaged link from a local file needs
  // LinkAt.
  if (LinkAt(path, link) != kStatusOk) return std::nullopt;
  return link;
}

std::string ServerFileText(const LinkFile& link) {
  return "server " + ServerAddressText(link.server) + ", tables " + link.tableSet;
}

}  // namespace recmgr
