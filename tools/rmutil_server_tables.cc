// rmutil server-tables: the table sets on a server with the links that name them in a tree.
#include <cstdio>

#include "recmgr/server_tables.h"
#include "tools/json_output.h"
#include "tools/rmutil_commands.h"
#include "tools/tool_support.h"

namespace tools {
namespace {

// Prints in one pass over the report, with the orphans counted ahead because the heading names
// their number. A table set is an orphan here when its list of links is empty.
void PrintText(const recmgr::ServerTablesReport& report, const std::string& tree) {
  std::size_t orphans = 0;
  // empty() adds 1 for a set without links and 0 for the others.
  for (const recmgr::ServerTableSetUse& use : report.tableSets) orphans += use.links.empty();
  std::printf("server %s: %zu table sets, %zu of them orphans (no link under %s names them)\n",
              report.server.c_str(), report.tableSets.size(), orphans, tree.c_str());
  for (const recmgr::ServerTableSetUse& use : report.tableSets) {
    if (use.links.empty()) {
      std::printf("  %s  orphan\n", use.tableSet.c_str());
      continue;
    }
    for (std::size_t i = 0; i < use.links.size(); ++i) {
      // The set's name stands on its first line, and 19 blanks take its place on further ones,
      // which lines up under a 19-character name. The temporary string lives until printf returns,
      // so its pointer stays valid.
      std::printf("  %s  %s\n", i == 0 ? use.tableSet.c_str() : std::string(19, ' ').c_str(),
                  use.links[i].c_str());
    }
  }
  if (!report.linksWithoutTables.empty()) {
    std::printf("links under %s whose tables are gone from this server:\n", tree.c_str());
    for (const recmgr::ServerTableSetUse& use : report.linksWithoutTables) {
      // front() needs an entry that has at least one link, and further links of the same set are
      // not shown.
      std::printf("  %s  %s\n", use.tableSet.c_str(), use.links.front().c_str());
    }
  }
  // Links in these directories were not seen, so a set listed above as an orphan may still be
  // named by one of them.
  for (const std::string& dir : report.unreadable) {
    std::printf("not searched (cannot be read): %s\n", dir.c_str());
  }
  if (orphans > 0) {
    std::printf("An orphan is removed, once no program has it open, with:\n");
    std::printf("  rmutil server-tables --remove TABLES %s\n", tree.c_str());
  }
}

// Carries the same facts as PrintText, with the same test for an orphan. An entry for missing
// tables has a single "link" string, where a table set has a "links" array.
JsonObject ReportJson(const recmgr::ServerTablesReport& report, const std::string& tree) {
  std::vector<JsonObject> sets, gone;
  for (const recmgr::ServerTableSetUse& use : report.tableSets) {
    JsonObject set;
    set.Text("tables", use.tableSet).Flag("orphan", use.links.empty()).Texts("links", use.links);
    sets.push_back(set);
  }
  for (const recmgr::ServerTableSetUse& use : report.linksWithoutTables) {
    gone.push_back(JsonObject().Text("tables", use.tableSet).Text("link", use.links.front()));
  }
  JsonObject out;
  out.Text("server", report.server).Text("tree", tree).Objects("table_sets", sets);
  out.Objects("links_without_tables", gone).Texts("unreadable", report.unreadable);
  return out;
}

}  // namespace

// Either removes one table set or lists them all, never both. Failures leave as ToolError, which
// RunCommand turns into a message and an exit code.
int ServerTables(const ServerTablesRequest& request) {
  if (request.remove) {
    std::string why;
    // On false, why holds the reason, and the message adds that nothing was removed.
    if (!recmgr::RemoveOrphanTables(request.server, request.tree, *request.remove, why)) {
      throw ToolError{why + "; nothing was removed"};
    }
    std::printf("removed the orphan tables %s\n", request.remove->c_str());
    return kExitOk;
  }
  const recmgr::ServerTablesReport report = recmgr::ListServerTables(request.server, request.tree);
  if (!report.ok) {
    // With --json the failure goes out twice: as an object on standard output here, then as the
    // message on standard error through the throw below.
    if (request.json) JsonObject().Text("tree", request.tree).Text("error", report.why).Print();
    throw ToolError{report.why};
  }
  if (request.json) {
    ReportJson(report, request.tree).Print();
  } else {
    PrintText(report, request.tree);
  }
  return kExitOk;
}

}  // namespace tools
