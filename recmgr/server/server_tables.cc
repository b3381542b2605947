/*
 * Matches the table sets a database server holds against the link files found in a directory tree,
 * and drops a set that no link names. Both entry points first settle the server and check that the
 * tree is a directory, then walk the tree into one collection of links and unreadable directories.
 * The listing reports what it could not read and still succeeds, while the removal refuses, since
 * an unread directory might hold the link that keeps a set in use. Failures return early with the
 * reason in `why`, often prefixed with what was being attempted.
 */
#include "recmgr/server_tables.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "recmgr/server/link_file.h"
#include "recmgr/server/server_address.h"
#include "recmgr/server/server_store.h"

namespace recmgr {
namespace {

// A link found under the tree: where, and what it names.
struct FoundLink {
  std::string path;
  LinkFile link;
};

struct TreeLinks {
  std::vector<FoundLink> links;
  std::vector<std::string> unreadable;
};

// Every link under `dir`, depth first in name order. A directory that cannot be listed is
// noted, not skipped in silence: a link there could name any table set.
void CollectLinks(const std::filesystem::path& dir, TreeLinks& out) {
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  if (error) {
    out.unreadable.push_back(dir.string() + " (" + error.message() + ")");
    return;
  }
  std::vector<std::filesystem::directory_entry> sorted;
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // is noted below; entries gathered before it are still searched.
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) break;
    sorted.push_back(*entries);
  }
  if (error) out.unreadable.push_back(dir.string() + " (" + error.message() + ")");
  std::sort(sorted.begin(), sorted.end());
  for (const std::filesystem::directory_entry& entry : sorted) {
    std::error_code kind;
    // is_directory follows symbolic links, so the second test is what keeps the walk from leaving
    // the tree or circling through a link to a parent. A symbolic link to a regular file still
    // passes the branch below.
    if (entry.is_directory(kind) && !entry.is_symlink(kind)) {
      CollectLinks(entry.path(), out);
    } else if (entry.is_regular_file(kind) && entry.file_size(kind) <= kMaxLinkFileSize) {
      if (std::optional<LinkFile> link = LinkOf(entry.path().string())) {
        out.links.push_back({entry.path().string(), std::move(*link)});
      }
    }
  }
}

// The server a command names: `setting`, else RECMGR_SERVER.
bool ServerOf(const std::optional<std::string>& setting, ServerAddress& out, std::string& why) {
  // A given setting that does not parse is an error; it does not fall back to the environment.
  if (setting) {
    if (ParseServerAddress(*setting, out, why) == kStatusOk) return true;
    why = "the server given does not parse: " + why;
    return false;
  }
  std::optional<ServerAddress> fromEnvironment;
  if (ServerAddressFromEnvironment(fromEnvironment, why) != kStatusOk) {
    why = "the server setting " + why;
    return false;
  }
  if (!fromEnvironment) {
    why = std::string("no server: give --server, or set ") + kServerSettingVariable;
    return false;
  }
  out = *fromEnvironment;
  return true;
}

// The user is left out: links that differ only in role reach the same tables. Hosts compare as
// text, so two spellings of one machine count as different.
bool SameDatabase(const ServerAddress& a, const ServerAddress& b) {
  return a.host == b.host && a.port == b.port && a.dbname == b.dbname;
}

bool IsDirectory(const std::string& tree, std::string& why) {
  struct stat info {};
  if (::stat(tree.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
  why = tree + " is not a directory";
  return false;
}

}  // namespace

ServerTablesReport ListServerTables(const std::optional<std::string>& setting,
                                    const std::string& tree) {
  ServerTablesReport report;
  ServerAddress server;
  if (!ServerOf(setting, server, report.why) || !IsDirectory(tree, report.why)) return report;
  report.server = ServerAddressText(server);
  std::vector<std::string> tableSets;
  if (ListTableSets(server, tableSets, report.why) != kStatusOk) {
    report.why =
        "the server " + report.server + " cannot be asked for its table sets: " + report.why;
    return report;
  }
  TreeLinks found;
  CollectLinks(tree, found);
  // Keyed by name alone, so a link counts as a use even if its server line is spelled differently
  // from `server`.
  std::map<std::string, std::vector<std::string>> linksOf;
  for (const FoundLink& link : found.links) linksOf[link.link.tableSet].push_back(link.path);
  for (const std::string& tableSet : tableSets) {
    // operator[] yields an empty list for a set no link names, which is how an orphan shows in the
    // report.
    report.tableSets.push_back({tableSet, linksOf[tableSet]});
  }
  for (const FoundLink& link : found.links) {
    // The binary search relies on ListTableSets answering in name order.
    const bool held = std::binary_search(tableSets.begin(), tableSets.end(), link.link.tableSet);
    // A link to another database is not reported, because this server's list says nothing about
    // its tables.
    if (!held && SameDatabase(link.link.server, server)) {
      report.linksWithoutTables.push_back({link.link.tableSet, {link.path}});
    }
  }
  report.unreadable = std::move(found.unreadable);
  report.ok = true;
  return report;
}

bool RemoveOrphanTables(const std::optional<std::string>& setting, const std::string& tree,
                        const std::string& tableSet, std::string& why) {
  ServerAddress server;
  if (!ServerOf(setting, server, why) || !IsDirectory(tree, why)) return false;
  // The name is checked before the tree is walked or the server is asked to drop anything.
  if (!ValidTableSet(tableSet)) {
    why = "'" + tableSet + "' is not the name of a table set (rm_ and 16 hex digits)";
    return false;
  }
  TreeLinks found;
  CollectLinks(tree, found);
  if (!found.unreadable.empty()) {
    why = "a directory under " + tree + " cannot be read, and a link there could name " + tableSet +
          ": " + found.unreadable.front();
    return false;
  }
  for (const FoundLink& link : found.links) {
    // The link's server is not compared, so a link with the same set name on any server blocks the
    // drop.
    if (link.link.tableSet == tableSet) {
      why = tableSet + " is no orphan: the link " + link.path + " names it";
      return false;
    }
  }
  // The tree was searched before this call, which itself refuses while a program has the set open.
  if (DropTableSetNotOpen(server, tableSet, why) != kStatusOk) {
    why = tableSet + " on " + ServerAddressText(server) + " is kept: " + why;
    return false;
  }
  return true;
}

}  // namespace recmgr
