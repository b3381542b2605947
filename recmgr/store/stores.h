// Which store holds a file: a link file (server/link_file.h) names a server file, anything else
// is a local SQLite file. The one place that tells them apart, and so the one place that opens,
// creates and removes a file by its path (the layer rule's one crossing, HACKING.md).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "recmgr/format/definition.h"
#include "recmgr/store/file_rows.h"
#include "recmgr/store/lock_space.h"
#include "recmgr/store/new_file.h"
#include "recmgr/store/store.h"

namespace recmgr {

// Opens the store of the file at `path`: a server file's, or a local one's.
Status OpenStore(const std::string& path, std::unique_ptr<Store>& out);

// The lock space of the file at `path` (a file about to be replaced); nullptr when the server
// that holds it cannot be reached.
std::shared_ptr<const LockSpace> LockSpaceOf(const std::string& path);

// Where the files this process creates go: 0 with `onServer` set when the setting
// (RECMGR_SERVER) names a database server, or the status of a setting no link could be opened
// by.
Status NewFilePlace(bool& onServer);

// Writes a new, empty file for `def` at `path` (resolved) where NewFilePlace says: a local file,
// or a server file's tables and their link. It is built aside and put in place whole, so a
// create that fails leaves whatever was there; a server file it replaces goes with its tables.
Status CreateFileAt(const std::string& path, const FileDef& def);

// Why the file at `path` is no record-manager file before anything opens it: 106 with `why`
// for what is no regular file (a directory, a named pipe, ...), 46 for a file this user may not
// read; else 0 (a regular file that may be read, or nothing there).
Status RefuseNoFile(const std::string& path, std::string& why);

// The rows of the file at `path`, read beneath the engine: a server file's when it is a link,
// else a local one's. 0, or a failure with `why` on one line. With `checkStorage` the store
// first checks itself where it can (a local file: SQLite's integrity check).
Status OpenFileRows(const std::string& path, std::unique_ptr<FileRows>& out, std::string& why,
                    bool checkStorage = false);

// Where a new file goes: a server, by its address as text, or none for a local file.
struct NewFileTarget {
  std::optional<std::string> server;
};
// The target `server` names (an address as text), else a local file when `local`, else where a
// create would put it (the setting). 0, or 30 with `why`.
Status ChooseNewFileTarget(const std::optional<std::string>& server, bool local, NewFileTarget& out,
                           std::string& why);
// A writer of a new file at `target` that will go to `destination` (resolved); `cacheKiB` is
// a local file's page cache while it is written. 0, or the failure with `why`.
Status StartNewFile(const NewFileTarget& target, const std::string& destination, int cacheKiB,
                    std::unique_ptr<NewFileWriter>& out, std::string& why);

// The file a create or a copy replaces, noted before the new file is made: a server file's
// tables go once the new file is in place (not when the link was a copy of another's, whose
// tables stay with it).
class ReplacedFile {
 public:
  ReplacedFile();
  ~ReplacedFile();
  ReplacedFile(const ReplacedFile&) = delete;
  ReplacedFile& operator=(const ReplacedFile&) = delete;

  void Note(const std::string& path);
  // True when the file noted and the file at `other` name the same tables.
  bool SameTablesAs(const std::string& other, std::string& tableSet) const;
  // Drops the replaced file's tables (after the new file is in place).
  void DropTables();

 private:
  struct Link;
  std::unique_ptr<Link> link_;
};

// The format version of the file at `path` (check.h's FileFormatVersion).
int FormatVersionOf(const std::string& path);
// Where the file at `path` lives (check.h's FileStoreText), and whether it is a link.
std::string StoreTextOf(const std::string& path);
bool IsLinkAt(const std::string& path);
// Removes the file at `path` from its store (copy_file.h's RemoveFile); and whether it is a
// copy of a server file's link (IsCopyOfLink).
Status RemoveFileAt(const std::string& path, std::string& why);
bool IsCopyOfLinkAt(const std::string& path);

}  // namespace recmgr
