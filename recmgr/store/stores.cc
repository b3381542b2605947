#include "recmgr/store/stores.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "recmgr/local/kernel_lock_space.h"
#include "recmgr/local/sqlite_store.h"
#include "recmgr/server/link_file.h"
#include "recmgr/server/server_address.h"
#include "recmgr/server/server_store.h"

namespace recmgr {
namespace {

std::atomic<uint64_t> connectionEvents{0};

// Makes a new, empty server file for `def` on `server`, with its link at `path`.
Status CreateOnServer(const ServerAddress& server, const FileDef& def, const std::string& path) {
  LinkFile link;
  std::string why;
  if (const Status status = CreateServerFile(server, def, link, why); status != kStatusOk) {
    return status;
  }
  RemoveJournals(path);
  // The link goes into place in one step; a link that cannot be written leaves no tables.
  const auto record = [&link, &why](const LinkIdentity& identity) {
    return RecordServerFileLink(link, identity, why);
  };
  if (const Status status = WriteLinkFile(path, link, record); status != kStatusOk) {
    static_cast<void>(DropServerFile(link));
    return status;
  }
  return kStatusOk;
}

}  // namespace

Status NewFilePlace(bool& onServer) {
  std::optional<ServerAddress> server;
  std::string why;
  const Status status = ServerAddressFromEnvironment(server, why);
  onServer = status == kStatusOk && server.has_value();
  return status;
}

Status CreateFileAt(const std::string& path, const FileDef& def) {
  std::optional<ServerAddress> server;
  std::string why;
  if (const Status status = ServerAddressFromEnvironment(server, why); status != kStatusOk) {
    return status;  // a setting no one could open a link of
  }
  std::optional<LinkFile> replacedLink;
  if (LinkAt(path, replacedLink) != kStatusOk) replacedLink.reset();
  // A copy of a link names tables that belong to another link: they stay with it.
  if (replacedLink && CheckOriginalLink(path, *replacedLink, why) != kStatusOk) {
    replacedLink.reset();
  }
  const Status made = server ? CreateOnServer(*server, def, path) : CreateSqliteFile(path, def);
  if (made != kStatusOk) return made;
  // A server file's tables go with its link; they are dropped once nothing names them.
  if (replacedLink) static_cast<void>(DropServerFile(*replacedLink));
  return kStatusOk;
}

Status OpenStore(const std::string& path, std::unique_ptr<Store>& out) {
  std::optional<LinkFile> link;
  if (const Status status = LinkAt(path, link); status != kStatusOk) return status;
  if (!link) return OpenSqliteStore(path, out);
  std::string why;
  return OpenServerStore(*link, out, why);
}

std::shared_ptr<const LockSpace> LockSpaceOf(const std::string& path) {
  std::optional<LinkFile> link;
  if (LinkAt(path, link) != kStatusOk || !link) return KernelLockSpace(path);
  std::unique_ptr<Store> store;
  std::string why;
  const Status status = OpenServerStore(*link, store, why);
  if (status == kStatusOk) return store->lockSpace();
  // Tables already gone, or not ours: nothing on the server to guard.
  return status == kStatusFileNotFound || status == kStatusNotOurFile ? KernelLockSpace(path)
                                                                      : nullptr;
}

uint64_t ConnectionEventCount() {
  return connectionEvents.load();
}

void NoteConnectionEvent() {
  ++connectionEvents;
}

}  // namespace recmgr
