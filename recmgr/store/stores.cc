/*
 * Sends each operation on a path to the local SQLite code or to the server code, according to what
 * LinkAt finds there. No link means a local file, a link names the server tables, and a link that
 * does not read is mostly answered as a failure rather than taken for a local file. New files
 * start from a target instead: ChooseNewFileTarget picks it, StartNewFile makes the writer, and
 * CreateFileAt drives that writer to the end. The old file must be noted before the new one takes
 * its path, and its tables dropped only afterwards.
 */
#include "recmgr/store/stores.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/file_kind.h"
#include "recmgr/local/kernel_lock_space.h"
#include "recmgr/local/local_new_file.h"
#include "recmgr/local/local_rows.h"
#include "recmgr/local/schema.h"
#include "recmgr/local/sqlite_store.h"
#include "recmgr/server/link_file.h"
#include "recmgr/server/server_address.h"
#include "recmgr/server/server_new_file.h"
#include "recmgr/server/server_rows.h"
#include "recmgr/server/server_store.h"

namespace recmgr {

namespace {

// Only ever counts up, so a holder of connection-bound state compares it with the value it last
// saw. Atomic, so that events noted on several threads at once are not lost.
std::atomic<uint64_t> connectionEvents{0};

}  // namespace

// A definition with three keys gets serials 0, 1 and 2 and a stored next serial of "3", so the
// next key added does not share a column with an existing one.
FileLayout NewFileLayout(const FileDef& def) {
  FileLayout layout;
  layout.def = def;
  for (std::size_t k = 0; k < def.keys.size(); ++k) {
    layout.serials.push_back(static_cast<int64_t>(k));
    layout.def.keys[k].supplemental = false;
  }
  const std::vector<uint8_t> definition = SerialiseDefinition(def);
  layout.meta = {
      {std::string(catalog::kMetaDefinition), std::string(definition.begin(), definition.end())},
      {std::string(catalog::kMetaNextSerial), std::to_string(def.keys.size())}};
  std::sort(layout.meta.begin(), layout.meta.end());
  return layout;
}

// `onServer` is false on a failure too, so the status has to be looked at first. The reason text
// is dropped here.
Status NewFilePlace(bool& onServer) {
  std::optional<ServerAddress> server;
  std::string why;
  const Status status = ServerAddressFromEnvironment(server, why);
  onServer = status == kStatusOk && server.has_value();
  return status;
}

Status CreateFileAt(const std::string& path, const FileDef& def) {
  NewFileTarget target;
  std::string why;
  // Neither a server nor local is asked for, so the environment setting alone decides.
  if (const Status status = ChooseNewFileTarget(std::nullopt, false, target, why);
      status != kStatusOk) {
    return status;  // a setting no one could open a link of
  }
  ReplacedFile replaced;
  // Has to come before PlaceAt: after it, `path` holds the new file and the old link can no longer
  // be read.
  replaced.Note(path);
  std::unique_ptr<NewFileWriter> writer;
  if (const Status status = StartNewFile(target, path, 0, writer, why); status != kStatusOk) {
    return status;
  }
  const FileLayout layout = NewFileLayout(def);
  Status status = writer->Begin(layout);
  if (status == kStatusOk) status = writer->Finish();
  if (status == kStatusOk) status = writer->PlaceAt(path);
  // Returning here skips DropTables, so a create that failed keeps the tables that the old link
  // names.
  if (status != kStatusOk) return status;
  // A server file's tables go with its link; they are dropped once nothing names them.
  replaced.DropTables();
  return kStatusOk;
}

Status OpenStore(const std::string& path, std::unique_ptr<Store>& out) {
  std::optional<LinkFile> link;
  if (const Status status = LinkAt(path, link); status != kStatusOk) return status;
  if (!link) return OpenSqliteStore(path, out);
  std::string why;
  return OpenServerStore(*link, out, why);
}

// The store is opened only to ask for its lock space; the shared pointer keeps that object alive
// after the store is gone. Unlike OpenStore, a link that does not read falls back to the kernel's
// locks on the path.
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

Status RefuseNoFile(const std::string& path, std::string& why) {
  const platform::FileKind kind = platform::KindOfFile(path);
  if (platform::IsNoFile(kind)) {
    why = "not a regular file: it is " + std::string(platform::DescribeFileKind(kind));
    return kStatusNotRegularFile;
  }
  if (kind == platform::FileKind::kUnreadable) {
    why = "it cannot be read: it is " + std::string(platform::DescribeFileKind(kind));
    return kStatusAccessDenied;
  }
  return kStatusOk;
}

Status OpenFileRows(const std::string& path, std::unique_ptr<FileRows>& out, std::string& why,
                    bool checkStorage) {
  if (const Status refused = RefuseNoFile(path, why); refused != kStatusOk) return refused;
  std::optional<LinkFile> link;
  if (LinkAt(path, link) != kStatusOk) {
    LinkFile ignored;
    // LinkAt gives no reason, so the link is read a second time just to fill `why`. The status is
    // ignored because the failure is already known.
    static_cast<void>(ReadLinkFile(path, ignored, &why));
    why = "the link file does not read as one: " + why;
    return kStatusNotOurFile;
  }
  if (link) return OpenServerRows(*link, out, why);
  return OpenLocalRows(path, out, why, checkStorage);
}

// A server given wins over `local`, and both win over the setting. `out` is emptied first, so a
// local choice is simply a target without a server.
Status ChooseNewFileTarget(const std::optional<std::string>& server, bool local, NewFileTarget& out,
                           std::string& why) {
  out = {};
  if (server) {
    ServerAddress address;
    if (const Status status = ParseServerAddress(*server, address, why); status != kStatusOk) {
      why = "the server given: " + why;
      return status;
    }
    out.server = ServerAddressText(address);
    return kStatusOk;
  }
  if (local) return kStatusOk;
  std::optional<ServerAddress> setting;
  if (const Status status = ServerAddressFromEnvironment(setting, why); status != kStatusOk) {
    return status;
  }
  if (setting) out.server = ServerAddressText(*setting);
  return kStatusOk;
}

Status StartNewFile(const NewFileTarget& target, const std::string& destination, int cacheKiB,
                    std::unique_ptr<NewFileWriter>& out, std::string& why) {
  if (!target.server) {
    out = NewLocalFile(destination, cacheKiB);
    return kStatusOk;
  }
  // The target carries its address as text, so it is parsed again here. `cacheKiB` plays no part
  // for a server file.
  ServerAddress address;
  if (const Status status = ParseServerAddress(*target.server, address, why); status != kStatusOk) {
    return status;
  }
  return NewServerFile(address, out, why);
}

// Defined here so that the header need not know LinkFile. The constructor and destructor are
// defined below it because unique_ptr needs the complete type to delete it.
struct ReplacedFile::Link {
  LinkFile link;
};

ReplacedFile::ReplacedFile() = default;
ReplacedFile::~ReplacedFile() = default;

void ReplacedFile::Note(const std::string& path) {
  std::optional<LinkFile> link;
  // A local file, or a link that does not read, notes nothing, and DropTables then has nothing to
  // do.
  if (LinkAt(path, link) != kStatusOk || !link) return;
  // A copy of a link names tables that belong to another link: they stay with it.
  std::string why;
  // Any answer but 0 counts, not just that of a copy: when the check itself fails, the tables are
  // kept.
  if (CheckOriginalLink(path, *link, why) != kStatusOk) return;
  link_ = std::make_unique<Link>(Link{*link});
}

// Compares the table set alone, not the server's address. `tableSet` is written only when the
// answer is true.
bool ReplacedFile::SameTablesAs(const std::string& other, std::string& tableSet) const {
  if (!link_) return false;
  std::optional<LinkFile> link;
  if (LinkAt(other, link) != kStatusOk || !link || link->tableSet != link_->link.tableSet) {
    return false;
  }
  tableSet = link->tableSet;
  return true;
}

void ReplacedFile::DropTables() {
  // The new file is already in place, so a failed drop does not fail the create. The reset makes a
  // second call do nothing.
  if (link_) static_cast<void>(DropServerFile(link_->link));
  link_.reset();
}

int FormatVersionOf(const std::string& path) {
  std::optional<LinkFile> link;
  // 0 stands for a link that does not read.
  if (LinkAt(path, link) != kStatusOk) return 0;
  if (link) return kFormatVersion;  // a server file's tables have no other
  return LocalFormatVersion(path);
}

std::string StoreTextOf(const std::string& path) {
  std::optional<LinkFile> link;
  if (LinkAt(path, link) != kStatusOk) return "a link file that does not read as one";
  return link ? ServerFileText(*link) : "local";
}

bool IsLinkAt(const std::string& path) {
  return LinkOf(path).has_value();
}

Status RemoveFileAt(const std::string& path, std::string& why) {
  std::optional<LinkFile> link;
  if (const Status status = LinkAt(path, link); status != kStatusOk) {
    why = path + " looks like a link file but does not read as one: remove it by hand";
    return status;
  }
  if (link) {
    std::string reason;
    // The tables go before the link. If the drop fails, the link stays and still names them, so
    // the removal can be tried again.
    const Status status = DropServerFileThrough(path, *link, reason);
    if (status == kStatusLinkIsCopy) {
      why = path + " is a copy of a server file's link (" + reason + " on " +
            ServerAddressText(link->server) +
            "); those tables belong to that link and are kept. To remove only this copy of the "
            "link: rm " +
            path;
      return status;
    }
    if (status != kStatusOk) {
      why = "the tables of " + path + " on the server " + ServerAddressText(link->server) +
            " cannot be dropped: " + reason;
      return status;
    }
  }
  // Reached by a local file at once, and by a link only after its tables were dropped.
  return RemoveWithCompanions(path, &why);
}

// False also covers a link that could not be checked, so it does not prove that the link is the
// original.
bool IsCopyOfLinkAt(const std::string& path) {
  std::optional<LinkFile> link;
  std::string why;
  return LinkAt(path, link) == kStatusOk && link &&
         CheckOriginalLink(path, *link, why) == kStatusLinkIsCopy;
}

uint64_t ConnectionEventCount() {
  return connectionEvents.load();
}

void NoteConnectionEvent() {
  ++connectionEvents;
}

}  // namespace recmgr
