// The lock space of a local file: kernel-held locks on its companion lock file.
#pragma once

#include <memory>
#include <string>

#include "recmgr/store/lock_space.h"

namespace recmgr {

// The local space: the lock file `<database>-lck` beside the file at `databasePath`.
std::shared_ptr<const LockSpace> KernelLockSpace(const std::string& databasePath);

}  // namespace recmgr
