// The table sets on a database server beside the links that name them in a directory tree: which
// are in use by a link, which are orphans (their link removed with rm, or its directory removed
// whole), and the removal of an orphan.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace recmgr {

struct ServerTableSetUse {
  std::string tableSet;            // "rm_" and 16 hex digits
  std::vector<std::string> links;  // the link files under the tree that name it; none: an orphan
};

struct ServerTablesReport {
  bool ok = false;
  std::string why;     // when not ok: the setting, the server or the tree stands in the way
  std::string server;  // the server's address, as a link's server line gives it
  // Every table set on the server, in name order.
  std::vector<ServerTableSetUse> tableSets;
  // Links under the tree that name this server and a table set it does not hold (tables gone).
  std::vector<ServerTableSetUse> linksWithoutTables;
  // Directories under the tree that could not be read: a link there is not seen.
  std::vector<std::string> unreadable;
};

// The server is `setting` ("host=H port=P dbname=D user=U") when given, else the one the
// RECMGR_SERVER setting names. Every file under `tree` (through its subdirectories, not through
// symbolic links to directories) that is a link counts; a link names a table set by the set's
// name, whatever spelling of the server it holds.
ServerTablesReport ListServerTables(const std::optional<std::string>& setting,
                                    const std::string& tree);

// Drops the orphan `tableSet` on that server: refused (nothing dropped, `why` says why) when a
// link under `tree` names it, when a directory of the tree cannot be read, when it is not a
// record-manager file, or while a program has it open. True once it is gone.
bool RemoveOrphanTables(const std::optional<std::string>& setting, const std::string& tree,
                        const std::string& tableSet, std::string& why);

}  // namespace recmgr
