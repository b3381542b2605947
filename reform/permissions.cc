/*
 * Gives one record-manager file and its companions the owner, group and mode of another, pairing
 * companions by suffix; whatever cannot be found or changed is passed over without an error.
 */
#include "reform/permissions.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/names.h"

namespace reform {
namespace {

void CopyOne(const std::string& from, const std::string& to) {
  struct stat source {
  }, target{};
  if (::stat(from.c_str(), &source) != 0 || ::stat(to.c_str(), &target) != 0) return;
  // Ownership goes before the mode because chown can clear the set-user-ID and set-group-ID bits,
  // which the chmod below then puts back.
  if (source.st_uid != target.st_uid || source.st_gid != target.st_gid) {
    // Only a privileged process may give a file away; the group alone may still be allowed.
    if (::chown(to.c_str(), source.st_uid, source.st_gid) != 0) {
      // An owner of -1 leaves the owner unchanged. A failure here is dropped, and the mode is
      // still copied.
      [[maybe_unused]] const int ignored =
          ::chown(to.c_str(), static_cast<uid_t>(-1), source.st_gid);
    }
  }
  ::chmod(to.c_str(), source.st_mode & 07777);
}

std::string PathOf(const std::string& name) {
  const platform::ResolvedName resolved = platform::ResolveName(name);
  // An empty string stands for both a failed lookup and a file that does not exist.
  return resolved.status == platform::NameStatus::kOk && resolved.exists ? resolved.path
                                                                         : std::string();
}

}  // namespace

void CopyPermissions(const std::string& from, const std::string& to) {
  const std::string source = PathOf(from), target = PathOf(to);
  if (source.empty() || target.empty()) return;
  CopyOne(source, target);
  for (const std::string_view suffix : platform::kCompanionSuffixes) {
    CopyOne(source + std::string(suffix), target + std::string(suffix));
  }
}

}  // namespace reform
