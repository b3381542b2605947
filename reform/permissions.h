// The new history file takes over the old one's permission bits and, where the system lets this
// process, its owner and group, so that whoever could use the old file can use the new one.
#pragma once

#include <string>

namespace reform {

// From the record-manager file `from` to `to`, and from each companion file of `from` to the
// same companion of `to` when both are there. Failures are left alone: the file stays usable by
// whoever ran the upgrade.
void CopyPermissions(const std::string& from, const std::string& to);

}  // namespace reform
