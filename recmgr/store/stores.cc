#include "recmgr/store/stores.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "recmgr/local/sqlite_store.h"
#include "recmgr/server/server_store.h"

namespace recmgr {

Status LinkAt(const std::string& path, std::optional<LinkFile>& out) {
  out.reset();
  // Only a file no longer than a link is read. Closing a descriptor of a file drops every lock
  // this process's SQLite connections hold on it, and a local file is never that small (its
  // first page alone is larger).
  struct stat info {};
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
  if (const Status status = ReadLinkFile(path, link); status != kStatusOk) return status;
  out = std::move(link);
  return kStatusOk;
}

std::optional<LinkFile> LinkOf(const std::string& path) {
  std::optional<LinkFile> link;
  if (LinkAt(path, link) != kStatusOk) return std::nullopt;
  return link;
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

}  // namespace recmgr
