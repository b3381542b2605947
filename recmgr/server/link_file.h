// The link file of a server file: a short text under the file's own name that says the file is
// held by a PostgreSQL server, which server, and which of its table sets holds it. Exactly three
// lines, each ended by a newline, nothing before, between or after them:
//
//   histreform server file 1
//   server host=db.example port=5432 dbname=history user=clerk
//   tables rm_0123456789abcdef
//
// The first line is the magic and the format's version; the server line is a server address
// (recmgr/server_address.h, never a password); the table set is "rm_" and 16 lowercase hex
// digits, chosen at random when the file is created. A link file is outside input (it may sit
// in a shared directory): it is read strictly, anything else is refused with 30, and nothing
// read from it reaches SQL except a table set name that passed ValidTableSet.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "recmgr/format/status.h"
#include "recmgr/server/server_address.h"

namespace recmgr {

struct LinkFile {
  ServerAddress server;
  std::string tableSet;

  friend bool operator==(const LinkFile&, const LinkFile&) = default;
};

// The magic that begins every link file, whatever its version, and this format's first line.
inline constexpr std::string_view kLinkFileMagic = "histreform server file ";
inline constexpr std::string_view kLinkFileFirstLine = "histreform server file 1";
// No link file is longer: the longest server line and table set fit with room to spare.
inline constexpr size_t kMaxLinkFileSize = 1024;

// Whether the first bytes of a file say it is a link file (of any version). A file shorter than
// the magic is not one.
bool LooksLikeLinkFile(std::span<const uint8_t> head);

// Whether `name` is a table set name we make: "rm_" and 16 lowercase hex digits.
bool ValidTableSet(std::string_view name);

// A fresh random table set name, or nothing when the system gives no random bytes.
std::optional<std::string> NewTableSetName();

// The text of a link file for `link`.
std::string LinkFileText(const LinkFile& link);

// Parses a link file's whole text. 0, or 30 with `why`.
Status ParseLinkFile(std::string_view text, LinkFile& out, std::string& why);

// Reads and parses the link file at `path`: 12 when there is none, 2 when it cannot be read, 30
// when it is not a regular file, is longer than kMaxLinkFileSize or does not parse (`why`, when
// given, then says why).
Status ReadLinkFile(const std::string& path, LinkFile& out, std::string* why = nullptr);

// What tells one link file from a copy of it: a copy (cp, a restore from a backup) is a new file
// with the same text, so its inode differs, and so does its birth time where the file system
// keeps one. Both survive a rename, and a directory shared by several machines shows each of
// them the same inode number. The server file records the identity of the link it was made
// through, so that only that link may drop its tables.
struct LinkIdentity {
  uint64_t inode = 0;
  // Seconds and nanoseconds; nothing where the file system keeps no birth time.
  std::optional<std::pair<int64_t, uint32_t>> birth;
};

// "inode 1234 born 1767000000.123456789" (or without the birth time), as the server keeps it.
std::string LinkIdentityText(const LinkIdentity& identity);
std::optional<LinkIdentity> ParseLinkIdentity(std::string_view text);
// The identity of the file at `path` (the name itself, not a symlink's target), or nothing.
std::optional<LinkIdentity> IdentityOfFile(const std::string& path);
// Whether `now` is the file recorded as `recorded`: the same inode, and the same birth time
// where both sides have one (another machine's file system may not report it).
bool SameLinkFile(const LinkIdentity& recorded, const LinkIdentity& now);

// Writes the link file for `link` at `path`, replacing whatever is there in one step: the text
// goes to a new file beside it, is synced, and is renamed over `path` (then the directory is
// synced), so that a reader sees the old link or the new one, never a part. `beforePlacing`,
// when given, is told the identity the link will have once in place, and a status other than 0
// from it leaves `path` as it was and is answered. 0, or 25 when the file cannot be written
// (nothing is left behind).
Status WriteLinkFile(const std::string& path, const LinkFile& link,
                     const std::function<Status(const LinkIdentity&)>& beforePlacing = {});

// The link at `path`, when the file there is one: 0 with `out` set, 0 with `out` empty for a
// file that is not a link (or nothing there), 106 for anything that is no regular file (a
// directory, a named pipe, a device, a socket, a loop of symbolic links; platform/file_kind.h),
// or 30 for one that looks like a link but does not read as one.
Status LinkAt(const std::string& path, std::optional<LinkFile>& out);

// The link at `path`, or nothing for any other file and for one that does not read as a link.
std::optional<LinkFile> LinkOf(const std::string& path);

// "server host=... port=... dbname=... user=..., tables rm_..." (never a password).
std::string ServerFileText(const LinkFile& link);

}  // namespace recmgr
