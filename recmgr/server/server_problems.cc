/*
 * Answers two questions in words, with an empty text for no problem: can the server named in the
 * environment take new files, and can the server file linked at a path be opened. The first is
 * tried for real, by making a one-key table set and dropping it again; the second opens the rows
 * as a reader would.
 */
#include "recmgr/server_problems.h"

#include <optional>

#include "recmgr/format/definition.h"
#include "recmgr/format/status.h"
#include "recmgr/server/link_file.h"
#include "recmgr/server/server_address.h"
#include "recmgr/server/server_store.h"
#include "recmgr/store/stores.h"

namespace recmgr {
namespace {

// The smallest file a create could make: one key of one byte.
FileDef ProbeDefinition() {
  FileDef def;
  def.recordLength = 4;
  def.pageSize = 512;
  KeyDef key;
  KeySegment segment;
  segment.length = 1;
  key.segments.push_back(segment);
  key.length = 1;
  def.keys.push_back(key);
  return def;
}

}  // namespace

const char* ServerSettingName() {
  return kServerSettingVariable;
}

std::string ServerSettingProblem() {
  std::optional<ServerAddress> server;
  std::string why;
  if (ServerAddressFromEnvironment(server, why) != kStatusOk) {
    // `why` begins with the variable's name.
    return "the server setting " + why;
  }
  // Without the setting there is no server to try, which is no problem.
  if (!server) return {};
  const std::string named = std::string("the server setting ") + kServerSettingVariable + " (" +
                            ServerAddressText(*server) + ")";
  LinkFile made;
  if (CreateServerFile(*server, ProbeDefinition(), made, why) != kStatusOk) {
    return named + " does not serve: " + (why.empty() ? "no table set can be made there" : why);
  }
  if (!DropServerFile(made, &why)) {
    return named + " does not serve: a table set made there as a test cannot be dropped (" + why +
           "); drop the tables " + made.tableSet + " by hand";
  }
  return {};
}

std::string ServerFileProblem(const std::string& path) {
  std::optional<LinkFile> link;
  // A path that holds no link is no server file and has no problem here. When LinkAt itself fails,
  // the open below is still tried.
  if (LinkAt(path, link) == kStatusOk && !link) return {};
  std::unique_ptr<FileRows> rows;
  std::string why;
  if (OpenFileRows(path, rows, why) == kStatusOk) return {};
  return why;
}

}  // namespace recmgr
